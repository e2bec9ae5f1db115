#pragma once
// The tmux commands a control-mode client may send, carried out against the
// daemon's sessions: lists and formats, typing into panes, new windows,
// captures, options and refresh-client. Every failure is a one-line error
// text that leaves the client running.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/cc/client.hpp"

namespace mq::daemon::cc {

inline constexpr std::chrono::seconds kPaneStateLimit{5};
inline constexpr std::chrono::seconds kCaptureLimit{10};
// The most bytes one send-keys may produce with its repeat count.
inline constexpr std::size_t kSendKeysMaxBytes = 16 * 1024 * 1024;
// A user option is a client's note to itself (iTerm2 keeps a window's
// settings in a few hundred bytes): 64 KiB for its name and value is far
// more than that and small beside the daemon. A table of them outlives
// the clients that set it, so all of its options together stay within
// 1 MiB.
inline constexpr std::size_t kOptionLimit = 65'536;
// A session name is a label a client shows in its titles, and every format
// that names the session repeats it: 1 KiB holds any title and keeps a
// name from multiplying the answers of a client that asks for it.
inline constexpr std::size_t kSessionNameLimit = 1024;
inline constexpr std::size_t kOptionTableLimit = 1'048'576;

// The reply of one command: output lines joined by line feeds, or an error.
struct CommandResult {
  std::string text;
  bool failed = false;

  static CommandResult output(std::string text = {}) { return {std::move(text), false}; }
  static CommandResult error(std::string text) { return {std::move(text), true}; }
  bool operator==(const CommandResult&) const = default;
};

// Whether `name` is a command of the table, which tmux checks for every
// command of a line before it runs the first.
bool known_command(std::string_view name);
std::string unknown_command_error(std::string_view name);

// Runs one command of at least one word; the first word is its name.
boost::asio::awaitable<CommandResult> run_command(CcClient& client, std::vector<std::string> words);

// The pane's terminal state, when the window is the client's and its
// session answers within 5 s.
boost::asio::awaitable<std::optional<PaneState>> query_pane(CcClient& client, uint64_t window);

CommandResult set_option(CcClient& client, const std::vector<std::string>& words);
CommandResult show_options(CcClient& client, const std::vector<std::string>& words);
boost::asio::awaitable<CommandResult> refresh_client(CcClient& client, const std::vector<std::string>& words);

// The valid 16-bit numbers between the separators "x" and ",".
std::vector<uint16_t> parse_size_list(std::string_view text);
// Drops every CSI sequence (ESC "[" up to and including the first letter).
std::string strip_escape_sequences(std::string_view text);

}  // namespace mq::daemon::cc
