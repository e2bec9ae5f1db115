/*
 * Turns a process's arguments into one typed command and runs it. The subcommands are declared on
 * a CLI11 parser, while the words of a command given to `new` or `run` are cut off beforehand,
 * because the parser would take their options for its own. After parsing, reading helpers look the
 * values up by name and build a `Cli`, so a name or number type used in a definition must match
 * the one used where it is read. Help, version and usage errors end before the state directory is
 * worked out. The exit status is 0 on success, 2 for a usage error and 1 for other failures
 * reported here.
 */
#include "daemon/cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include <CLI/CLI.hpp>

#include "daemon/build_info.hpp"
#include "daemon/core/heap.hpp"
#include "platform/base/utf8.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/base/log.hpp"
#include "platform/base/product.hpp"

namespace mq {
namespace {

namespace fs = std::filesystem;

// Shown for `--home` under either product name, which is why it gives both sets of defaults.
constexpr const char* kHomeHelp =
    "State directory (keys, socket). Default: $MARROWQUILL_HOME or ~/.marrowquill ($WENDLARK_HOME or "
    "~/.wendlark for wendlark). Inside a sandboxed session the commands talk to the session's daemon unless "
    "this is given";
constexpr const char* kSandboxHelp =
    "Terminal sessions in sandboxes, shared with a browser. With no subcommand: run an agent (or a shell) in "
    "a sandbox with this directory as /workspace; flags: `wendlark --bash --help` shows them.";

// ---- value checks -------------------------------------------------------

// Decimal digits only: no sign, no base prefix, no spaces.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up here: "65536" as a uint16_t sets an error code and gives nothing, while
  // "00080" is accepted as 80.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks a value while the parser runs, so a bad number ends as a usage error. A CLI11 validator
// answers with an empty string to accept and with the message to refuse. The description is left
// empty so that the help text shows nothing extra beside the value's name.
template <typename T>
CLI::Validator decimal_check() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // Tests whether a number was parsed, not its value, so 0 passes.
        if (parse_decimal<T>(s)) return {};
        return fmt::format("{} is not a number from 0 to {}", s, std::numeric_limits<T>::max());
      },
      "", "decimal");
}

// Refuses bytes that are not UTF-8 at the parser, before the value reaches a command as text.
CLI::Validator text_check() {
  return CLI::Validator(
      [](std::string& s) -> std::string { return utf8::valid(s) ? std::string{} : "invalid UTF-8"; }, "", "utf8");
}

// ---- definition helpers -------------------------------------------------

CLI::Option* text_option(CLI::App& app, const std::string& name, const std::string& value_name,
                         const std::string& help) {
  return app.add_option(name, help)->type_name(value_name)->check(text_check());
}

// Unlike `text_option`, sets no UTF-8 check: a file name may hold other bytes, and `opt_path`
// passes them on unchanged.
CLI::Option* path_option(CLI::App& app, const std::string& name, const std::string& value_name,
                         const std::string& help) {
  return app.add_option(name, help)->type_name(value_name);
}

CLI::Option* flag(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_flag(name, help);
}

// Checks the range of T but keeps the value as text; `get_number` converts it later and must be
// called with the same T. A default set with `default_str` does not pass through this check.
template <typename T>
CLI::Option* number(CLI::App& app, const std::string& name, const std::string& help) {
  return app.add_option(name, help)->check(decimal_check<T>());
}

// ---- reading helpers ----------------------------------------------------

Error mismatch(std::string_view name, std::string_view why) {
  // For a definition and a reader that disagree, by name or by number type. That is a mistake in
  // this code rather than in the user's input, so it comes back as an ordinary error and ends with
  // status 1, not 2.
  return err("Mismatch between definition and access of `{}`. {}", name, why);
}

// CLI11 throws for an unknown name; this turns the exception into an error value, so the readers
// below can pass it up with MQ_TRY. The option still belongs to `app`.
Result<const CLI::Option*> find_option(const CLI::App& app, const std::string& name) {
  try {
    return app.get_option(name);
  } catch (const CLI::OptionNotFound&) {
    return mismatch(name, "no argument of that name is defined");
  }
}

