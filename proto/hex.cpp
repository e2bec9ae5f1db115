#include "proto/hex.hpp"

#include <array>

namespace mq {

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7f) return err("invalid character '{}' at position {}", text[i], i);
      return err("invalid byte 0x{:02x} at position {}", c, i);
    }
  }
  if (text.size() % 2 != 0) return err("odd number of digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  return out;
}

namespace {

// Code points with the Unicode White_Space property, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (auto ws : kWhiteSpace)
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        again = true;
        break;
      }
  }
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (auto ws : kWhiteSpace)
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        again = true;
        break;
      }
  }
  return text;
}

}  // namespace mq
