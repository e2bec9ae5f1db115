#pragma once
// Comparing what two tmux panes show, styles included.
#include <cstdint>
#include <string>

#include "platform/vt/format.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::testing {

// tmux's styled rows as an emulator shows them, then the cursor line:
// colours resolved (a painted palette colour comes back as RGB) and the
// blanks at a row's end that show nothing dropped, so that cells tmux
// merely keeps apart (written blanks, cleared ones) compare equal.
inline std::string as_seen(const std::string& capture, int cols) {
  std::string rows = capture;
  while (!rows.empty() && rows.back() == '\n') rows.pop_back();
  const size_t last = rows.rfind('\n');
  const std::string cursor = last == std::string::npos ? rows : rows.substr(last + 1);
  rows.resize(last == std::string::npos ? 0 : last);
  std::string rebuilt;
  int lines = 1;
  for (char c : rows) {
    rebuilt += c == '\n' ? std::string("\x1b[0m\r\n") : std::string(1, c);
    lines += c == '\n';
  }
  mq::vt::Terminal t(static_cast<uint16_t>(cols), static_cast<uint16_t>(lines));
  t.feed(rebuilt);
  mq::vt::FormatOptions o;
  o.format = mq::vt::Format::kHtml;
  std::string out;
  mq::vt::format_terminal(t, o, out);
  return out + "\ncursor " + cursor;
}

}  // namespace mq::testing
