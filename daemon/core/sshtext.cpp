#include "daemon/core/sshtext.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace mq::ssh {

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    auto cp = utf8::decode(s, next);
    if (!cp || !utf8::is_white_space(*cp)) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto cp = utf8::decode(s, i);
    if (!cp) {
      ++i;
      end = i;
      continue;
    }
    if (!utf8::is_white_space(*cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    auto cp = utf8::decode(s, i);
    if (!cp) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*cp));
        else
          out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

}  // namespace mq::ssh
