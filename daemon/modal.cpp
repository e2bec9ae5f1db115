/*
 * Turns a terminal's decoded screen into the escape sequences that redraw it on a viewer, and
 * picks by a modal's state what the viewer is sent. With an overlay open, snapshots and output
 * chunks go into the overlay's queue; without one, chunks pass unchanged. An awaited repaint is
 * ended by the next snapshot or screen, painted in full from the modes the viewer was left in. An
 * empty optional means there is nothing to write to the viewer.
 */
#include "daemon/modal.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "daemon/snapshot.hpp"
#include "daemon/terminal.hpp"
#include "platform/base/log.hpp"

namespace mq::daemon {

namespace {

// The flag picks between ANSI and DEC private mode numbers; a failed lookup counts as off.
bool mode_on(const vt::Terminal& term, uint16_t number, bool ansi) {
  bool on = false;
  return term.mode(number, ansi, on) == 0 && on;
}

Error paint_error(int code) { return TerminalError::from_code(code).to_error(); }

std::optional<vt::Rgb> style_color(const vt::Color& c, const vt::Palette& palette) {
  // No value leaves the viewer's default colour in force. Other colours go through this terminal's
  // palette to RGB, so the viewer's own palette does not alter them.
  if (c.kind == vt::Color::kNone) return std::nullopt;
  return vt::resolve_color(c, palette, vt::Rgb{});
}

// A coloured screen has a colour change every few cells: written by hand,
// since formatting each one took as long as the rest of the paint.
void append_decimal(std::string& out, uint8_t v) {
  if (v >= 100) out += char('0' + v / 100);
  // The remainder keeps an inner zero: 205 gives '2', '0', '5', and 7 gives just '7'.
  if (v >= 10) out += char('0' + v / 10 % 10);
  out += char('0' + v % 10);
}

void append_rgb(std::string& out, const char* prefix, const vt::Rgb& c) {
  out += ';';
  out += prefix;
  out += ";2;";
  append_decimal(out, c.r);
  out += ';';
  append_decimal(out, c.g);
  out += ';';
  append_decimal(out, c.b);
}

}  // namespace

TerminalModes terminal_property(const vt::Terminal& term) {
  TerminalModes m;
  m.alternate_screen = term.active_screen() == 1;
  m.insert = mode_on(term, 4, true);
  m.cursor_keys = mode_on(term, 1, false);
  m.keypad = mode_on(term, 66, false);
  m.autowrap = mode_on(term, 7, false);
  m.mouse_normal = mode_on(term, 1000, false);
  m.mouse_button = mode_on(term, 1002, false);
  m.mouse_any = mode_on(term, 1003, false);
  m.mouse_utf8 = mode_on(term, 1005, false);
  m.mouse_sgr = mode_on(term, 1006, false);
  m.bracketed_paste = mode_on(term, 2004, false);
  return m;
}

// The leading 0 resets the style, so the sequence does not depend on what came before. Bold with a
// red foreground gives ESC[0;1;38;2;255;0;0m.
void sgr_color(const PaintStyle& s, std::string& out) {
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.faint) out += ";2";
  if (s.italic) out += ";3";
  if (s.underline) out += ";4";
  if (s.inverse) out += ";7";
  if (s.strikethrough) out += ";9";
  if (s.fg) append_rgb(out, "38", *s.fg);
  if (s.bg) append_rgb(out, "48", *s.bg);
  out += 'm';
}

// Sends a mode only where the two sides differ: bracketed paste going from off to on gives
// ESC[?2004h. The alternate screen is left out, since paint_decoded has to switch it before
// painting.
void dec_mode_sequence(const TerminalModes& from, const TerminalModes& to, std::string& out) {
  const struct {
    bool TerminalModes::*field;
    int number;
  } kDec[] = {
      {&TerminalModes::cursor_keys, 1},     {&TerminalModes::autowrap, 7},
      {&TerminalModes::mouse_normal, 1000}, {&TerminalModes::mouse_button, 1002},
      {&TerminalModes::mouse_any, 1003},    {&TerminalModes::mouse_utf8, 1005},
      {&TerminalModes::mouse_sgr, 1006},    {&TerminalModes::bracketed_paste, 2004},
  };
  for (const auto& d : kDec) {
    if (from.*d.field != to.*d.field) fmt::format_to(std::back_inserter(out), "\x1b[?{}{}", d.number, to.*d.field ? 'h' : 'l');
  }
  if (from.insert != to.insert) out += to.insert ? "\x1b[4h" : "\x1b[4l";
  if (from.keypad != to.keypad) out += to.keypad ? "\x1b=" : "\x1b>";
}

Result<Painter> new_painter() { return Painter{}; }

