// The command line read into its records.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "daemon/cli/cli.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

// Checks how argument lists become `Command` records, which status and output a refused line
// gives, and how a log variable becomes per-target levels. `parse` builds the command, hands
// `parse_command_line` two temporary files in place of the standard streams, then has `drain` read
// them back into a `Parsed`. `parse_ok` narrows that to the command for the large table. The
// version test calls the parser directly because it renames the command first, and the log filter
// test needs no command line.
struct Parsed {
  std::optional<Cli> cli;
  // Stays -1 when `parse_command_line` itself fails, so it cannot pass for the 0 or 2 the tests
  // expect.
  int status = -1;
  std::string out, err;
};

// Takes over the stream: it is closed here, which also deletes a `tmpfile`, so a caller must not
// use or drain it again.
std::string drain(std::FILE* f) {
  std::fflush(f);
  // Writing left the position at the end; without going back to the start the read would find
  // nothing.
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Both files are drained before the result is looked at, so they are closed and the error text is
// kept even when the parse fails.
Parsed parse(const std::vector<std::string>& args) {
  auto app = cli_build_command();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto r = parse_command_line(*app, args, out, err);
  Parsed p;
  p.out = drain(out);
  p.err = drain(err);
  EXPECT_OK(r);
  if (r.ok()) {
    p.cli = std::move(r->cli);
    p.status = r->exit_status;
  }
  return p;
}

// Reports a refused line as a test failure but lets the table go on. The `Ls` fallback only gives
// the caller something to compare; the failure is already recorded by then.
Command parse_ok(const std::vector<std::string>& args) {
  auto p = parse(args);
  EXPECT_TRUE(p.cli.has_value()) << ::testing::PrintToString(args) << ": " << p.err;
  return p.cli ? p.cli->command : Command{cmd::Ls{}};
}

TEST(CliParse, RecordsOfEverySubcommand) {
  using namespace cmd;
  struct Case {
    std::vector<std::string> args;
    Command want;
  };
  // Options count only up to the first word of the command to run: in `run top --bash` the flag
  // goes to `top` and the record's own flag stays false. A `--` does not end the numbers of `new`,
  // so in `new 80 -- 24 --help` 24 is still the second size and `--help` the command.
  const Case cases[] = {
      {{"start"}, Start{}},
      {{"start", "--relay-url", "https://r.test/", "--serve-web=127.0.0.1:7788", "--web-dir", "web"},
       Start{"https://r.test/", "127.0.0.1:7788", std::filesystem::path("web")}},
      {{"ticket"}, Ticket{false, "10m", {}, {}}},
      {{"ticket", "--read-only", "--ttl", "2h", "--url", "https://x.test/", "--ai-proxy", "http://p/ai"},
       Ticket{true, "2h", "https://x.test/", "http://p/ai"}},
      {{"ls"}, Ls{}},
      {{"new"}, New{120, 36, {}, {}}},
      {{"new", "100"}, New{100, 36, {}, {}}},
      {{"new", "0", "65535"}, New{0, 65535, {}, {}}},
      {{"new", "80", "24", "vim", "-u", "NONE"}, New{80, 24, {}, {"vim", "-u", "NONE"}}},
      {{"new", "--cwd", "/srv", "80", "24", "sh", "-c", "--cwd"}, New{80, 24, "/srv", {"sh", "-c", "--cwd"}}},
      {{"new", "80", "--", "24", "--help"}, New{80, 24, {}, {"--help"}}},
      {{"approvals"}, ApprovalList{}},
      {{"approve", "18446744073709551615"}, Approve{18446744073709551615ull}},
      {{"deny", "007"}, Deny{7}},
      {{"attach", "3"}, Attach{3}},
      {{"run"}, cmd::Run{{}, false, {}}},
      {{"run", "--bash"}, cmd::Run{{}, true, {}}},
      {{"run", "ls", "-la"}, cmd::Run{{}, false, {"ls", "-la"}}},
      {{"run", "--", "ls", "-la"}, cmd::Run{{}, false, {"ls", "-la"}}},
      {{"run", "--cwd=/x", "--", "--", "-x"}, cmd::Run{"/x", false, {"--", "-x"}}},
      {{"run", "top", "--bash"}, cmd::Run{{}, false, {"top", "--bash"}}},
      {{"kill", "9"}, Kill{9}},
      {{"rename", "4", "build logs"}, Rename{4, "build logs"}},
      {{"cc"}, Cc{}},
      {{"cc", "--all", "-F", "cfg", "--host", "a", "--host", "b"},
       Cc{{}, true, std::filesystem::path("cfg"), {"a", "b"}}},
      {{"cc", "--host", "a,b", "--name", "me (cc)"}, Cc{"me (cc)", false, {}, {"a,b"}}},
      {{"enroll"}, Enroll{{}, {}, false, 365, default_enroll_relay(), "10m", false}},
      {{"enroll", "key.pub", "--id", "you@laptop", "--read-only", "--ttl-days", "4294967295", "--relay", "none",
        "--ttl", "5m", "--json"},
       Enroll{"key.pub", "you@laptop", true, 4294967295u, "none", "5m", true}},
      {{"rotate-key"}, RotateKey{false}},
      {{"rotate-key", "--yes"}, RotateKey{true}},
      {{"ssh-proxy", "ab12"}, SshProxy{"ab12"}},
      {{"upgrade"}, Upgrade{}},
      {{"upgrade", "--exe", "new/marrowquill"}, Upgrade{std::filesystem::path("new/marrowquill")}},
  };
  for (const auto& c : cases) {
    Command got = parse_ok(c.args);
    // Compared first so that a wrong subcommand shows up apart from a wrong field.
    EXPECT_EQ(got.index(), c.want.index()) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(got == c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(CliParse, HomeIsGlobal) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> home;
  };
  const Case cases[] = {
      {{"ls"}, std::nullopt},
      {{"--home", "a", "ls"}, "a"},
      {{"ls", "--home", "b"}, "b"},
      {{"--home=c", "attach", "1"}, "c"},
      {{"new", "--home", "d", "80", "24", "vim", "--home", "e"}, "d"},  // the second belongs to the command
      {{"--home", "\xff", "ls"}, "\xff"},                       // paths may hold any bytes
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // Must end the test on failure, since the next line dereferences `cli`.
    ASSERT_TRUE(p.cli) << ::testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(p.cli->home, c.home) << ::testing::PrintToString(c.args);
  }
  auto p = parse({"new", "--home", "d", "80", "24", "vim", "--home", "e"});
  ASSERT_TRUE(p.cli);
  EXPECT_EQ(std::get<cmd::New>(p.cli->command).command, (std::vector<std::string>{"vim", "--home", "e"}));
}

// 18446744073709551616 is one more than 64 bits hold; the largest accepted id, one lower, is in
// the table above.
TEST(CliParse, UsageErrorsGiveStatus2AndPrintNothingOnStandardOutput) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"new", "vim"}, {"run", "--bash", "x"}, {"approve", "18446744073709551616"}, {"cc", "--name", "a", "--name", "b"}}) {
    auto p = parse(args);
    EXPECT_FALSE(p.cli) << ::testing::PrintToString(args);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(p.out.empty());
    EXPECT_FALSE(p.err.empty());
  }
}

