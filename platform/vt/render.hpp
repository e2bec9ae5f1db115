#pragma once
// The render state: what a painter reads from a terminal's active screen,
// taken in one `update` so that painting never walks the pages itself. It
// keeps change tracking between paints: a dirty level for the whole screen
// (a new size, another screen, changed colours or cursor mean the painter
// redraws what the level says) and a dirty flag per row, taken from the rows'
// own flags, which the model sets and `update` clears.
//
// Cells come resolved: width class, style, foreground and background as RGB
// (palette indices through the terminal's current palette, default colours
// through the dynamic colours, inverse applied) and the grapheme text as
// UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vt/page.hpp"
#include "platform/vt/screen.hpp"
#include "platform/vt/state.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::vt {

// Colours used when neither the style nor the dynamic colours name one.
inline constexpr Rgb kDefaultForeground{0xFF, 0xFF, 0xFF};
inline constexpr Rgb kDefaultBackground{0x00, 0x00, 0x00};

// Appends the text of a cell: its code point and further grapheme code
// points; nothing for a cell without text.
void append_cell_text(std::string& out, const Page& page, uint16_t y, uint16_t x);
// The style a cell is drawn with: its style id's style, with the background
// of a background-only cell (tags 2 and 3).
Style cell_style(const Page& page, uint64_t word);
// A style colour as RGB, or `fallback` for none.
Rgb resolve_color(const Color& c, const Palette& palette, Rgb fallback);

struct RenderCell {
  uint8_t width = cell::kNarrow;  // cell::Width
  Style style;
  Rgb fg;
  Rgb bg;
  bool bg_default = true;  // the background is the terminal's default
  uint16_t hyperlink = 0;  // the cell's hyperlink id in its page, 0 none
  uint32_t text_offset = 0;
  uint32_t text_size = 0;
};

class RenderRow {
 public:
  std::span<const RenderCell> cells() const { return cells_; }
  const RenderCell& cell(uint16_t x) const { return cells_[x]; }
  // The grapheme text of cell x as UTF-8 (empty for blanks and spacers).
  std::string_view text(uint16_t x) const {
    const RenderCell& c = cells_[x];
    return std::string_view(text_).substr(c.text_offset, c.text_size);
  }
  bool dirty() const { return dirty_; }
  bool wrap() const { return wrap_; }

 private:
  friend class RenderState;
  std::vector<RenderCell> cells_;
  std::string text_;
  bool dirty_ = true;
  bool wrap_ = false;
};

struct RenderCursor {
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = true;
  CursorShape shape = CursorShape::kBlock;
  bool blinking = false;
  bool operator==(const RenderCursor&) const = default;
};

class RenderState {
 public:
  // Takes the rows of the terminal's active screen and its change flags:
  // the terminal's dirty level is folded into this state's and reset, the
  // rows' dirty flags are cleared. Returns 0, or -2 when the active screen's
  // size does not match the terminal's.
  int update(Terminal& terminal);
  // The same over a screen and state kept apart from a terminal.
  int update(const TerminalState& state, Screen& screen, bool alternate, Dirty level = Dirty::kClean);

  Dirty dirty() const { return dirty_; }
  // Marks everything painted: the level goes to clean, every row clean.
  void clear_dirty();

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return static_cast<uint16_t>(rows_.size()); }
  const RenderRow& row(uint16_t y) const { return rows_[y]; }
  std::span<const RenderRow> all_rows() const { return rows_; }
  const RenderCursor& cursor() const { return cursor_; }
  Rgb default_foreground() const { return fg_; }
  Rgb default_background() const { return bg_; }

 private:
  void take_row(RenderRow& out, const Page& page, uint16_t y, const Palette& palette);

  Dirty dirty_ = Dirty::kFull;
  uint16_t cols_ = 0;
  bool alternate_ = false;
  bool reverse_ = false;
  Rgb fg_ = kDefaultForeground;
  Rgb bg_ = kDefaultBackground;
  std::array<Rgb, 256> palette_{};
  RenderCursor cursor_;
  std::vector<RenderRow> rows_;
  bool first_ = true;
};

}  // namespace mq::vt
