#pragma once
// Colour specifications as programs give them to OSC 4, 10, 11 and 12: the
// X11 forms that xterm reads with XParseColor ("#rgb" to "#rrrrggggbbbb",
// "rgb:", "rgbi:", "CIEXYZ:" and "CIEuvY:"). Colour names are not read.
#include <optional>
#include <string_view>

#include "platform/vt/state.hpp"

namespace mq::vt {

// The colour a specification names, or nothing when it names none. X11
// reads every form into 16-bit channels; a terminal of 8 bits a channel
// keeps each channel's high byte, as an X server's TrueColor visual does
// (so "rgb:f000/..." and "#fff" both give f0, not ef or ff).
std::optional<Rgb> parse_color(std::string_view spec);

}  // namespace mq::vt
