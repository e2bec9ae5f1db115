#include "daemon/session/modal.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/base/log.hpp"
#include "platform/vt/format.hpp"

namespace mq::daemon {

namespace {

bool mode_on(const vt::Terminal& term, uint16_t number, bool ansi) {
  bool on = false;
  return term.mode(number, ansi, on) == 0 && on;
}

Error paint_error(int code) { return TerminalError::from_code(code).to_error(); }

std::optional<vt::Rgb> style_color(const vt::Color& c, const vt::Palette& palette) {
  if (c.kind == vt::Color::kNone) return std::nullopt;
  return vt::resolve_color(c, palette, vt::Rgb{});
}

// A coloured screen has a colour change every few cells: written by hand,
// since formatting each one took as long as the rest of the paint.
void append_decimal(std::string& out, uint8_t v) {
  if (v >= 100) out += char('0' + v / 100);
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

// DECSCUSR's parameter for the active screen's cursor; 0 while the cursor
// follows the terminal's own default.
uint8_t cursor_style_of(const vt::Terminal& term) {
  if (term.state().cursor_follows_defaults) return 0;
  const bool blink = term.state().mode(vt::Mode::kCursorBlink);
  switch (term.screen().cursor.shape) {
    case vt::CursorShape::kUnderline: return blink ? 3 : 4;
    case vt::CursorShape::kBar: return blink ? 5 : 6;
    default: return blink ? 1 : 2;
  }
}

PaintStyle paint_style_of(const vt::RenderCell& c, const vt::Palette& palette) {
  PaintStyle want;
  want.bold = c.style.has(vt::Style::kBold);
  want.italic = c.style.has(vt::Style::kItalic);
  want.faint = c.style.has(vt::Style::kFaint);
  want.inverse = c.style.has(vt::Style::kInverse);
  want.strikethrough = c.style.has(vt::Style::kStrikethrough);
  want.underline = c.style.underline() != vt::Style::kNoUnderline;
  want.fg = style_color(c.style.fg, palette);
  want.bg = style_color(c.style.bg, palette);
  return want;
}

// The rows of a render state already updated.
Result<PaintedCursor> paint_render(vt::RenderState& rs, const vt::Palette& palette, bool full, std::string& out) {
  const vt::Dirty level = rs.dirty();
  PaintStyle current;
  bool first = true;
  // Neighbouring cells mostly share their style: what it paints as is
  // worked out once per run of them, not per cell.
  const vt::Style* run_style = nullptr;
  PaintStyle run_paint;
  for (uint16_t y = 0; y < rs.rows(); ++y) {
    const vt::RenderRow& row = rs.row(y);
    const bool paint = full || level == vt::Dirty::kFull || (level == vt::Dirty::kPartial && row.dirty());
    if (!paint) continue;
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H", y + 1);
    if (first) {
      sgr_color(current, out);
      first = false;
    }
    const auto cells = row.cells();
    for (uint16_t x = 0; x < cells.size(); ++x) {
      const vt::RenderCell& c = cells[x];
      if (c.width >= 4) return paint_error(vt::kInvalidValue);
      if (c.width == vt::cell::kSpacerTail || c.width == vt::cell::kSpacerHead) continue;
      if (!run_style || !(c.style == *run_style)) {
        run_paint = paint_style_of(c, palette);
        run_style = &c.style;
      }
      const PaintStyle& want = run_paint;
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

// Moves the client's cursor to column x, row y of the screen; with origin
// mode on there, rows count from the region's top (and columns from the
// left margin while the margins are on).
void move_cursor(const vt::TerminalState& st, bool origin, uint16_t x, uint16_t y, std::string& out) {
  int row = y;
  int col = x;
  if (origin) {
    row -= st.scroll_top;
    if (st.mode(vt::Mode::kLeftRightMargins)) col -= st.scroll_left;
  }
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", std::max(row, 0) + 1, std::max(col, 0) + 1);
}

// The designations and locking shift that differ from the neutral ones.
// GR is left alone: a UTF-8 terminal never maps through it.
void charset_sequence(const vt::CharsetState& cs, std::string& out) {
  static constexpr char kSlot[] = {'(', ')', '*', '+'};
  for (size_t i = 0; i < cs.g.size(); ++i) {
    const char final = cs.g[i] == vt::Charset::kDecSpecial ? '0' : cs.g[i] == vt::Charset::kBritish ? 'A' : 'B';
    if (final == 'B') continue;
    out += '\x1b';
    out += kSlot[i];
    out += final;
  }
  switch (cs.gl) {
    case 1: out += '\x0e'; break;
    case 2: out += "\x1bn"; break;
    case 3: out += "\x1bo"; break;
    default: break;
  }
}

// Scroll region and left and right margins (each homes the cursor).
void margins_sequence(const vt::TerminalState& st, std::string& out) {
  if (st.scroll_top != 0 || st.scroll_bottom + 1 != st.rows)
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}r", st.scroll_top + 1, st.scroll_bottom + 1);
  if (!st.mode(vt::Mode::kLeftRightMargins)) return;
  out += "\x1b[?69h";
  if (st.scroll_left != 0 || st.scroll_right + 1 != st.cols)
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}s", st.scroll_left + 1, st.scroll_right + 1);
}

// Stops other than every 8 columns: cleared, then set one by one.
void tab_stops_sequence(const vt::TerminalState& st, std::string& out) {
  bool every_eight = true;
  for (size_t x = 0; x < st.tabstops.size(); ++x) every_eight = every_eight && st.tabstops[x] == (x != 0 && x % 8 == 0);
  if (every_eight) return;
  out += "\x1b[3g";
  for (size_t x = 0; x < st.tabstops.size(); ++x)
    if (st.tabstops[x]) fmt::format_to(std::back_inserter(out), "\x1b[{}G\x1bH", x + 1);
}

// Puts the client's cursor in the state `saved` holds, for a save to keep:
// position, pen, origin mode and character sets, as DECSC keeps them.
// Expects the region and margins in place and origin mode off.
void saved_cursor_setup(const vt::TerminalState& st, const vt::SavedCursor& saved, std::string& out) {
  if (saved.origin) out += "\x1b[?6h";
  move_cursor(st, saved.origin, saved.x, saved.y, out);
  out += vt::sgr_for(saved.pen);
  charset_sequence(saved.charset, out);
}

// Saves `saved` as the client's saved cursor, leaving origin mode off and
// the neutral pen and character sets.
void saved_cursor_sequence(const vt::TerminalState& st, const vt::SavedCursor& saved, std::string& out) {
  saved_cursor_setup(st, saved, out);
  out += "\x1b" "7";
  if (saved.origin) out += "\x1b[?6l";
  out += "\x1b[0m";
  out += kNeutralCharsets;
}

// A cursor waiting to wrap in the last column: the last cell is written
// again, which leaves the client's cursor waiting as well. False when the
// cursor does not wait (or waits at a right margin, which is left alone).
bool pending_wrap_sequence(const vt::RenderState& rs, const vt::Palette& palette, const vt::TerminalState& st,
                           const vt::Cursor& cursor, bool origin, std::string& out) {
  if (!cursor.pending_wrap || !st.mode(vt::Mode::kAutoWrap) || st.mode(vt::Mode::kLeftRightMargins) ||
      cursor.x + 1 != st.cols || cursor.y >= rs.rows())
    return false;
  const vt::RenderRow& row = rs.row(cursor.y);
  uint16_t x = cursor.x;
  if (row.cell(x).width == vt::cell::kSpacerTail && x > 0) --x;
  move_cursor(st, origin, x, cursor.y, out);
  sgr_color(paint_style_of(row.cell(x), palette), out);
  const std::string_view text = row.text(x);
  if (text.empty()) {
    out += ' ';
  } else {
    out += text;
  }
  out += "\x1b[0m";
  return true;
}

// Switches the client to the alternate screen the way the session's program
// did, the primary screen's saved cursor kept for the way back: 1049 saves
// it itself, 47 and 1047 leave the one DECSC saved.
void alternate_screen_on(const vt::Terminal& term, std::string& out) {
  const vt::TerminalState& st = term.state();
  const std::optional<vt::SavedCursor>& saved = term.primary().saved;
  const bool own_save = st.mode(vt::Mode::kAltScreen1049) ||
                        !(st.mode(vt::Mode::kAltScreen1047) || st.mode(vt::Mode::kAltScreen47));
  if (saved) {
    margins_sequence(st, out);
    saved_cursor_setup(st, *saved, out);
  }
  if (!own_save) {
    if (saved) out += "\x1b" "7";
    out += st.mode(vt::Mode::kAltScreen1047) ? "\x1b[?1047h" : "\x1b[?47h";
  } else {
    out += "\x1b[?1049h";
  }
  out += "\x1b[0m";
  neutral_layout(out);
}

// The repaint that brings the client's terminal from `previous` to the
// decoded terminal's state.
Result<std::string> paint_with_state(vt::Terminal& term, const TerminalModes& previous, std::string_view tail) {
  const TerminalModes now = terminal_property(term);
  const vt::TerminalState& st = term.state();
  std::string out;
  out.reserve(16384);
  out += '\x18';
  // The painting starts on the primary screen, so that one beneath an
  // alternate screen is there when the program leaves it.
  if (previous.alternate_screen) out += "\x1b[?1049l";
  out += "\x1b[?25l\x1b[0m";
  neutral_layout(out);
  if (now.alternate_screen) {
    vt::RenderState beneath;
    if (int rc = beneath.update(st, term.primary(), false, vt::Dirty::kFull); rc != 0) return paint_error(rc);
    MQ_TRY(paint_render(beneath, st.palette, true, out));
    alternate_screen_on(term, out);
  }
  Painter painter = MQ_TRY(new_painter());
  const PaintedCursor cur = MQ_TRY(paint_rows(painter, term, true, out));
  const vt::Screen& screen = term.screen();
  tab_stops_sequence(st, out);
  margins_sequence(st, out);
  if (screen.saved) saved_cursor_sequence(st, *screen.saved, out);
  const bool origin = st.mode(vt::Mode::kOrigin);
  if (origin) out += "\x1b[?6h";
  // Insert mode is off until the last cell of a waiting cursor is written.
  TerminalModes from = previous;
  from.insert = false;
  TerminalModes to = now;
  to.insert = false;
  dec_mode_sequence(from, to, out);
  if (!pending_wrap_sequence(painter.render, st.palette, st, screen.cursor, origin, out))
    move_cursor(st, origin, cur.x, cur.y, out);
  if (now.insert) out += "\x1b[4h";
  charset_sequence(screen.charset, out);
  if (!screen.cursor.pen.is_default()) out += vt::sgr_for(screen.cursor.pen);
  if (cur.visible) out += "\x1b[?25h";
  // A single shift applies to the next character the program prints.
  if (screen.charset.single_shift == 2) out += "\x1bN";
  if (screen.charset.single_shift == 3) out += "\x1bO";
  out += tail;
  return out;
}

}  // namespace

void neutral_layout(std::string& out) {
  out += "\x1b[?6l\x1b[?69l\x1b[r\x1b[4l";
  out += kNeutralCharsets;
}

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
  m.newline = mode_on(term, 20, true);
  m.reverse_video = mode_on(term, 5, false);
  m.mouse_x10 = mode_on(term, 9, false);
  m.cursor_blink = mode_on(term, 12, false);
  m.reverse_wrap = mode_on(term, 45, false);
  m.focus_events = mode_on(term, 1004, false);
  m.alternate_scroll = mode_on(term, 1007, false);
  m.mouse_urxvt = mode_on(term, 1015, false);
  m.mouse_sgr_pixels = mode_on(term, 1016, false);
  m.grapheme_clusters = mode_on(term, 2027, false);
  m.cursor_style = cursor_style_of(term);
  return m;
}

TerminalModes every_mode_changed(const TerminalModes& m) {
  TerminalModes c = m;
  for (bool TerminalModes::*field :
       {&TerminalModes::insert, &TerminalModes::cursor_keys, &TerminalModes::keypad, &TerminalModes::autowrap,
        &TerminalModes::mouse_normal, &TerminalModes::mouse_button, &TerminalModes::mouse_any,
        &TerminalModes::mouse_utf8, &TerminalModes::mouse_sgr, &TerminalModes::bracketed_paste,
        &TerminalModes::newline, &TerminalModes::reverse_video, &TerminalModes::mouse_x10,
        &TerminalModes::cursor_blink, &TerminalModes::reverse_wrap, &TerminalModes::focus_events,
        &TerminalModes::alternate_scroll, &TerminalModes::mouse_urxvt, &TerminalModes::mouse_sgr_pixels,
        &TerminalModes::grapheme_clusters})
    c.*field = !(m.*field);
  c.cursor_style = m.cursor_style == 0 ? 2 : 0;
  return c;
}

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

namespace {
struct DecMode {
  bool TerminalModes::*field;
  int number;
};

void dec_modes(std::span<const DecMode> modes, const TerminalModes& from, const TerminalModes& to, std::string& out) {
  for (const auto& d : modes)
    if (from.*d.field != to.*d.field) fmt::format_to(std::back_inserter(out), "\x1b[?{}{}", d.number, to.*d.field ? 'h' : 'l');
}
}  // namespace

void dec_mode_sequence(const TerminalModes& from, const TerminalModes& to, std::string& out) {
  static constexpr DecMode kDec[] = {
      {&TerminalModes::cursor_keys, 1},     {&TerminalModes::autowrap, 7},
      {&TerminalModes::mouse_normal, 1000}, {&TerminalModes::mouse_button, 1002},
      {&TerminalModes::mouse_any, 1003},    {&TerminalModes::mouse_utf8, 1005},
      {&TerminalModes::mouse_sgr, 1006},    {&TerminalModes::bracketed_paste, 2004},
  };
  // Modes beyond the input ones, after them.
  static constexpr DecMode kMore[] = {
      {&TerminalModes::reverse_video, 5},     {&TerminalModes::mouse_x10, 9},
      {&TerminalModes::cursor_blink, 12},     {&TerminalModes::reverse_wrap, 45},
      {&TerminalModes::focus_events, 1004},   {&TerminalModes::alternate_scroll, 1007},
      {&TerminalModes::mouse_urxvt, 1015},    {&TerminalModes::mouse_sgr_pixels, 1016},
      {&TerminalModes::grapheme_clusters, 2027},
  };
  dec_modes(kDec, from, to, out);
  if (from.insert != to.insert) out += to.insert ? "\x1b[4h" : "\x1b[4l";
  if (from.keypad != to.keypad) out += to.keypad ? "\x1b=" : "\x1b>";
  dec_modes(kMore, from, to, out);
  if (from.newline != to.newline) out += to.newline ? "\x1b[20h" : "\x1b[20l";
  if (from.cursor_style != to.cursor_style) fmt::format_to(std::back_inserter(out), "\x1b[{} q", to.cursor_style);
}

Result<Painter> new_painter() { return Painter{}; }

Result<PaintedCursor> paint_rows(Painter& painter, vt::Terminal& term, bool full, std::string& out) {
  if (int rc = painter.render.update(term); rc != 0) return paint_error(rc);
  return paint_render(painter.render, term.state().palette, full, out);
}

Result<std::string> paint_decoded(vt::Terminal& term, const std::optional<TerminalModes>& previous,
                                  std::string_view tail) {
  if (previous) return paint_with_state(term, *previous, tail);
  std::string out;
  out.reserve(16384);
  out += '\x18';
  out += "\x1b[?25l\x1b[0m";
  Painter painter = MQ_TRY(new_painter());
  const PaintedCursor cur = MQ_TRY(paint_rows(painter, term, true, out));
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
  const std::optional<TerminalModes> modes = r->modes;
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
  if (!snapshot) {
    if (modal.is_repaint()) modal.state_ = Modal::Passthrough{};
    return std::nullopt;
  }
  return repaint_once(modal.state_, [&](const std::optional<TerminalModes>& modes) {
    return paint_terminal(std::span<const uint8_t>(*snapshot), modes, tail);
  });
}

std::optional<std::string> paint_screens(Modal& modal, vt::Terminal& screens) {
  return repaint_once(modal.state_,
                      [&](const std::optional<TerminalModes>& modes) { return paint_decoded(screens, modes, {}); });
}

std::optional<std::string> pass_output(Modal& modal, std::string chunk) {
  auto* o = std::get_if<Modal::Overlay>(&modal.state_);
  if (!o) return chunk;
  auto shared = std::make_shared<const std::string>(std::move(chunk));
  if (o->sender.send(FeedOutput{shared}).ok()) return std::nullopt;
  modal.state_ = Modal::Passthrough{};
  return std::string(*shared);
}

}  // namespace mq::daemon
