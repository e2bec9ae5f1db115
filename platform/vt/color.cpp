#include "platform/vt/color.hpp"

#include <array>
#include <cstdint>

namespace mq::vt {

namespace {

// X11 ignores the case of a specification.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_lowered(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != prefix[i]) return false;
  return true;
}

// Hexadecimal digits, at most four of them.
std::optional<uint16_t> hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  uint16_t v = 0;
  for (char c : digits) {
    c = lower(c);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = static_cast<uint16_t>(v << 4 | d);
  }
  return v;
}

using Channels = std::array<uint16_t, 3>;

Rgb high_bytes(const Channels& c) {
  return Rgb{static_cast<uint8_t>(c[0] >> 8), static_cast<uint8_t>(c[1] >> 8), static_cast<uint8_t>(c[2] >> 8)};
}

// "#rgb", "#rrggbb", "#rrrgggbbb", "#rrrrggggbbbb": the digits are the high
// bits of each channel ("#f" is f000), the old X11 meaning.
std::optional<Channels> parse_hash(std::string_view digits) {
  if (digits.empty() || digits.size() % 3 != 0 || digits.size() > 12) return std::nullopt;
  const size_t n = digits.size() / 3;
  Channels c{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = hex_value(digits.substr(i * n, n));
    if (!v) return std::nullopt;
    c[i] = static_cast<uint16_t>(*v << (16 - 4 * n));
  }
  return c;
}

// "rgb:r/g/b" with one to four digits a channel, each scaled to the full
// 16 bits ("rgb:f/..." is ffff).
std::optional<Channels> parse_rgb(std::string_view body) {
  Channels c{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t slash = body.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
    const std::string_view digits = body.substr(0, slash);
    auto v = hex_value(digits);
    if (!v) return std::nullopt;
    const uint32_t max = (1u << (4 * digits.size())) - 1;
    c[i] = static_cast<uint16_t>(uint32_t{*v} * 0xFFFF / max);
    if (i < 2) body.remove_prefix(slash + 1);
  }
  return c;
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view spec) {
  std::optional<Channels> c;
  if (spec.starts_with('#')) {
    c = parse_hash(spec.substr(1));
  } else if (starts_with_lowered(spec, "rgb:")) {
    c = parse_rgb(spec.substr(4));
  }
  if (!c) return std::nullopt;
  return high_bytes(*c);
}

}  // namespace mq::vt
