#pragma once
// Text helpers shared by the certificate authority, the ssh configuration
// and control mode: trimming white space and the quoting of a text in
// error messages.

#include <optional>
#include <string>
#include <string_view>

namespace mq::ssh {

// `s` without Unicode white space at either end; invalid UTF-8 is left in
// place for the caller to refuse.
std::string_view trim_unicode(std::string_view s);

// The text in double quotes with quotes and backslashes escaped and its
// control characters as escape_controls writes them, so that an error
// message stays on one line.
std::string quoted(std::string_view s);

}  // namespace mq::ssh