// Gives the first value from the command line, else the default, else nothing. `default_str` in
// CLI11 sets only the text shown in the help and stores no result, so the default has to be
// fetched here: `ticket` without `--ttl` has a count of 0 and yields "10m". An empty default
// counts as none.
Result<std::optional<std::string>> opt_text(const CLI::App& app, const std::string& name) {
  auto opt = MQ_TRY(find_option(app, name));
  if (opt->count() == 0) {
    if (opt->get_default_str().empty()) return std::optional<std::string>{};
    return std::optional<std::string>{opt->get_default_str()};
  }
  return std::optional<std::string>{opt->results().front()};
}

// An option with a non-empty default satisfies this without being given; the error is left for one
// that has neither a value nor a default.
Result<std::string> req_text(const CLI::App& app, const std::string& name) {
  auto v = MQ_TRY(opt_text(app, name));
  if (!v) return err("the following required argument was not provided: {}", name);
  return std::move(*v);
}

Result<std::optional<fs::path>> opt_path(const CLI::App& app, const std::string& name) {
  auto v = MQ_TRY(opt_text(app, name));
  if (!v) return std::optional<fs::path>{};
  return std::optional<fs::path>{fs::path(*v)};
}

// Tells whether the flag was given at all.
Result<bool> get_flag(const CLI::App& app, const std::string& name) {
  auto opt = MQ_TRY(find_option(app, name));
  return opt->count() > 0;
}

// Parses the text a second time, since the validator only judged it. With the same T as in
// `number` a given value cannot fail here; a definition with uint64_t read as uint16_t would let
// 70000 through the parser and end in the mismatch below.
template <typename T>
Result<T> get_number(const CLI::App& app, const std::string& name) {
  auto text = MQ_TRY(req_text(app, name));
  auto v = parse_decimal<T>(text);
  if (!v) return mismatch(name, fmt::format("{} is not a number of this type", text));
  return *v;
}

// Returns the values in the order given; an option that was not used yields an empty list, not an
// error.
Result<std::vector<std::string>> get_list(const CLI::App& app, const std::string& name) {
  auto opt = MQ_TRY(find_option(app, name));
  return opt->results();
}

// ---- splitting off the trailing command ---------------------------------

// Options of `new` and `run` that take a value in the next argument.
bool takes_value(std::string_view arg) { return arg == "--cwd" || arg == "--home"; }

// Joined again, `args` and `trailing` are the original arguments in order, less a "--" that did
// nothing but introduce the command. The cut falls after the subcommand name, so `subcommand`
// stays a valid index into the shortened `args`.
struct Split {
  std::vector<std::string> args;      // what the parser sees
  std::vector<std::string> trailing;  // the trailing command of `new` and `run`
  std::optional<size_t> subcommand;   // index of the subcommand name in `args`
};

// The trailing command takes every argument from its first value on, even
// those that look like options, which the parser cannot express: it is cut
// off here. `new` first fills its two sizes.
Split split_arguments(std::vector<std::string> args) {
  Split out;
  size_t i = 0;
  while (i < args.size()) {
    const auto& a = args[i];
    // A "--" before any name ends the search with no subcommand found; the parser then deals with
    // the arguments as they are.
    if (a == "--") break;
    // The value must be stepped over with its option: in `--home run ls` the subcommand is `ls`,
    // not `run`. The form `--home=DIR` is a single argument and falls to the next test.
    if (a == "--home") {
      i += 2;
      continue;
    }
    // A lone "-" is a value, not an option, hence the length test.
    if (a.size() > 1 && a[0] == '-') {
      ++i;
      continue;
    }
    out.subcommand = i;
    break;
  }
  if (out.subcommand && (args[i] == "new" || args[i] == "run")) {
    // Example: `new 80 24 vim -u x` uses up 80 and 24 as sizes and stops at `vim`, which leaves
    // `new 80 24` for the parser and `vim -u x` as the command. The sizes cannot be left out
    // before a command: in `new vim`, `vim` stands for COLS and fails the number check.
    size_t sizes = args[i] == "new" ? 2 : 0;
    bool positional_only = false;
    size_t j = i + 1;
    while (j < args.size()) {
      const auto& a = args[j];
      // Only the first "--" is a marker. After it, words that look like options count as values,
      // so `run -- -x` runs `-x`.
      if (!positional_only && a == "--") {
        positional_only = true;
        ++j;
        continue;
      }
      if (!positional_only && takes_value(a)) {
        j += 2;
        continue;
      }
      // Options before the command stay with the parser, unknown ones included, so that it can
      // refuse them. In `run --help ls` the help is that of `run`; in `run ls --help` the flag
      // belongs to `ls`.
      if (!positional_only && a.size() > 1 && a[0] == '-') {
        ++j;
        continue;
      }
      if (sizes > 0) {
        --sizes;
        ++j;
        continue;
      }
      break;
    }
    // An option at the very end with its value missing leaves `j` one past the size. Nothing is
    // cut then, and the parser reports the missing value.
    if (j < args.size()) {
      // The tail is copied out before `resize` drops it.
      out.trailing.assign(args.begin() + j, args.end());
      args.resize(j);
      // A "--" that only introduced the command has nothing left to mark.
      if (positional_only && args.back() == "--") args.pop_back();
    }
  }
  out.args = std::move(args);
  return out;
}

