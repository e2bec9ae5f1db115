/*
 * Converts between bytes and unpadded base32 text by shifting bits through one accumulator, eight
 * in and five out when encoding, the reverse when decoding. The decoder also checks the leftover
 * bits and the length, so two different texts never decode to the same bytes.
 */
#include "proto/base32.hpp"

namespace mq {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string base32_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Pads the last one to four bits with zeros on the right: 0xFF gives 31 ('7'), then 111 becomes
  // 11100, 28 ('4').
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<uint8_t>> base32_decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = symbol_value(text[i]);
    if (v < 0) return err("invalid symbol at position {}", i);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    // Drops the bits already output, so that after the loop acc holds just the leftover ones.
    acc &= (1u << bits) - 1;
  }
  // A final group of 1, 3 or 6 symbols carries no whole byte.
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return err("invalid length at position {}", text.size());
  if (bits > 0 && acc != 0) return err("non-zero trailing bits at position {}", text.size() - 1);
  return out;
}

}  // namespace mq
