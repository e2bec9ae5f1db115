#include "daemon/core/sshtext.hpp"

#include "platform/base/escape.hpp"
#include "proto/hex.hpp"

namespace mq::ssh {

std::string_view trim_unicode(std::string_view s) { return trim_white_space(s); }

std::string quoted(std::string_view s) {
  // Quotes and backslashes first, so that a reader can tell the escapes
  // of the controls that follow from the text's own.
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return "\"" + escape_controls(text) + "\"";
}

}  // namespace mq::ssh
