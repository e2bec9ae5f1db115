#pragma once
// The terminal: the parser's handler, two screens (the alternate one made
// when first used) and the terminal-wide state.
//
//   Terminal t(80, 24);
//   t.set_pty_writer([&](std::string_view reply) { ... });
//   t.feed(bytes);
//
// Callbacks run synchronously inside `feed`. Dirty tracking: every change
// marks the row it touches (`Row::dirty`) and raises `dirty_level()`; the
// render state reads and clears both.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vt/parser.hpp"
#include "platform/vt/screen.hpp"
#include "platform/vt/state.hpp"

namespace mq::vt {

enum class Dirty : uint8_t { kClean = 0, kPartial = 1, kFull = 2 };

class Terminal {
 public:
  // cols and rows must be at least 1 (use `create` for a checked creation).
  Terminal(uint16_t cols, uint16_t rows);
  // kInvalidValue when cols or rows is 0.
  static int create(uint16_t cols, uint16_t rows, std::unique_ptr<Terminal>& out);
  // A terminal around screens and state built elsewhere (the snapshot
  // decoder); `alt` may be null.
  Terminal(TerminalState state, std::unique_ptr<Screen> primary, std::unique_ptr<Screen> alt,
           bool alt_active);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  void feed(std::string_view bytes) { parser_.feed(bytes); }
  void feed(const uint8_t* p, size_t n) { parser_.feed(p, n); }

  // Callbacks.
  void set_pty_writer(std::function<void(std::string_view)> f) { on_pty_write_ = std::move(f); }
  void set_bell(std::function<void()> f) { on_bell_ = std::move(f); }
  void set_title_changed(std::function<void()> f) { on_title_ = std::move(f); }
  void set_pwd_changed(std::function<void()> f) { on_pwd_ = std::move(f); }

  // Limits: 0 disables the pending-input capture. Scrollback limits apply to
  // the primary screen; kNoLimit lifts them.
  int set_capture_limit(size_t bytes);
  int set_scrollback_bytes(uint64_t bytes);
  int set_scrollback_lines(uint64_t lines);
  // kOk and the bytes, kNoValue when nothing is pending, kLimitExceeded when
  // the capture overflowed, kInvalidValue when no capture is kept.
  int pending_input(std::string& out) const { return parser_.pending_input(out); }
  Parser<Terminal>& parser() { return parser_; }
  const Parser<Terminal>& parser() const { return parser_; }

  // Resize; pixel sizes are per cell (0 leaves the pixel size as it was).
  int resize(uint16_t cols, uint16_t rows, uint32_t cell_width_px = 0, uint32_t cell_height_px = 0);

  // State.
  TerminalState& state() { return st_; }
  const TerminalState& state() const { return st_; }
  uint16_t cols() const { return st_.cols; }
  uint16_t rows() const { return st_.rows; }
  Screen& screen() { return *(alt_active_ ? alt_ : primary_); }
  const Screen& screen() const { return *(alt_active_ ? alt_ : primary_); }
  Screen& primary() { return *primary_; }
  const Screen& primary() const { return *primary_; }
  Screen* alternate() { return alt_.get(); }
  const Screen* alternate() const { return alt_.get(); }
  bool alt_active() const { return alt_active_; }
  uint32_t active_screen() const { return alt_active_ ? 1 : 0; }

  // Mode queries by number: kOk and the state, kInvalidValue for a mode the
  // terminal does not know.
  int mode(uint16_t number, bool ansi, bool& on) const;
  // The packed form: bit 15 marks an ANSI mode.
  int mode_packed(uint16_t packed, bool& on) const { return mode(packed & 0x7FFF, packed & 0x8000, on); }

  Dirty dirty_level() const { return dirty_; }
  void set_dirty_level(Dirty d) { dirty_ = d; }

  // Every invariant of both screens and the state; empty when all hold.
  std::string check() const;

  // Plain text of the active screen, one line per row, trailing blanks
  // trimmed (tests and tools).
  std::string plain_text() const;
  std::string row_text(const Screen& s, size_t row_index) const;

  // Parser handler.
  void print(char32_t cp);
  void print_ascii(const char* s, size_t n);
  void print_text(const char32_t* cps, size_t n);
  void execute(uint8_t c);
  void csi_dispatch(const Params& p, Intermediates in, uint8_t final);
  // The sequences csi_dispatch does not take itself.
  void csi_other(const Params& p, Intermediates in, uint8_t final);
  void esc_dispatch(Intermediates in, uint8_t final);
  void osc_dispatch(std::string_view payload, uint8_t terminator);
  void dcs_hook(const Params& p, Intermediates in, uint8_t final);
  void dcs_put(std::string_view bytes);
  void dcs_unhook();

 private:
  void full_reset();
  void soft_reset();
  void reply(std::string_view s) {
    if (on_pty_write_) on_pty_write_(s);
  }
  void touch(uint16_t y);
  void touch_all() { dirty_ = Dirty::kFull; }

