#include "platform/base/escape.hpp"

#include <fmt/format.h>

namespace mq {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F in UTF-8: 0xC2 followed by 0x80 to 0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04x}", next);
        ++i;
        continue;
      }
    }
    if (c >= 0x80) {
      // A well-formed sequence passes whole; a stray byte is written out,
      // since a terminal that does not decode UTF-8 takes 0x9B for a CSI.
      std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      bool whole = len > 0 && i + len <= text.size();
      for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (!whole) {
        out += fmt::format("\\x{:02x}", c);
        continue;
      }
      out.append(text.substr(i, len));
      i += len - 1;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += char(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x1B: out += "\\e"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace mq
