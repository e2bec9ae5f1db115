/*
 * Decodes lower-case hexadecimal text and trims Unicode white space. The decoder refuses white
 * space, so text read from a file with a final newline has to be trimmed first.
 */
#include "proto/hex.hpp"

#include "platform/base/utf8.hpp"

namespace mq {

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Checking every character first lets a bad one be reported ahead of an odd length, and the
  // conversion below can use digit without testing for -1.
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

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    auto cp = utf8::decode(text, next);
    if (!cp || !utf8::is_white_space(*cp)) break;
    begin = next;
  }
  // Decoded from the front, so that a stray byte ends a run of white space
  // as it would for a reader, and stays.
  size_t end = begin;
  // decode moves i past the character it reads, and end follows the last one that is not white
  // space: for "a b " it becomes 1, then 3, and the final space leaves it there.
  for (size_t i = begin; i < text.size();) {
    auto cp = utf8::decode(text, i);
    if (!cp) {
      end = ++i;
      continue;
    }
    if (!utf8::is_white_space(*cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace mq
