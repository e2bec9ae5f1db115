#pragma once
// Text from a session (its title, its command, a requester's name) as it
// may be shown on a terminal: the record keeps what was given, but a
// control character printed raw would be obeyed by the user's terminal (a
// line feed that forges a row of `ls`, an OSC that retitles the window).
#include <string>
#include <string_view>

namespace mq::daemon {

// `text` with every C0 control, DEL and C1 control written out visibly:
// "\n", "\r", "\t", "\e", "\x07" ..., "\u009b", and every byte that is not
// part of well-formed UTF-8 as "\x9b"; everything else unchanged.
std::string escape_controls(std::string_view text);

}  // namespace mq::daemon