  // Printing.
  void put_cell(char32_t cp, uint8_t width);
  // Adds a code point to the last printed cell (variation selectors change
  // its width); false when there is no such cell with text.
  bool join_last_cell(char32_t cp);
  // A mark that follows a cursor motion or a control joins what shows left
  // of the cursor, as it would have joined the character printed there:
  // makes that cell the last printed one (not when the cursor is in the
  // first column).
  void take_cell_before_cursor();
  void wrap_line();
  // Inlined: printed text asks for it at every style change.
  [[gnu::always_inline]] uint64_t pen_word(Page& page, char32_t cp, uint8_t width) {
    Screen& s = screen();
    uint64_t w = cell::make(cp, s.pen_style(page, s.cursor.pen), width);
    if (s.cursor.protected_) w |= cell::kProtected;
    if (s.cursor.semantic) w = cell::with_semantic(w, s.cursor.semantic);
    return w;
  }
  uint64_t blank_word(Page& page);
  char32_t map_charset(char32_t cp);

  // Motion and editing. Every CSI motion ends here: kept inline.
  [[gnu::always_inline]] void set_cursor(int x, int y) {
    Screen& s = screen();
    s.cursor.x = static_cast<uint16_t>(std::clamp(x, 0, st_.cols - 1));
    s.cursor.y = static_cast<uint16_t>(std::clamp(y, 0, st_.rows - 1));
    s.cursor.pending_wrap = false;
    last_valid_ = false;
  }
  // Where CUU and CUD from row y stop: at the scroll region's margin, unless
  // they begin beyond it, when they go on to the screen's edge.
  [[gnu::always_inline]] int up_limit(int y) const { return y >= st_.scroll_top ? st_.scroll_top : 0; }
  [[gnu::always_inline]] int down_limit(int y) const {
    return y <= st_.scroll_bottom ? st_.scroll_bottom : st_.rows - 1;
  }
  // The same for CUB and CUF from column x and the side margins.
  [[gnu::always_inline]] int left_limit(int x) const {
    return st_.mode(Mode::kLeftRightMargins) && x >= st_.scroll_left ? st_.scroll_left : 0;
  }
  [[gnu::always_inline]] int right_limit(int x) const {
    return st_.mode(Mode::kLeftRightMargins) && x <= st_.scroll_right ? st_.scroll_right : st_.cols - 1;
  }
  // Whether the cursor stands where the scroll region may scroll: between
  // the side margins (anywhere when there are none).
  bool within_side_margins() const {
    const uint16_t x = screen().cursor.x;
    return !st_.mode(Mode::kLeftRightMargins) || (x >= st_.scroll_left && x <= st_.scroll_right);
  }
  // Honouring origin mode.
  [[gnu::always_inline]] void move_to(int x, int y) {
    if (st_.mode(Mode::kOrigin)) {
      const int left = st_.mode(Mode::kLeftRightMargins) ? st_.scroll_left : 0;
      const int right = st_.mode(Mode::kLeftRightMargins) ? st_.scroll_right : st_.cols - 1;
      x = std::clamp(x + left, left, right);
      y = std::clamp(y + st_.scroll_top, static_cast<int>(st_.scroll_top), static_cast<int>(st_.scroll_bottom));
    }
    set_cursor(x, y);
  }
  void linefeed();
  void index();
  void reverse_index();
  void carriage_return();
  void scroll_up(uint16_t n, bool to_history = true);
  void scroll_down(uint16_t n);
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  void insert_chars(uint16_t n);
  void delete_chars(uint16_t n);
  void erase_chars(uint16_t n);
  void erase_display(uint16_t mode, bool selective);
  void erase_line(uint16_t mode, bool selective);
  void erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective);
  void copy_row(uint16_t dst, uint16_t src, uint16_t x0, uint16_t x1);
  void clear_row_range(uint16_t y, uint16_t x0, uint16_t x1) { clear_row_range(screen().active_row(y), x0, x1); }
  void clear_row_range(RowRef r, uint16_t x0, uint16_t x1);
  void fix_wide_edges(uint16_t y, uint16_t x);
  // Most cells printed over are narrow and need nothing.
  void fix_wide_edges(RowRef r, uint16_t x) {
    if (r && x < st_.cols && cell::width(r.cells()[x]) != cell::kNarrow) split_wide(r, x);
  }
  void split_wide(RowRef r, uint16_t x);
  // Before cells [x0, x1) of a row shift: blanks the wide characters that
  // the range's edges cut in two.
  void cut_wide_at_edges(RowRef r, uint16_t x0, uint16_t x1);
  // One past the last cell ICH and DCH move at the cursor; at most the
  // cursor's column when nothing may move.
  uint16_t shift_end() const;
  bool full_width_region() const { return st_.scroll_left == 0 && st_.scroll_right == st_.cols - 1; }
  void tab_forward(uint16_t n);
  void tab_backward(uint16_t n);
  void save_cursor();
  void restore_cursor();
  void decaln();

