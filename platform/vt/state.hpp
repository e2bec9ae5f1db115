#pragma once
// Terminal-wide state: modes, colours, palette, tab stops and the other
// values a terminal keeps besides its screens. Every field is plain data so
// that the snapshot codec can read and rebuild it.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq::vt {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A colour with a configured default and a program's override (OSC 10/11/12);
// the override wins when present.
struct DynamicColor {
  std::optional<Rgb> def;
  std::optional<Rgb> override_;
  std::optional<Rgb> effective() const { return override_ ? override_ : def; }
  bool operator==(const DynamicColor&) const = default;
};

// The 42 modes a terminal keeps, in their bit order.
enum class Mode : uint8_t {
  kKeyboardAction,     // KAM, ANSI 2
  kInsert,             // IRM, ANSI 4
  kSendReceive,        // SRM, ANSI 12
  kNewLine,            // LNM, ANSI 20
  kCursorKeys,         // DECCKM, DEC 1
  kDec3,               // DECCOLM, 132 columns
  kDec4,               // DECSCLM, smooth scroll
  kDec5,               // DECSCNM, reverse video
  kOrigin,             // DECOM, 6
  kAutoWrap,           // DECAWM, 7
  kDec8,               // DECARM, auto-repeat
  kX10Mouse,           // 9
  kCursorBlink,        // 12
  kCursorVisible,      // DECTCEM, 25
  kDec40,              // allow DECCOLM
  kDec45,              // reverse wrap
  kAltScreen47,        // 47
  kKeypad,             // DECNKM, 66
  kDec67,              // DECBKM, backspace sends BS
  kLeftRightMargins,   // DECLRMM, 69
  kMouseButton,        // 1000
  kMouseButtonMotion,  // 1002
  kMouseAnyMotion,     // 1003
  kFocusEvents,        // 1004
  kMouseUtf8,          // 1005
  kMouseSgr,           // 1006
  kDec1007,            // alternate scroll
  kMouseUrxvt,         // 1015
  kMouseSgrPixels,     // 1016
  kDec1035,            // Alt and NumLock modifiers
  kDec1036,            // Meta sends ESC
  kDec1039,            // Alt sends ESC
  kDec1045,            // extended reverse wrap
  kAltScreen1047,      // 1047
  kSaveCursor1048,     // 1048
  kAltScreen1049,      // 1049
  kBracketedPaste,     // 2004
  kSyncOutput,         // 2026, synchronized output
  kDec2027,            // grapheme clustering
  kDec2031,            // colour scheme reports
  kDec2033,
  kInBandResize,       // 2048
  kCount,
};

inline constexpr uint64_t mode_bit(Mode m) { return 1ull << static_cast<uint8_t>(m); }
inline constexpr uint64_t kModeMask = (1ull << static_cast<uint8_t>(Mode::kCount)) - 1;

namespace detail {
// The mode of each DEC private number below 128 (-1 for none): the modes
// programs set all the time, looked up directly where they are set.
extern const std::array<int8_t, 128> kSmallDecModes;
// Any other number, by a search of the list.
std::optional<Mode> mode_from_listed_number(uint16_t number, bool ansi);
}  // namespace detail

// The mode of an ANSI (SM/RM) or DEC private (DECSET/DECRST) number.
inline std::optional<Mode> mode_from_number(uint16_t number, bool ansi) {
  if (!ansi && number < detail::kSmallDecModes.size()) {
    const int8_t i = detail::kSmallDecModes[number];
    if (i < 0) return std::nullopt;
    return static_cast<Mode>(i);
  }
  return detail::mode_from_listed_number(number, ansi);
}
// A mode's number and whether it is an ANSI mode.
std::pair<uint16_t, bool> mode_number(Mode m);

// The modes a fresh terminal starts with.
inline constexpr uint64_t kDefaultModes = mode_bit(Mode::kAutoWrap) | mode_bit(Mode::kCursorVisible) |
                                          mode_bit(Mode::kSendReceive);

// Pointer shapes of OSC 22 by index; each index has up to two names.
std::optional<uint8_t> pointer_shape_index(std::string_view name);
inline constexpr uint8_t kDefaultPointerShape = 8;

// The standard 256-colour palette (16 base colours, the 6x6x6 cube, the grey
// ramp).
std::array<Rgb, 256> default_palette();

struct Palette {
  std::array<Rgb, 256> defaults = default_palette();
  std::array<Rgb, 256> current = default_palette();
  std::bitset<256> changed;
  void set(uint8_t i, Rgb c) {
    current[i] = c;
    changed.set(i);
  }
  void reset(uint8_t i) {
    current[i] = defaults[i];
    changed.reset(i);
  }
  void reset_all() {
    current = defaults;
    changed.reset();
  }
};

struct TerminalState {
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  uint16_t scroll_top = 0;
  uint16_t scroll_bottom = 23;
  uint16_t scroll_left = 0;
  uint16_t scroll_right = 79;
  uint8_t status_display = 0;
  uint32_t previous_char = 0xFFFFFFFF;  // none
  bool cursor_follows_defaults = true;
  uint8_t default_cursor_shape = 1;  // CursorShape
  uint8_t default_cursor_blink = 0;  // 0 not set, 1 off, 2 on
  uint8_t prompt_redraw = 1;
  bool modify_other_keys_2 = false;
  uint8_t mouse_event = 0;   // 0 none, 1 X10, 2 button, 3 button motion, 4 any motion
  uint8_t mouse_format = 0;  // 0 X10, 1 UTF-8, 2 SGR, 3 urxvt, 4 SGR pixels
  uint8_t shift_escape = 0;  // 0 never set, 1 Ps 0, 2 Ps 1
  uint8_t pointer_shape = kDefaultPointerShape;
  bool render_flag = false;
  uint64_t modes = kDefaultModes;
  uint64_t saved_modes = 0;
  uint64_t default_modes = kDefaultModes;
  DynamicColor background;
  DynamicColor foreground;
  DynamicColor cursor_color;
  uint64_t scrollback_bytes = ~0ull;
  uint64_t scrollback_lines = ~0ull;
  std::vector<bool> tabstops;  // exactly cols entries
  Palette palette;
  std::string pwd;
  std::string title;
  // Titles saved by XTWINOPS 22, the last pushed at the back.
  std::vector<std::string> title_stack;

  bool mode(Mode m) const { return (modes & mode_bit(m)) != 0; }
  void set_mode(Mode m, bool on) { modes = on ? (modes | mode_bit(m)) : (modes & ~mode_bit(m)); }
  // Tab stops every 8 columns.
  void reset_tabstops();
};

}  // namespace mq::vt
