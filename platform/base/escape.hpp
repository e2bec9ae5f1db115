#pragma once
// Text from outside (a session's title, a requester's name, a peer's SSH
// banner) as it may be shown on a terminal or written to a log: a control
// character printed raw would be obeyed by the reader's terminal (a line
// feed that forges a row or a log line, an OSC that retitles the window).
#include <string>
#include <string_view>

namespace mq {

// `text` with every C0 control, DEL and C1 control written out visibly:
// "\n", "\r", "\t", "\e", "\x07" ..., "\u009b", and every byte that is not
// part of well-formed UTF-8 as "\x9b"; everything else unchanged.
std::string escape_controls(std::string_view text);

}  // namespace mq
