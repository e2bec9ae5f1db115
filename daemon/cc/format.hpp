#pragma once
// tmux formats as a control-mode client uses them (list-windows -F,
// display-message -p, ...): "##", "#{name}" with nested braces, "#{?c,a,b}",
// "#{T:option}" and "#{E:option}"; plus the fixed table of tmux option values
// the daemon reports. Every session is one window holding one pane, so most
// window and pane variables come from the same session record. Unknown names
// expand to nothing. A format fails only when it nests references past
// kFormatDepthLimit (each level takes a stack frame) or expands past its
// output limit.
//
// The client state stays with its owner: the caller describes what formats
// read of it in a `FormatClient` for each expansion.
//   - current_window: the client's current window, if any;
//   - session_name:   the client's session name;
//   - window_count:   how many windows the client has;
//   - window_info:    the SessionInfo copy the client keeps for a window id,
//                     or null when the client has no such window.
// The references in it must outlive the expansion, nothing more.
//
//   FormatClient client{client.current_window, client.session_name, client.windows.size(),
//                       [&](uint64_t id) -> const SessionInfo* { ... }};
//   Result<std::string> line = expand_format(fmt, FormatContext{window, client, pane_state});

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cc/parse.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/base/error.hpp"
#include "proto/records.hpp"

namespace mq::daemon::cc {

// What formats read of one control-mode client.
struct FormatClient {
  std::optional<uint64_t> current_window;
  std::string_view session_name;
  size_t window_count = 0;
  std::function<const SessionInfo*(uint64_t window)> window_info;
  // tmux's list of the client's flags ("attached,...,UTF-8").
  std::string_view client_flags = {};
};

// One expansion's input: the window the format is about (absent for
// session-level formats), the client, and the pane's terminal state when the
// caller queried it because needs_pane_state said so.
struct FormatContext {
  std::optional<uint64_t> window;
  const FormatClient& client;
  std::optional<PaneState> pane_state;
};

// How deep references may nest, and the error past it.
inline constexpr int kFormatDepthLimit = 100;
inline constexpr std::string_view kFormatTooDeep = "format nested too deeply";

// The most one command's formats may expand to: as long as the longest
// input line, so a line that fits comes back whole, while a short format
// cannot multiply a long value into a reply without bound.
inline constexpr size_t kFormatOutputLimit = kInputLineLimit;
std::string format_too_long_error(size_t limit);

// Expands in time linear in the format's length, failing with
// format_too_long_error, of kind TooLarge, once the text grows past `limit`
// bytes.
Result<std::string> expand_format(std::string_view format, const FormatContext& context,
                                  size_t limit = kFormatOutputLimit);

// The reported value of a tmux option; nothing for a name not in the table.
std::optional<std::string> option_value(std::string_view name);

// True when the format reads the pane's terminal state (cursor, modes,
// scroll region, tabs, history), which costs a round trip to the session.
bool needs_pane_state(std::string_view format);

// "1" or "0" from the lowest bit.
std::string digit_string(bool value);

}  // namespace mq::daemon::cc