// Appends to out as it goes: after an error out may hold part of a painting, and the dirty marks
// have not been cleared.
Result<PaintedCursor> paint_rows(Painter& painter, vt::Terminal& term, bool full, std::string& out) {
  vt::RenderState& rs = painter.render;
  if (int rc = rs.update(term); rc != 0) return paint_error(rc);
  const vt::Dirty level = rs.dirty();
  if (full) out += "\x1b[H\x1b[2J";
  const vt::Palette& palette = term.state().palette;

  PaintStyle current;
  bool first = true;
  for (uint16_t y = 0; y < rs.rows(); ++y) {
    const vt::RenderRow& row = rs.row(y);
    const bool paint = full || level == vt::Dirty::kFull || (level == vt::Dirty::kPartial && row.dirty());
    if (!paint) continue;
    // An absolute move for each painted row, counted from 1, so skipped rows are jumped over and
    // nothing depends on the viewer wrapping at the last column.
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H", y + 1);
    // Brings the viewer to the style that current claims; from there a style is sent only when it
    // changes, across row ends too.
    if (first) {
      sgr_color(current, out);
      first = false;
    }
    const auto cells = row.cells();
    for (uint16_t x = 0; x < cells.size(); ++x) {
      const vt::RenderCell& c = cells[x];
      if (c.width >= 4) return paint_error(vt::kInvalidValue);
      // A spacer tail is the second column of the wide character just written; a space for it
      // would push the rest of the row one column to the right.
      if (c.width == vt::cell::kSpacerTail || c.width == vt::cell::kSpacerHead) continue;
      PaintStyle want;
      want.bold = c.style.has(vt::Style::kBold);
      want.italic = c.style.has(vt::Style::kItalic);
      want.faint = c.style.has(vt::Style::kFaint);
      want.inverse = c.style.has(vt::Style::kInverse);
      want.strikethrough = c.style.has(vt::Style::kStrikethrough);
      want.underline = c.style.underline() != vt::Style::kNoUnderline;
      want.fg = style_color(c.style.fg, palette);
      want.bg = style_color(c.style.bg, palette);
      if (!(want == current)) {
        sgr_color(want, out);
        current = want;
      }
      // The render state already holds each cell's text; an empty cell is
      // one space, so every painted row overwrites the full width.
      const std::string_view text = row.text(x);
      if (text.empty()) {
        out += ' ';
      } else {
        out += text;
      }
    }
  }
  rs.clear_dirty();
  out += "\x1b[0m";
  const vt::RenderCursor& cur = rs.cursor();
  PaintedCursor pc;
  if (cur.x < rs.cols() && cur.y < rs.rows()) {
    pc.x = cur.x;
    pc.y = cur.y;
  }
  pc.visible = cur.visible;
  return pc;
}

Result<std::string> paint_decoded(vt::Terminal& term, const std::optional<TerminalModes>& previous,
                                  std::string_view tail) {
  const TerminalModes now = terminal_property(term);
  std::string out;
  out.reserve(16384);
  // CAN aborts an escape sequence the viewer's terminal may be in the middle of, which would
  // otherwise swallow the start of the painting.
  out += '\x18';
  // Switched before the rows are painted, or they would land on the screen being left.
  if (previous && previous->alternate_screen != now.alternate_screen)
    out += now.alternate_screen ? "\x1b[?1049h" : "\x1b[?1049l";
  out += "\x1b[?25l\x1b[0m";
  Painter painter = MQ_TRY(new_painter());
  const PaintedCursor cur = MQ_TRY(paint_rows(painter, term, true, out));
  if (previous) dec_mode_sequence(*previous, now, out);
  // Painting moved the cursor, so it is placed afterwards, counted from 1: x 0, y 4 gives
  // ESC[5;1H. Hidden at the start, it shows again only if the terminal shows it.
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", cur.y + 1, cur.x + 1);
  if (cur.visible) out += "\x1b[?25h";
  out += tail;
  return out;
}

Result<std::string> paint_terminal(std::span<const uint8_t> snapshot, const std::optional<TerminalModes>& previous,
                                   std::string_view tail) {
  std::unique_ptr<vt::Terminal> term = MQ_TRY(terminal_from_snapshot(snapshot));
  return paint_decoded(*term, previous, tail);
}

namespace {
// Ends a modal's wait for a repaint, if it waits, with what `paint` makes
// from the modes the repaint starts from.
template <class Paint>
std::optional<std::string> repaint_once(Modal::State& state, Paint&& paint) {
  auto* r = std::get_if<Modal::Repaint>(&state);
  if (!r) return std::nullopt;
  // Copied before the assignment below, which destroys the Repaint that r points to.
  const std::optional<TerminalModes> modes = r->modes;
  // Changed before painting, so a snapshot that cannot be painted still ends the wait.
  state = Modal::Passthrough{};
  Result<std::string> painted = paint(modes);
  if (!painted.ok()) {
    log::get("marrowquilld::modal")->warn("cannot paint the snapshot: {}", painted.error().message());
    return std::nullopt;
  }
  return std::move(*painted);
}
}  // namespace

std::optional<std::string> paint_snapshot(Modal& modal, SharedBytes snapshot, std::string_view tail) {
  if (auto* o = std::get_if<Modal::Overlay>(&modal.state_)) {
    // A closed queue drops the snapshot; the next output chunk notices.
    (void)o->sender.send(LoadSnapshot{std::move(snapshot)});
    return std::nullopt;
  }
  // Without a snapshot there is nothing to paint, but the wait for one still ends.
  if (!snapshot) {
    if (modal.is_repaint()) modal.state_ = Modal::Passthrough{};
    return std::nullopt;
  }
  return repaint_once(modal.state_, [&](const std::optional<TerminalModes>& modes) {
    return paint_terminal(std::span<const uint8_t>(*snapshot), modes, tail);
  });
}

// For a terminal that is already decoded; an open overlay is left as it is and gets nothing from
// this call.
std::optional<std::string> paint_screens(Modal& modal, vt::Terminal& screens) {
  return repaint_once(modal.state_,
                      [&](const std::optional<TerminalModes>& modes) { return paint_decoded(screens, modes, {}); });
}

std::optional<std::string> pass_output(Modal& modal, std::string chunk) {
  auto* o = std::get_if<Modal::Overlay>(&modal.state_);
  if (!o) return chunk;
  auto shared = std::make_shared<const std::string>(std::move(chunk));
  // This function keeps its own reference, so when the queue is closed the chunk is still at hand:
  // the overlay state ends and the chunk goes back to the caller.
  if (o->sender.send(FeedOutput{shared}).ok()) return std::nullopt;
  modal.state_ = Modal::Passthrough{};
  return std::string(*shared);
}

}  // namespace mq::daemon
