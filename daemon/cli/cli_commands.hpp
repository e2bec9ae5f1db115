#pragma once
// Helpers of the client subcommands, exposed for their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/command.hpp"
#include "platform/base/error.hpp"
#include "proto/identity.hpp"

namespace mq {

// Every subcommand other than `start`.
boost::asio::awaitable<Status> run_client_command(StateLocation location, Command command);
// The threads `command`'s runtime needs: one for the `cc` relay, whose
// blocking reads and writes stay on its input thread and its single worker,
// and one for an attached terminal, whose pump serves everything in turn.
unsigned client_runtime_threads(const Command& command);

// "10m", "2h", "90s", "1d" or bare seconds, as a number of seconds.
Result<uint64_t> parse_ttl(std::string_view text);
// `parse_ttl` of a ticket's lifetime, refused outside the lifetimes a
// ticket may have.
Result<uint64_t> parse_ticket_ttl(std::string_view text);
std::string percent_encode(std::string_view text);
// "&ai={}" with the value percent-encoded; empty for no value.
std::string ai_proxy_param(const std::optional<std::string>& value);
std::string trim_trailing_hashes(std::string text);
std::string default_web_base_url(const std::optional<std::string>& url);
// One row of `ls`: the first four columns padded to 4, 8, 7 and 10.
std::string format_session_line(const std::string& id, const std::string& state, const std::string& size,
                                 const std::string& ctrl, const std::string& title, const std::string& command);

// `run --bash`: a login shell.
std::vector<std::string> login_shell_command();
// How a child ended, as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string format_wait_status(int status);
// The last `count` lines of a log, without line ends, joined by "\n".
std::string last_log_lines(std::string_view text, std::size_t count);

// `enroll`'s label for a key: `--id`, else the first word of the key's
// comment, else the client label followed by "-key".
std::string enroll_label(const std::string& key_line, const std::optional<std::string>& id);
// What `enroll` prints around the daemon's scp command.
std::string scp_enrol_instructions(const std::string& ttl_text, bool read_only, const std::string& command,
                                   const std::string& label);

boost::asio::awaitable<Status> enroll_command(const StateLocation& location, const cmd::Enroll& c);
boost::asio::awaitable<Status> rotate_key_command(const StateLocation& location, bool yes);
boost::asio::awaitable<Status> ssh_proxy_command(std::string endpoint_id);
// `enroll`, `rotate-key` and `ssh-proxy`.
bool is_ssh_command(const Command& command);
boost::asio::awaitable<Status> ssh_client_command(StateLocation location, Command command);

}  // namespace mq
