#pragma once
// Hexadecimal text (lower case; the encoder is platform/base/hex.hpp) and the white-space trimming shared by the
// text forms of keys and tickets.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/hex.hpp"

namespace mq {

// Accepts only the digits 0-9 and a-f and an even count of them.
Result<std::vector<uint8_t>> hex_decode(std::string_view text);
// Removes every Unicode White_Space character (UTF-8) from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace mq
