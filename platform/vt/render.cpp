/*
 * Turns the active screen's rows into cells with final colours and text, converting again just the
 * rows that changed unless something global did. The Terminal overload of update forwards to the
 * one that does the work, which compares size, colours and screen with those kept from the last
 * call, stores the new values and runs take_row on stale rows. take_row reads the stored members,
 * so they must be set first. Row flags pile up over several updates until clear_dirty.
 */
#include "platform/vt/render.hpp"

#include <utility>

#include "platform/base/utf8.hpp"

namespace mq::vt {

void append_cell_text(std::string& out, const Page& page, uint16_t y, uint16_t x) {
  uint64_t w = page.cell(y, x);
  if (!cell::has_text(w)) return;
  // A control code point (only a hand-built page can hold one) must not
  // reach a painter or formatted output as a control.
  auto put = [&out](char32_t cp) {
    // Covers C0, DEL and C1: 0x1B and 0x9B are replaced, while 0xA0 passes.
    utf8::append(out, cp < 0x20 || (cp >= 0x7F && cp < 0xA0) ? utf8::kReplacement : cp);
  };
  put(cell::codepoint(w));
  if (cell::tag(w) == cell::kGrapheme)
    for (char32_t cp : page.graphemes(y, x)) put(cp);
}

Style cell_style(const Page& page, uint64_t word) {
  Style s;
  // An id the page's style table does not know leaves the default Style.
  if (const Style* found = page.styles().get(cell::style_id(word))) s = *found;
  if (cell::tag(word) == cell::kBgPalette) {
    s.bg = Color::palette(static_cast<uint8_t>(word >> cell::kContentShift));
  } else if (cell::tag(word) == cell::kBgRgb) {
    // Red sits in bits 2-9, green in 10-17 and blue in 18-25; each cast drops the bits above its
    // byte.
    s.bg = Color::rgb(static_cast<uint8_t>(word >> 2), static_cast<uint8_t>(word >> 10),
                      static_cast<uint8_t>(word >> 18));
  }
  return s;
}

Rgb resolve_color(const Color& c, const Palette& palette, Rgb fallback) {
  switch (c.kind) {
    case Color::kPalette:
      return palette.current[c.index()];
    case Color::kRgb:
      return Rgb{c.r, c.g, c.b};
    default:
      return fallback;
  }
}

void RenderState::take_row(RenderRow& out, const Page& page, uint16_t y, const Palette& palette) {
  out.cells_.resize(cols_);
  out.text_.clear();
  const Row& meta = page.row(y);
  out.wrap_ = meta.wrap();
  const uint16_t n = std::min(cols_, page.cols());
  for (uint16_t x = 0; x < cols_; ++x) {
    RenderCell& c = out.cells_[x];
    c = RenderCell{};
    if (x >= n) {
      c.fg = fg_;
      c.bg = bg_;
      continue;
    }
    const uint64_t w = page.cell(y, x);
    c.width = cell::width(w);
    c.style = cell_style(page, w);
    c.hyperlink = cell::has_hyperlink(w) ? page.cell_hyperlink(y, x) : 0;
    c.fg = resolve_color(c.style.fg, palette, fg_);
    c.bg = resolve_color(c.style.bg, palette, bg_);
    // Judged by kind, not by value: an explicit background equal to the default colour still
    // counts as not default.
    c.bg_default = c.style.bg.kind == Color::kNone;
    // Acts as an exclusive or, so an inverse cell on a reversed screen gets its plain colours
    // back.
    bool inverse = c.style.has(Style::kInverse) != reverse_;
    if (inverse) {
      std::swap(c.fg, c.bg);
      c.bg_default = false;
    }
    // All cells share one string. With "a" then a two-byte character, the cells get offset 0 size
    // 1 and offset 1 size 2; an invisible cell gets size 0.
    c.text_offset = static_cast<uint32_t>(out.text_.size());
    if (!c.style.has(Style::kInvisible)) append_cell_text(out.text_, page, y, x);
    c.text_size = static_cast<uint32_t>(out.text_.size()) - c.text_offset;
  }
}

int RenderState::update(Terminal& terminal) {
  int rc = update(terminal.state(), terminal.screen(), terminal.alt_active(), terminal.dirty_level());
  // Reset on success only, so a failed update keeps the level for the next try.
  if (rc == 0) terminal.set_dirty_level(Dirty::kClean);
  return rc;
}

int RenderState::update(const TerminalState& state, Screen& screen, bool alternate, Dirty level) {
  if (screen.cols() != state.cols || screen.rows() != state.rows) return -2;
  const Rgb fg = state.foreground.effective().value_or(kDefaultForeground);
  const Rgb bg = state.background.effective().value_or(kDefaultBackground);
  const bool reverse = state.mode(Mode::kDec5);

  RenderCursor cur;
  // A cursor past the edge is pulled in: x 80 on 80 columns becomes 79.
  cur.x = std::min<uint16_t>(screen.cursor.x, state.cols - 1);
  cur.y = std::min<uint16_t>(screen.cursor.y, state.rows - 1);
  cur.visible = state.mode(Mode::kCursorVisible);
  cur.shape = screen.cursor.shape;
  cur.blinking = state.mode(Mode::kCursorBlink);

  // Must run before the assignments below, which overwrite the old values it compares.
  bool full = first_ || level == Dirty::kFull || state.cols != cols_ || state.rows != rows_.size() || alternate != alternate_ ||
              reverse != reverse_ || !(fg == fg_) || !(bg == bg_) || state.palette.current != palette_;
  first_ = false;
  cols_ = state.cols;
  alternate_ = alternate;
  reverse_ = reverse;
  fg_ = fg;
  bg_ = bg;
  palette_ = state.palette.current;
  rows_.resize(state.rows);

  bool any = false;
  for (uint16_t y = 0; y < state.rows; ++y) {
    RowRef ref = screen.active_row(y);
    RenderRow& row = rows_[y];
    if (!ref) {
      // A screen shorter than its size (only while it is being built): blank.
      row.cells_.assign(cols_, RenderCell{0, Style{}, fg_, bg_, true, 0, 0, 0});
      row.text_.clear();
      row.dirty_ = true;
      any = true;
      continue;
    }
    Row& meta = ref.meta();
    if (full || meta.dirty || row.cells_.size() != cols_) {
      take_row(row, *ref.page, ref.y, state.palette);
      row.dirty_ = true;
      any = true;
    }
    meta.dirty = false;
  }
  // A change of shape, blinking or visibility counts too, even if the position is the same.
  if (!(cur == cursor_)) {
    // The rows the cursor left and entered need repainting.
    if (cursor_.y < rows_.size()) rows_[cursor_.y].dirty_ = true;
    rows_[cur.y].dirty_ = true;
    any = true;
  }
  cursor_ = cur;
  // A full level not yet painted is never lowered to partial by a later, smaller update.
  if (full) {
    dirty_ = Dirty::kFull;
    for (auto& r : rows_) r.dirty_ = true;
  } else if (any && dirty_ != Dirty::kFull) {
    dirty_ = Dirty::kPartial;
  }
  return 0;
}

void RenderState::clear_dirty() {
  dirty_ = Dirty::kClean;
  for (auto& r : rows_) r.dirty_ = false;
}

}  // namespace mq::vt