// Names the program as the parser does, so the hint follows the product name that `run_cli` sets.
void print_usage_error(const CLI::App& app, std::FILE* err, std::string_view message) {
  fmt::print(err, "error: {}\n\nFor more information, try '{} --help'.\n", message, app.get_name());
}

}  // namespace

// ---- the command line ---------------------------------------------------

void cli_add_subcommands(CLI::App& app) {
  auto* start = app.add_subcommand("start", "Run the daemon in the foreground");
  text_option(*start, "--relay-url", "RELAY_URL",
              "Use this one relay URL instead of the peer-to-peer transport's default relays");
  text_option(*start, "--serve-web", "SERVE_WEB", "Also serve the web client on this address (e.g. 127.0.0.1:7788)");
  path_option(*start, "--web-dir", "WEB_DIR", "Directory with the built web client (index.html, assets/)");

  auto* ticket = app.add_subcommand("ticket", "Print a short-lived ticket a browser exchanges for a stored credential");
  flag(*ticket, "--read-only", "Issue a read-only ticket");
  // The default is both shown in the help and returned by `req_text` when the option is absent.
  text_option(*ticket, "--ttl", "TTL", "How long the ticket stays valid (e.g. 10m, 2h, 90s)")->default_str("10m");
  text_option(*ticket, "--url", "URL",
              "Print a full URL for a web client hosted at this base (e.g. https://example.com/app/)");
  text_option(*ticket, "--ai-proxy", "AI_PROXY",
              "AI proxy URL to hand the browser in the link (the relay's `--http` address plus `/ai`); for a page "
              "tunnelled to another machine that cannot guess it. Stored per browser");

  app.add_subcommand("ls", "List sessions");

  auto* create = app.add_subcommand("new", "Create a session running COMMAND (default: $SHELL)");
  // Positionals are filled in the order they are defined, so COLS has to come before ROWS. Plain
  // `new` gives 120 by 36 through the defaults.
  number<uint16_t>(*create, "COLS", "")->default_str("120");
  number<uint16_t>(*create, "ROWS", "")->default_str("36");
  text_option(*create, "--cwd", "CWD", "");
  // Declared for the help text. `split_arguments` has already removed the command's words, and
  // `subcommand_from_matches` takes them from `trailing`, not from this option.
  create->add_option("COMMAND", "")->expected(0, -1);

  app.add_subcommand("approvals", "Pending approval requests");
  number<uint64_t>(*app.add_subcommand("approve", "Allow a pending request"), "ID", "")->required();
  number<uint64_t>(*app.add_subcommand("deny", "Refuse a pending request"), "ID", "")->required();
  number<uint64_t>(*app.add_subcommand(
                       "attach",
                       "Attach this terminal to a session (passthrough; Ctrl-] detaches, the session keeps running)"),
                   "ID", "")
      ->required();

  auto* run = app.add_subcommand("run",
                                 "Start a session in the current directory and attach this terminal to it (a shell, "
                                 "or `-- cmd…`). Starts the daemon if none runs");
  text_option(*run, "--cwd", "CWD", "Directory to use instead of the current one");
  flag(*run, "--bash", "A login shell instead of the agent CLI");
  run->add_option("COMMAND", "")->expected(0, -1);

  number<uint64_t>(*app.add_subcommand("kill", "Kill a session"), "ID", "")->required();

  auto* rename = app.add_subcommand("rename", "Rename a session");
  number<uint64_t>(*rename, "ID", "")->required();
  rename->add_option("TITLE", "")->check(text_check())->required();

  auto* cc = app.add_subcommand("cc",
                                "Speak tmux control mode (`tmux -CC` compatible) on stdio. Use from iTerm2 as the "
                                "profile command: `ssh -t host marrowquill cc` (a terminal on the far side, or iTerm2's first "
                                "^C ends it)");
  text_option(*cc, "--name", "NAME", "Label shown as the controller (default: user@host (cc))");
  flag(*cc, "--all",
       "Merge every machine enrolled in ~/.ssh/marrowquill/config into one control-mode session (runs on the "
       "client; needs the certificates)");
  path_option(*cc, "-F,--config", "CONFIG", "ssh_config to read enrolled machines from (with --all)");
  // Repeatable, with one value each time: `--host a --host b` gives a and b, and a further word
  // after a value is not swallowed. The TakeAll policy is also what exempts it from the once-only
  // check in `parse_command_line`.
  text_option(*cc, "--host", "HOSTS", "Only these machines (labels), with --all")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1)
      ->allow_extra_args(false);

  auto* enroll = app.add_subcommand(
      "enroll",
      "Let an SSH client reach this daemon's control mode. Without a key: prints one `scp` command that fetches a "
      "certificate through the relay (valid 10 minutes). With a public key: signs it here and prints the files to "
      "paste (no relay needed)");
  enroll->add_option("PUBKEY", "Path to an OpenSSH public key file, or the key line itself")->check(text_check());
  text_option(*enroll, "--id", "ID", "Label for the certificate (shown as the controller), e.g. you@laptop");
  flag(*enroll, "--read-only", "Issue a read-only certificate");
  // Defined as uint32_t, and read with that type in `subcommand_from_matches`.
  number<uint32_t>(*enroll, "--ttl-days", "Validity in days")->type_name("TTL_DAYS")->default_str("365");
  text_option(*enroll, "--relay", "RELAY",
              "Relay ([user@]host[:port]) for ProxyJump; `none` makes the stanza dial over the peer-to-peer "
              "transport with `marrowquill ssh-proxy` instead")
      ->default_str(default_enroll_relay());
  text_option(*enroll, "--ttl", "TTL", "With the scp flow: how long the printed command stays valid")
      ->default_str("10m");
  flag(*enroll, "--json", "Print JSON instead of text");

  auto* rotate = app.add_subcommand(
      "rotate-key",
      "Replace this machine's identity key. Every certificate, browser credential, ticket and saved link for it "
      "stops working; the endpoint id changes. Restart the daemon afterwards and re-enroll clients");
  flag(*rotate, "--yes", "Skip the confirmation prompt");

  auto* proxy = app.add_subcommand(
      "ssh-proxy", "ProxyCommand: dial a daemon's SSH server over the peer-to-peer transport and pipe it to stdio");
  proxy->add_option("ENDPOINT_ID", "")->check(text_check())->required();

  auto* upgrade = app.add_subcommand(
      "upgrade",
      "Replace the running daemon with this executable (or `--exe`), keeping every session: the daemon re-executes "
      "itself in place and the sessions continue in it. Viewers reconnect");
  path_option(*upgrade, "--exe", "EXE", "The executable to upgrade to (default: this one)");
}

