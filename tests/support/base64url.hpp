#pragma once
// base64url without padding, as browsers write WebAuthn challenges; the
// suites encode with it what the code under test decodes.
#include <cstdint>
#include <span>
#include <string>

namespace mq::testing {

inline std::string base64url(std::span<const uint8_t> in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace mq::testing
