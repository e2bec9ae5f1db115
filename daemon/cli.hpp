#pragma once
// The executable's command line and process entry. One executable is both
// the daemon (`start`) and the client of every other subcommand.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "proto/branding.hpp"
#include "proto/branding.hpp"

#include "proto/identity.hpp"

namespace CLI {
class App;
}

namespace mq {

namespace daemon {
struct HandoffState;
}

namespace cmd {
struct Start {
  std::optional<std::string> relay_url;
  std::optional<std::string> serve_web;
  std::optional<std::filesystem::path> web_dir;
  bool operator==(const Start&) const = default;
};
struct Ticket {
  bool read_only = false;
  std::string ttl;
  std::optional<std::string> url;
  std::optional<std::string> ai_proxy;
  bool operator==(const Ticket&) const = default;
};
struct Ls {
  bool operator==(const Ls&) const = default;
};
struct New {
  uint16_t cols = 120;
  uint16_t rows = 36;
  std::optional<std::string> cwd;
  std::vector<std::string> command;
  bool operator==(const New&) const = default;
};
struct ApprovalList {
  bool operator==(const ApprovalList&) const = default;
};
struct Approve {
  uint64_t id = 0;
  bool operator==(const Approve&) const = default;
};
struct Deny {
  uint64_t id = 0;
  bool operator==(const Deny&) const = default;
};
struct Attach {
  uint64_t id = 0;
  bool operator==(const Attach&) const = default;
};
struct Run {
  std::optional<std::string> cwd;
  bool bash = false;
  std::vector<std::string> command;
  bool operator==(const Run&) const = default;
};
struct Kill {
  uint64_t id = 0;
  bool operator==(const Kill&) const = default;
};
struct Rename {
  uint64_t id = 0;
  std::string title;
  bool operator==(const Rename&) const = default;
};
struct Cc {
  std::optional<std::string> name;
  bool all = false;
  std::optional<std::filesystem::path> config;
  std::vector<std::string> hosts;
  bool operator==(const Cc&) const = default;
};
struct Enroll {
  std::optional<std::string> pubkey;
  std::optional<std::string> id;
  bool read_only = false;
  uint32_t ttl_days = 365;
  std::string relay;
  std::string ttl;
  bool json = false;
  bool operator==(const Enroll&) const = default;
};
struct RotateKey {
  bool yes = false;
  bool operator==(const RotateKey&) const = default;
};
struct SshProxy {
  std::string endpoint_id;
  bool operator==(const SshProxy&) const = default;
};
struct Upgrade {
  std::optional<std::filesystem::path> exe;
  bool operator==(const Upgrade&) const = default;
};
}  // namespace cmd

// One variant per subcommand, in the order the help lists them.
using Command = std::variant<cmd::Start, cmd::Ticket, cmd::Ls, cmd::New, cmd::ApprovalList, cmd::Approve,
                             cmd::Deny, cmd::Attach, cmd::Run, cmd::Kill, cmd::Rename, cmd::Cc, cmd::Enroll,
                             cmd::RotateKey, cmd::SshProxy, cmd::Upgrade>;

// The subcommand's name as typed on the command line ("rotate-key").
std::string_view command_name(const Command& command);

struct Cli {
  std::optional<std::filesystem::path> home;
  Command command;
};

// The relay `enroll` writes into ProxyJump stanzas when none is given: the
// host of the build's default relay, on the relay's SSH port.
std::string default_enroll_relay();

// The definition: help text, version, the global --home and the subcommands.
std::unique_ptr<CLI::App> cli_build_command();
// Adds the sixteen subcommands to `app`, in the order of `Command`.
void cli_add_subcommands(CLI::App& app);
// Reads a parsed definition into a `Cli`; `trailing` is the trailing command
// of `new` and `run`, which is split off before the parser sees it.
Result<Cli> cli_from_matches(const CLI::App& app, std::vector<std::string> trailing);
// Reads the chosen subcommand's values into its `Command` variant.
Result<Command> subcommand_from_matches(const CLI::App& app, std::vector<std::string> trailing);

// What parsing decided: either a `Cli` to run, or an exit status after the
// parser printed help, the version or a usage error.
struct ParseOutcome {
  std::optional<Cli> cli;  // absent: exit with `exit_status`
  int exit_status = 0;
};
// Parses `args` (without the program name) against `app`, printing help and
// version on `out` and usage errors on `err`. A reading failure after a good
// parse comes back as an error.
Result<ParseOutcome> parse_command_line(CLI::App& app, const std::vector<std::string>& args, std::FILE* out,
                                        std::FILE* err);

// The record `run_daemon` is started with.
struct DaemonArgs {
  StateLocation location;
  cmd::Start options;
  // Where viewers' pipes may go: the product's one destination.
  std::string pipe_host{kRelayDestinationHost};
  uint16_t pipe_port = kRelayDestinationPort;
  // What an old daemon handed over, when this one continues it.
  std::shared_ptr<daemon::HandoffState> handoff;
};

// The daemon: runs until an orderly shutdown or a start-up failure.
boost::asio::awaitable<Status> run_daemon(DaemonArgs args);
// Every subcommand other than `start`.
boost::asio::awaitable<Status> run_client_command(StateLocation location, Command command);
// The threads `command`'s runtime needs: one for the `cc` relay, whose
// blocking reads and writes stay on its input thread and its single worker,
// and one for an attached terminal, whose pump serves everything in turn.
unsigned client_runtime_threads(const Command& command);

// A client command's runtime: `task` runs to completion on up to `max_threads`
// threads named `kRuntimeThreadName`, which have ended when this returns,
// unless work still blocks one of them `kRuntimeEndLimit` after the task is
// done. One thread serves a command whose blocking work all runs on threads
// of its own: a second would only be woken at every event to wait for the
// next one. `kSameWorker`: what a worker hands on (a coroutine it wakes, a
// completed write, the reactor's next turn) stays on that worker, and the
// others take only what threads outside the runtime post.
inline constexpr const char* kRuntimeThreadName = "client-runtime";
inline constexpr unsigned kRuntimeThreads = 2;
inline constexpr std::chrono::seconds kRuntimeEndLimit{2};
enum class HandOn { kAnyWorker, kSameWorker };
Status block_on(boost::asio::awaitable<Status> task, unsigned max_threads = kRuntimeThreads,
                HandOn hand_on = HandOn::kAnyWorker);

// Runs `run_daemon` on a multi-threaded runtime of its own to completion.
Status run_daemon_blocking(DaemonArgs args);

// A plain connect to a control socket, closed at once without a byte
// written: 0 when a daemon accepts, else the error number.
int probe_control_socket(const std::filesystem::path& path);

// The process's log filter from the filter variable's text (`env`, null when
// unset): its items, or "error" when none parses, and "marrowquilld=info" in
// place of any item for exactly that target. Items that do not parse are
// added to `rejected`.
std::vector<log::Directive> log_filter_from_env(const char* env, std::vector<std::string>& rejected);

// The shared entry of the executable; gives the process's exit status.
int run_cli(const Branding& branding, int argc, char** argv);

}  // namespace mq