std::unique_ptr<CLI::App> cli_build_command() {
  auto app = std::make_unique<CLI::App>(
      "Share terminal sessions with a browser over a peer-to-peer transport.", "marrowquill");
  CLI::App* self = app.get();
  // The text is made when the flag is met, not here, so it carries the name set after building.
  // The raw pointer holds because the lambda is stored inside the App it points to, and passing on
  // the unique_ptr does not move that object.
  app->set_version_flag("-V,--version", [self] {
    return fmt::format("{} {} ({})", self->get_name(), MQ_VERSION, MQ_SOURCE_REVISION);
  });
  app->add_option("--home", kHomeHelp)->type_name("HOME");
  // Exactly one subcommand; without one the parser raises an error that ends as a usage error.
  app->require_subcommand(1);
  cli_add_subcommands(*app);
  // Lets an option the subcommand does not know go up to the main command, so `ls --home DIR`
  // works like `--home DIR ls`. The filter is needed because `get_subcommands` without one lists
  // just those met in a parse, and none has run yet.
  for (auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) sub->fallthrough();
  // Listed last; the parser's own `help` is handled before parsing.
  app->add_subcommand("help", "Print this message or the help of the given subcommand")
      ->add_option("SUBCOMMAND", "");
  return app;
}

// Call it after a successful parse. The fields are filled by position, so the order of the reads
// has to follow the members of each `cmd` type. `trailing` is used by `new` and `run` alone.
Result<Command> subcommand_from_matches(const CLI::App& app, std::vector<std::string> trailing) {
  auto chosen = app.get_subcommands();
  if (chosen.empty()) return err("a subcommand is required but one was not provided");
  const CLI::App& s = *chosen.front();
  const std::string& name = s.get_name();
  if (name == "start")
    return Command{cmd::Start{MQ_TRY(opt_text(s, "--relay-url")), MQ_TRY(opt_text(s, "--serve-web")),
                              MQ_TRY(opt_path(s, "--web-dir"))}};
  if (name == "ticket")
    return Command{cmd::Ticket{MQ_TRY(get_flag(s, "--read-only")), MQ_TRY(req_text(s, "--ttl")),
                               MQ_TRY(opt_text(s, "--url")), MQ_TRY(opt_text(s, "--ai-proxy"))}};
  if (name == "ls") return Command{cmd::Ls{}};
  if (name == "new")
    return Command{cmd::New{MQ_TRY(get_number<uint16_t>(s, "COLS")), MQ_TRY(get_number<uint16_t>(s, "ROWS")),
                            MQ_TRY(opt_text(s, "--cwd")), std::move(trailing)}};
  if (name == "approvals") return Command{cmd::ApprovalList{}};
  if (name == "approve") return Command{cmd::Approve{MQ_TRY(get_number<uint64_t>(s, "ID"))}};
  if (name == "deny") return Command{cmd::Deny{MQ_TRY(get_number<uint64_t>(s, "ID"))}};
  if (name == "attach") return Command{cmd::Attach{MQ_TRY(get_number<uint64_t>(s, "ID"))}};
  if (name == "run")
    return Command{cmd::Run{MQ_TRY(opt_text(s, "--cwd")), MQ_TRY(get_flag(s, "--bash")), std::move(trailing)}};
  if (name == "kill") return Command{cmd::Kill{MQ_TRY(get_number<uint64_t>(s, "ID"))}};
  if (name == "rename")
    return Command{cmd::Rename{MQ_TRY(get_number<uint64_t>(s, "ID")), MQ_TRY(req_text(s, "TITLE"))}};
  if (name == "cc")
    return Command{cmd::Cc{MQ_TRY(opt_text(s, "--name")), MQ_TRY(get_flag(s, "--all")),
                           MQ_TRY(opt_path(s, "--config")), MQ_TRY(get_list(s, "--host"))}};
  if (name == "enroll")
    return Command{cmd::Enroll{MQ_TRY(opt_text(s, "PUBKEY")), MQ_TRY(opt_text(s, "--id")),
                               MQ_TRY(get_flag(s, "--read-only")), MQ_TRY(get_number<uint32_t>(s, "--ttl-days")),
                               MQ_TRY(req_text(s, "--relay")), MQ_TRY(req_text(s, "--ttl")),
                               MQ_TRY(get_flag(s, "--json"))}};
  if (name == "rotate-key") return Command{cmd::RotateKey{MQ_TRY(get_flag(s, "--yes"))}};
  if (name == "ssh-proxy") return Command{cmd::SshProxy{MQ_TRY(req_text(s, "ENDPOINT_ID"))}};
  if (name == "upgrade") return Command{cmd::Upgrade{MQ_TRY(opt_path(s, "--exe"))}};
  // Reached by a subcommand that is defined but has no branch above; adding one takes a change in
  // both places.
  return err("the subcommand '{}' wasn't recognized", name);
}

