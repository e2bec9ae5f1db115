#pragma once
// RFC 4648 base32 (alphabet A-Z, 2-7) without padding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace mq {

// Upper-case symbols, no padding.
std::string base32_encode(std::span<const uint8_t> bytes);
// Strict: upper-case symbols only, no "=", zero trailing bits, and only the
// lengths an encoder produces. Faults name the position.
Result<std::vector<uint8_t>> base32_decode(std::string_view text);

}  // namespace mq