  // Modes. Most of what programs switch all the time (the cursor's
  // visibility, bracketed paste, synchronized output) is a bit of the state
  // and nothing more: those are set here, the rest by `apply_mode`.
  void set_mode(uint16_t number, bool ansi, bool on) {
    const auto m = mode_from_number(number, ansi);
    if (!m) return;
    if ((mode_bit(*m) & kModesWithEffects) == 0) {
      st_.set_mode(*m, on);
      return;
    }
    apply_mode(*m, on);
  }
  // The modes `apply_mode` does more for than set their bit.
  static constexpr uint64_t kModesWithEffects =
      mode_bit(Mode::kAltScreen47) | mode_bit(Mode::kAltScreen1047) | mode_bit(Mode::kAltScreen1049) |
      mode_bit(Mode::kSaveCursor1048) | mode_bit(Mode::kOrigin) | mode_bit(Mode::kLeftRightMargins) |
      mode_bit(Mode::kDec3) | mode_bit(Mode::kX10Mouse) | mode_bit(Mode::kMouseButton) |
      mode_bit(Mode::kMouseButtonMotion) | mode_bit(Mode::kMouseAnyMotion) | mode_bit(Mode::kMouseUtf8) |
      mode_bit(Mode::kMouseSgr) | mode_bit(Mode::kMouseUrxvt) | mode_bit(Mode::kMouseSgrPixels) |
      mode_bit(Mode::kDec5) | mode_bit(Mode::kInBandResize);
  void apply_mode(Mode m, bool on);
  void enter_alt(bool clear);
  void leave_alt();
  void sgr(const Params& p);
  void dsr(const Params& p, bool priv);
  void decrqm(uint16_t number, bool ansi);
  void window_op(const Params& p);
  void push_title(uint16_t which);
  void pop_title(uint16_t which);
  // DECRQSS: the setting a request names, as the sequence that sets it.
  void decrqss(std::string_view request);
  void kitty_keys(const Params& p, char marker);

  // OSC.
  void osc_color(int which, std::string_view spec, uint8_t term);
  void osc_palette(std::string_view body, uint8_t term);
  void osc_hyperlink(std::string_view body);
  void osc_semantic(std::string_view body);

  void resize_screen(std::unique_ptr<Screen>& s, uint16_t cols, uint16_t rows, bool reflow);

  TerminalState st_;
  std::unique_ptr<Screen> primary_;
  std::unique_ptr<Screen> alt_;
  bool alt_active_ = false;
  Parser<Terminal> parser_;
  Dirty dirty_ = Dirty::kFull;

  // The last printed cell, for grapheme clusters (valid while `last_valid_`).
  bool last_valid_ = false;
  uint16_t last_x_ = 0;
  uint16_t last_y_ = 0;
  char32_t last_cp_ = 0;
  int32_t gb_state_ = 0;

  // utf8proc's answers depend on nothing but their arguments, and printing
  // asks the same few questions over and over: small direct-mapped caches
  // keep the answers. Per code point: its width as a cluster's first code
  // point, its width counted alone, and the break state of a cluster it
  // begins. Per (previous code point, state, code point): whether
  // a cluster break falls between them and the state after.
  struct CodepointMemo {
    char32_t cp = 0xFFFFFFFF;
    int32_t start_state = 0;
    uint8_t width = 0;
    uint8_t code_point_width = 0;
  };
  struct BreakMemo {
    char32_t prev = 0xFFFFFFFF;
    char32_t cp = 0;
    int32_t state = 0;
    int32_t next_state = 0;
    bool breaks = false;
  };
  static constexpr size_t kMemoSize = 256;
  // Every printed character asks: the hit is inline, the miss is not.
  const CodepointMemo& codepoint_memo(char32_t cp) {
    if (cp_memo_) {
      const CodepointMemo& m = cp_memo_[(cp ^ (cp >> 8)) & (kMemoSize - 1)];
      if (m.cp == cp) return m;
    }
    return learn_codepoint(cp);
  }
  const CodepointMemo& learn_codepoint(char32_t cp);
  // The break state of a cluster that begins with `cp`. Printable ASCII all
  // begins in one state, known without the memo: a terminal that has shown
  // nothing else keeps none.
  int32_t cluster_start_state(char32_t cp) {
    return cp >= 0x20 && cp < 0x7F ? ascii_start_state() : codepoint_memo(cp).start_state;
  }
  static int32_t ascii_start_state();
  // Whether a cluster break falls between `last_cp_` and `cp`; advances
  // `gb_state_` as the stateful break test does.
  bool grapheme_breaks(char32_t cp);
  std::unique_ptr<CodepointMemo[]> cp_memo_;
  std::unique_ptr<BreakMemo[]> break_memo_;

  // The DCS being received: only DECRQSS is acted on.
  bool in_decrqss_ = false;
  std::string dcs_data_;

  std::function<void(std::string_view)> on_pty_write_;
  std::function<void()> on_bell_;
  std::function<void()> on_title_;
  std::function<void()> on_pwd_;
};

}  // namespace mq::vt
