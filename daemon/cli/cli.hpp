#pragma once
// The executable's command line and process entry. One executable is both
// the daemon (`start`) and the client of every other subcommand.

#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/cli/cli_commands.hpp"
#include "daemon/core/command.hpp"
#include "daemon/core/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"
#include "proto/branding.hpp"
#include "proto/identity.hpp"
#include "proto/links.hpp"

namespace CLI {
class App;
}

namespace mq {

struct Cli {
  std::optional<std::filesystem::path> home;
  Command command;
};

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


// The process's log filter from the filter variable's text (`env`, null when
// unset): its items, or "error" when none parses, and "marrowquilld=info" in
// place of any item for exactly that target. Items that do not parse are
// added to `rejected`.
std::vector<log::Directive> log_filter_from_env(const char* env, std::vector<std::string>& rejected);

// What `start` runs: the daemon, which the client's code does not link; the
// executable that holds both passes it in.
using DaemonStart = std::function<Status(StateLocation location, cmd::Start options, const Branding& branding)>;

// The shared entry of the executable; gives the process's exit status.
int run_cli(const Branding& branding, int argc, char** argv, const DaemonStart& start_daemon);


}  // namespace mq
