#include "platform/base/escape.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace mq {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A well-formed sequence passes whole, but for the C1 controls; a
      // stray byte is written out, since a terminal that does not decode
      // UTF-8 takes 0x9B for a CSI.
      std::size_t next = i;
      auto cp = utf8::decode(text, next);
      if (!cp) {
        out += fmt::format("\\x{:02x}", c);
        continue;
      }
      if (*cp <= 0x9F)
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(*cp));
      else
        out.append(text.substr(i, next - i));
      i = next - 1;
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
