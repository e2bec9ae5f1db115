/*
 * Translates between mode numbers and modes, finds pointer shapes by name, and builds the default
 * palette and tab stops. An entry's index in the mode table is its Mode value, so that table
 * serves both directions. DEC numbers below 128 are answered from an array derived from it at
 * compile time, and others by a linear search.
 */
#include "platform/vt/state.hpp"

namespace mq::vt {

namespace {
// The number alone is not a key: 4 and 12 each stand for an ANSI mode and a DEC mode.
struct ModeNumber {
  uint16_t number;
  bool ansi;
};
constexpr ModeNumber kModeNumbers[] = {
    {2, true},     {4, true},     {12, true},    {20, true},    {1, false},    {3, false},
    {4, false},    {5, false},    {6, false},    {7, false},    {8, false},    {9, false},
    {12, false},   {25, false},   {40, false},   {45, false},   {47, false},   {66, false},
    {67, false},   {69, false},   {1000, false}, {1002, false}, {1003, false}, {1004, false},
    {1005, false}, {1006, false}, {1007, false}, {1015, false}, {1016, false}, {1035, false},
    {1036, false}, {1039, false}, {1045, false}, {1047, false}, {1048, false}, {1049, false},
    {2004, false}, {2026, false}, {2027, false}, {2031, false}, {2033, false}, {2048, false},
};
// Catches a missing or extra entry, but not two entries swapped against the order of Mode.
static_assert(std::size(kModeNumbers) == static_cast<size_t>(Mode::kCount));

// The index is what the terminal stores: 8, the default, is "text". Null marks a shape with one
// name.
constexpr const char* kPointerNames[34][2] = {
    {"default", "left_ptr"}, {"context-menu", nullptr}, {"help", "question_arrow"},
    {"pointer", "hand"}, {"progress", "left_ptr_watch"}, {"wait", "watch"}, {"cell", nullptr},
    {"crosshair", "cross"}, {"text", "xterm"}, {"vertical-text", nullptr}, {"alias", "dnd-link"},
    {"copy", "dnd-copy"}, {"move", "dnd-move"}, {"no-drop", "dnd-no-drop"},
    {"not-allowed", "crossed_circle"}, {"grab", "hand1"}, {"grabbing", nullptr},
    {"all-scroll", "fleur"}, {"col-resize", nullptr}, {"row-resize", nullptr},
    {"n-resize", "top_side"}, {"e-resize", "right_side"}, {"s-resize", "bottom_side"},
    {"w-resize", "left_side"}, {"ne-resize", "top_right_corner"}, {"nw-resize", "top_left_corner"},
    {"se-resize", "bottom_right_corner"}, {"sw-resize", "bottom_left_corner"},
    {"ew-resize", nullptr}, {"ns-resize", nullptr}, {"nesw-resize", nullptr},
    {"nwse-resize", nullptr}, {"zoom-in", nullptr}, {"zoom-out", nullptr},
};
}  // namespace

constexpr std::array<int8_t, 128> detail::kSmallDecModes = [] {
  std::array<int8_t, 128> t{};
  // Index 0 is a real mode, so unused numbers need -1. DEC 25 is entry 13, so t[25] becomes 13.
  t.fill(-1);
  for (size_t i = 0; i < std::size(kModeNumbers); ++i)
    if (!kModeNumbers[i].ansi && kModeNumbers[i].number < t.size()) t[kModeNumbers[i].number] = static_cast<int8_t>(i);
  return t;
}();

std::optional<Mode> detail::mode_from_listed_number(uint16_t number, bool ansi) {
  for (size_t i = 0; i < std::size(kModeNumbers); ++i)
    if (kModeNumbers[i].number == number && kModeNumbers[i].ansi == ansi) return static_cast<Mode>(i);
  return std::nullopt;
}

std::pair<uint16_t, bool> mode_number(Mode m) {
  // m must be below kCount, which is one past the table's end.
  const auto& n = kModeNumbers[static_cast<size_t>(m)];
  return {n.number, n.ansi};
}

std::optional<uint8_t> pointer_shape_index(std::string_view name) {
  for (uint8_t i = 0; i < 34; ++i)
    for (const char* n : kPointerNames[i])
      if (n && name == n) return i;
  return std::nullopt;
}

std::array<Rgb, 256> default_palette() {
  std::array<Rgb, 256> p{};
  constexpr Rgb base[16] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},   {205, 205, 0},
                            {0, 0, 238},     {205, 0, 205},   {0, 205, 205}, {229, 229, 229},
                            {127, 127, 127}, {255, 0, 0},     {0, 255, 0},   {255, 255, 0},
                            {92, 92, 255},   {255, 0, 255},   {0, 255, 255}, {255, 255, 255}};
  for (int i = 0; i < 16; ++i) p[i] = base[i];
  constexpr uint8_t steps[6] = {0, 95, 135, 175, 215, 255};
  // Red changes slowest: i = 110 gives steps 3, 0 and 2, so entry 126 is {175, 0, 135}.
  for (int i = 0; i < 216; ++i) p[16 + i] = {steps[i / 36], steps[(i / 6) % 6], steps[i % 6]};
  for (int i = 0; i < 24; ++i) {
    auto v = static_cast<uint8_t>(8 + 10 * i);
    p[232 + i] = {v, v, v};
  }
  return p;
}

void TerminalState::reset_tabstops() {
  tabstops.assign(cols, false);
  // A 16-bit counter would wrap at the widest sizes and never reach cols; column 0 gets no stop.
  for (size_t i = 8; i < cols; i += 8) tabstops[i] = true;
}

}  // namespace mq::vt