// `--home` is read from the main command, where fallthrough puts it even when it was typed after
// the subcommand. `Ls` merely fills the field until the next line replaces it.
Result<Cli> cli_from_matches(const CLI::App& app, std::vector<std::string> trailing) {
  Cli cli{MQ_TRY(opt_path(app, "--home")), cmd::Ls{}};
  cli.command = MQ_TRY(subcommand_from_matches(app, std::move(trailing)));
  return cli;
}

// An outcome without a `cli` means that everything has been printed and the process should end
// with the given status. Help and version text goes to `out`, usage errors to `err`.
Result<ParseOutcome> parse_command_line(CLI::App& app, const std::vector<std::string>& raw, std::FILE* out,
                                        std::FILE* err) {
  // With no arguments the help goes to `err` with status 2, whereas a help request prints it to
  // `out` with status 0.
  if (raw.empty()) {
    fmt::print(err, "{}", app.help());
    return ParseOutcome{std::nullopt, 2};
  }
  Split split = split_arguments(raw);
  auto usage_error = [&](std::string_view message) {
    print_usage_error(app, err, message);
    return ParseOutcome{std::nullopt, 2};
  };

  // Answered without the parser, using the position found by `split_arguments`, so `--home DIR
  // help run` works as well.
  if (split.subcommand && split.args[*split.subcommand] == "help") {
    size_t i = *split.subcommand + 1;
    if (i >= split.args.size()) {
      fmt::print(out, "{}", app.help());
      return ParseOutcome{std::nullopt, 0};
    }
    // `help --help` asks what `help` itself does, as `help help` does.
    const std::string name = split.args[i] == "--help" || split.args[i] == "-h" ? "help" : split.args[i];
    // With a filter, `get_subcommands` searches the defined subcommands, though nothing has been
    // parsed.
    auto found = app.get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    if (found.empty()) return usage_error(fmt::format("unrecognized subcommand '{}'", name));
    // The program name is passed as a prefix, so the usage line reads like `marrowquill run`
    // rather than `run`.
    fmt::print(out, "{}", found.front()->help(app.get_name()));
    return ParseOutcome{std::nullopt, 0};
  }

  // Catches a mistyped name before the parser does, so that the message names the word.
  if (split.subcommand) {
    const std::string& name = split.args[*split.subcommand];
    if (app.get_subcommands([&](const CLI::App* s) { return s->get_name() == name; }).empty())
      return usage_error(fmt::format("unrecognized subcommand '{}'", name));
  }

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> args(split.args.rbegin(), split.args.rend());
  // The help and version exceptions derive from `ParseError`, so they must be caught before it or
  // they would be reported as usage errors.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    // Once a subcommand has been met, CLI11 hands this call on to it, so `run --help` prints the
    // help of `run`.
    fmt::print(out, "{}", app.help());
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::CallForAllHelp&) {
    fmt::print(out, "{}", app.help("", CLI::AppFormatMode::All));
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    fmt::print(out, "{}\n", e.what());
    return ParseOutcome{std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  auto chosen = app.get_subcommands();
  // Every option but --host may be given once.
  std::vector<const CLI::App*> scopes{&app};
  // The main command is checked along with the chosen one because `--home` is counted there,
  // wherever it was typed.
  scopes.insert(scopes.end(), chosen.begin(), chosen.end());
  for (const auto* scope : scopes) {
    for (const auto* opt : scope->get_options()) {
      // Positionals are left out since `count` counts values, and one positional may rightly take
      // several.
      if (opt->get_positional() || opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) continue;
      if (opt->count() > 1)
        return usage_error(fmt::format("the argument '{}' cannot be used multiple times", opt->get_name()));
    }
  }
  // The parser cannot see this conflict, because the command's words were removed before it ran.
  if (!chosen.empty() && chosen.front()->get_name() == "run" && !split.trailing.empty() &&
      chosen.front()->get_option("--bash")->count() > 0)
    return usage_error("the argument '--bash' cannot be used with '[COMMAND]...'");

  // The cut-off words also missed the parser's text check, so they get it here.
  for (const auto& word : split.trailing)
    if (!utf8::valid(word)) return usage_error(fmt::format("COMMAND: invalid UTF-8 in '{}'", word));

  // An error here is a mismatch between definitions and readers, or a missing value; it goes to
  // the caller as an error, not as a usage outcome.
  auto cli = MQ_TRY(cli_from_matches(app, std::move(split.trailing)));
  return ParseOutcome{std::move(cli), 0};
}

// ---- process entry ------------------------------------------------------

std::vector<log::Directive> log_filter_from_env(const char* env, std::vector<std::string>& rejected) {
  // A null `env`, or one in which nothing parses, falls back to "error". Items that do not parse
  // are collected in `rejected` for the caller to print.
  std::vector<log::Directive> directives;
  if (env) directives = log::parse_filter(env, rejected);
  if (directives.empty()) directives = log::parse_filter("error");
  // Earlier directives for this target are removed first, so the info level added next is its only
  // one and the environment cannot change it.
  std::erase_if(directives, [](const log::Directive& d) { return d.target == "marrowquilld"; });
  directives.push_back({"marrowquilld", spdlog::level::info});
  return directives;
}

int run_cli(const Branding& branding, int argc, char** argv, const DaemonStart& start_daemon) {
  set_product_name(branding.name);

  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR turns colour off when it is set to non-empty, valid UTF-8; set but empty, it has no
  // effect.
  bool colour = !(no_color && *no_color && utf8::valid(no_color));

  std::vector<std::string> rejected;
  auto directives = log_filter_from_env(std::getenv("SPDLOG_LEVEL"), rejected);
  for (const auto& item : rejected)
    fmt::print(stderr, "ignoring the log directive '{}' in SPDLOG_LEVEL: it does not parse\n", item);
  log::init(std::move(directives), colour);

  auto app = cli_build_command();
  // Set after building, yet early enough for the help, version and usage texts, which read the
  // name when they are printed.
  app->name(branding.name);
  if (branding.sandbox_product) app->description(kSandboxHelp);

  // Skips the program name; with `argc` 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto parsed = parse_command_line(*app, args, stdout, stderr);
  // Flushes stdout first, so that the error follows the output already printed when both go to the
  // same place.
  auto report = [](const Error& e) {
    std::fflush(stdout);
    std::fputs(e.report().c_str(), stderr);
    return 1;
  };
  if (!parsed) return report(parsed.error());
  if (!parsed->cli) return parsed->exit_status;
  Cli cli = std::move(*parsed->cli);

  // Comes after parsing, so help, version and usage errors work even when no state directory can
  // be determined.
  auto location = state_dir(cli.home, branding);
  if (!location) return report(location.error());

  // Applies to client commands only, and is done before any of their work starts.
  if (!std::holds_alternative<cmd::Start>(cli.command)) daemon::tune_client_heap();
  // `start` calls the function the caller supplied, directly on this thread. The other commands
  // are coroutines that `block_on` runs to their end, so `status` is final in all three cases.
  Status status = std::holds_alternative<cmd::Start>(cli.command)
                      ? start_daemon(std::move(*location), std::get<cmd::Start>(std::move(cli.command)), branding)
                  : is_ssh_command(cli.command)
                      ? block_on(ssh_client_command(std::move(*location), std::move(cli.command)))
                      : block_on(run_client_command(std::move(*location), std::move(cli.command)),
                                 client_runtime_threads(cli.command));
  // A client's endpoint (`cc --all`, `ssh-proxy`) may still be closing on
  // its own thread: it must be gone before the libraries it uses are torn
  // down at exit.
  (void)p2p::wait_for_endpoint_threads(std::chrono::seconds(10));
  std::fflush(stdout);
  if (!status) return report(status.error());
  return 0;
}

}  // namespace mq