TEST(CliParse, VersionNamesTheRenamedCommand) {
  auto app = cli_build_command();
  app->name("wendlark");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto r = parse_command_line(*app, {"--version"}, out, err);
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_status, 0);
  // `rfind` with position 0 matches only at the very start, so 0 means the output begins with the
  // new name.
  EXPECT_EQ(drain(out).rfind("wendlark 0.0.1 (", 0), 0u);
  // Called only to close the file.
  drain(err);
}

TEST(CliParse, DefaultEnrollRelayIsAHostOnTheSshPort) {
  std::string relay = default_enroll_relay();
  // Keeps `size() - 5` below from wrapping around and demands at least one character before the
  // port.
  ASSERT_GT(relay.size(), 5u);
  EXPECT_EQ(relay.substr(relay.size() - 5), ":2222");
  EXPECT_EQ(relay.find('/'), std::string::npos);
}

TEST(LogFilter, ProcessFilterFromTheVariable) {
  using spdlog::level::level_enum;
  struct Case {
    const char* env;
    const char* target;
    level_enum want;
  };
  // Unset and empty both give the defaults, as does a variable whose items are all rejected:
  // `a=nope` leaves `quic` at err. A bare level such as `debug` reaches `quic`, yet
  // `marrowquilld::session` stays at info; only an item naming the full target, like
  // `marrowquilld::viewer=debug`, lowers it to debug.
  const Case cases[] = {
      {nullptr, "marrowquilld::daemon", level_enum::info},
      {nullptr, "libssh", level_enum::err},
      {"", "libssh", level_enum::err},
      {"marrowquilld=debug", "marrowquilld::daemon", level_enum::info},
      // A variable with items keeps only them: other targets stay off.
      {"marrowquilld=debug", "quic", level_enum::off},
      {"marrowquilld::viewer=debug", "marrowquilld::viewer", level_enum::debug},
      {"marrowquilld::viewer=debug", "marrowquilld::session", level_enum::info},
      {"debug", "quic", level_enum::debug},
      {"debug", "marrowquilld::session", level_enum::info},
      {"marrowquilld::x=nonsense,warn", "quic", level_enum::warn},
      {"a=nope", "quic", level_enum::err},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rejected;
    auto d = log_filter_from_env(c.env, rejected);
    EXPECT_EQ(log::level_for(d, c.target), c.want) << (c.env ? c.env : "(unset)") << " / " << c.target;
  }
  std::vector<std::string> rejected;
  log_filter_from_env("a=nope,info,b=loud", rejected);
  // Rejected items come back verbatim and in order, without the valid `info` between them.
  EXPECT_EQ(rejected, (std::vector<std::string>{"a=nope", "b=loud"}));
}

}  // namespace
}  // namespace mq
