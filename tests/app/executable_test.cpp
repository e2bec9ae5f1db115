// Drives the built executable: what it prints, where, and with which status.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "proto/messages.hpp"
#include "tests/app/support/process.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class Executable : public ::testing::Test {
 protected:
  // An environment with HOME inside the test's directory and nothing else
  // that could point the executable at a real state directory.
  std::map<std::string, std::string> env() const { return {{"HOME", (root_ / "home").string()}, {"NO_COLOR", "1"}}; }
  mq::test::Outcome run(const std::vector<std::string>& args) const { return run(args, env()); }
  mq::test::Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& e) const {
    return mq::test::run(mq::test::executable(), args, e);
  }
  // An empty directory `name` under the test's own, with `mode`.
  fs::path fresh_dir(const std::string& name, mode_t mode) const {
    fs::path dir = root_ / name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directory(dir);
    chmod(dir.c_str(), mode);
    return dir;
  }
  mq::testing::TempDir tmp_{"mq-app"};
  const fs::path root_ = tmp_.path();
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(Executable, NoArgumentsPrintsTheHelpOnStandardErrorWithStatus2) {
  auto o = run({});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, HasSubstr("Usage: marrowquill"));
  EXPECT_THAT(o.err, HasSubstr("rotate-key"));
}

TEST_F(Executable, HelpAndVersionGoToStandardOutputWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: marrowquill [OPTIONS] SUBCOMMAND"},
      {{"-h"}, "Usage: marrowquill [OPTIONS] SUBCOMMAND"},
      {{"help"}, "Usage: marrowquill [OPTIONS] SUBCOMMAND"},
      {{"help", "new"}, "Usage: marrowquill new"},
      // What `help` itself does.
      {{"help", "--help"}, "Usage: marrowquill help"},
      {{"help", "-h"}, "Usage: marrowquill help"},
      {{"help", "help"}, "Usage: marrowquill help"},
      {{"new", "--help"}, "Usage: marrowquill new"},
      {{"--home", "x", "enroll", "-h"}, "--ttl-days"},
      {{"cc", "--help"}, "-F,--config CONFIG"},
      // iTerm2 needs a terminal on the far side of ssh.
      {{"cc", "--help"}, "`ssh -t host marrowquill cc`"},
      {{"--version"}, "marrowquill 0.0.1 ("},
      {{"-V"}, "marrowquill 0.0.1 ("},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 0) << label;
    EXPECT_THAT(o.out, HasSubstr(c.expect)) << label;
    EXPECT_THAT(o.err, IsEmpty()) << label;
  }
}

TEST_F(Executable, VersionIsOneLineWithTheSourceRevision) {
  auto o = run({"--version"});
  ASSERT_EQ(o.status, 0);
  ASSERT_THAT(o.out, StartsWith("marrowquill 0.0.1 ("));
  ASSERT_EQ(o.out.back(), '\n');
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_EQ(o.out[o.out.size() - 2], ')');
  EXPECT_GT(o.out.size(), std::string("marrowquill 0.0.1 ()\n").size());
}

TEST_F(Executable, HelpListsTheSubcommandsInOrder) {
  auto o = run({"--help"});
  ASSERT_EQ(o.status, 0);
  size_t at = o.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : {"start", "ticket", "ls", "new", "approvals", "approve", "deny", "attach", "run", "kill",
                           "rename", "cc", "enroll", "rotate-key", "ssh-proxy", "upgrade"}) {
    size_t next = o.out.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next + 1;
  }
}

TEST_F(Executable, UsageErrorsEndWithStatus2OnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // a piece of the parser's message
  };
  const Case cases[] = {
      {{"bogus"}, "bogus"},
      {{"help", "bogus"}, "bogus"},
      {{"--home", "h"}, "subcommand is required"},
      {{"--frobnicate", "ls"}, "--frobnicate"},
      {{"ls", "--frobnicate"}, "--frobnicate"},
      {{"ls", "extra"}, "extra"},
      {{"approvals", "1"}, "1"},
      {{"new", "vim"}, "vim"},
      {{"new", "70000", "24"}, "70000"},
      {{"new", "80", "65536"}, "65536"},
      {{"new", "-1"}, "-1"},
      {{"approve"}, "ID"},
      {{"deny"}, "ID"},
      {{"attach"}, "ID"},
      {{"kill"}, "ID"},
      {{"approve", "18446744073709551616"}, "18446744073709551616"},
      {{"kill", "0x10"}, "0x10"},
      {{"kill", "+5"}, "+5"},
      {{"kill", "1 "}, "1 "},
      {{"attach", ""}, "ID"},
      {{"rename", "1"}, "TITLE"},
      {{"ssh-proxy"}, "ENDPOINT_ID"},
      {{"enroll", "--ttl-days", "4294967296"}, "4294967296"},
      {{"enroll", "--ttl-days=-3"}, "-3"},
      {{"run", "--bash", "ls"}, "--bash"},
      {{"run", "--bash", "--", "ls", "-la"}, "--bash"},
      {{"ticket", "--ttl", "1m", "--ttl", "2m"}, "--ttl"},
      {{"run", "--bash", "--bash"}, "--bash"},
      {{"--home", "a", "ls", "--home", "b"}, "--home"},
      {{"ticket", "--url"}, "--url"},
      {{"rename", "1", "\xff\xfe"}, "UTF-8"},
      {{"ticket", "--ttl", "\xc3\x28"}, "UTF-8"},
      {{"run", "vim", "\xed\xa0\x80"}, "UTF-8"},  // an encoded surrogate
      {{"new", "1", "2", "\xc0\xaf"}, "UTF-8"},    // an overlong slash
      {{"upgrade", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, 2) << label << "\n" << o.err;
    EXPECT_THAT(o.out, IsEmpty()) << label;
    EXPECT_THAT(o.err, HasSubstr(c.expect)) << label;
    EXPECT_THAT(o.err, StartsWith("error: ")) << label;
  }
}

// `cc --all` with nothing enrolled in the home says what to do instead of
// starting an empty session.
TEST_F(Executable, MergedControlModeWithNothingEnrolledSaysSo) {
  auto o = run({"cc", "--all", "--host", "a"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: no enrolled machines under ~/.ssh/marrowquill (run `marrowquill enroll` on a machine and follow "
            "its scp command)\n");
  EXPECT_THAT(o.out, IsEmpty());
}

// The SSH subcommands refuse what cannot work before they touch anything.
TEST_F(Executable, SshSubcommandsRefuseWhatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ssh-proxy", "abc"}, "Error: not an endpoint id: "},
      {{"enroll", "--relay", "none"}, "Error: the scp flow needs a relay; pass a public key to enroll offline instead\n"},
      {{"enroll", "--ttl", "5x"}, "Error: unknown ttl unit x\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_THAT(o.err, StartsWith(c.err)) << c.args[0];
    EXPECT_THAT(o.out, IsEmpty()) << c.args[0];
  }
}

TEST_F(Executable, StateDirectoryResolution) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool marrowquill_home;  // set MARROWQUILL_HOME to root/env
    bool home;              // set HOME to root/home
    std::string expect;     // directory created under root; empty: none
  };
  const Case cases[] = {
      {"home option before the subcommand", {"--home", "@/opt/a", "ls"}, true, true, "opt/a"},
      {"home option after the subcommand", {"ls", "--home", "@/opt/b"}, true, true, "opt/b"},
      {"home option with an equals sign", {"ls", "--home=@/opt/c"}, true, true, "opt/c"},
      {"home option with missing parents", {"--home", "@/x/y/z", "ls"}, false, false, "x/y/z"},
      {"variable over HOME", {"ls"}, true, true, "env"},
      {"variable without HOME", {"ls"}, true, false, "env"},
      {"HOME alone", {"ls"}, false, true, "home/.marrowquill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path(), ec);
    std::map<std::string, std::string> e{{"NO_COLOR", "1"}};
    if (c.marrowquill_home) e["MARROWQUILL_HOME"] = (root_ / "env").string();
    if (c.home) e["HOME"] = (root_ / "home").string();
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, root_.string());
      args.push_back(a);
    }
    auto o = run(args, e);
    EXPECT_EQ(o.status, 1) << o.err;  // `ls` itself is not in this build
    fs::path want = root_ / c.expect;
    EXPECT_TRUE(fs::is_directory(want)) << want;
    EXPECT_EQ(mode_of(want), 0700u) << want;
    // Nothing else was created next to it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(Executable, AnExistingStateDirectoryKeepsItsModeAndIsUsedOnlyWhenPrivate) {
  struct Case {
    mode_t mode;
    std::string refusal;  // empty: used
  } cases[] = {
      {0700, ""},
      {0755, ""},
      // Writable by others, sticky or not (a /tmp): anyone could have
      // planted the key or the log there first.
      {01777, "mode 1777 lets group or others write to it"},
      {0770, "mode 0770 lets group or others write to it"},
      {0757, "mode 0757 lets group or others write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path dir = fresh_dir("state", c.mode);
    auto o = run({"--home", dir.string(), "ls"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(mode_of(dir), c.mode);
    if (c.refusal.empty())
      EXPECT_THAT(o.err, StartsWith("Error: connecting to " + (dir / "sock").string()));
    else
      EXPECT_EQ(o.err, "Error: bad permissions for " + dir.string() + ": " + c.refusal + "\n");
  }
}

// Another local user prepares the state directory as a trap: a planted key
// and a log that links to a file of theirs, where the banner's read-write
// ticket would land.
TEST_F(Executable, AStateDirectoryMadeByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  chmod(root_.c_str(), 0711);
  chmod(shared.c_str(), 01777);
  fs::path home = shared / "home", loot = shared / "loot";
  int made = -1;
  mq::testing::shell("runuser -u nobody -- sh -c " +
                         mq::testing::quote("set -e; mkdir -m 755 " + home.string() + "; touch " + loot.string() +
                                            "; ln -s " + loot.string() + " " + (home / "daemon.log").string() +
                                            "; printf '%064d\\n' 0 > " + (home / "identity.key").string()),
                     &made);
  ASSERT_EQ(made, 0);
  for (std::string command : {"run", "start", "ls"}) {
    SCOPED_TRACE(command);
    auto o = run({"--home", home.string(), command});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith("Error: bad owner for " + home.string() + ": it belongs to uid "));
  }
  auto e = env();
  e["MARROWQUILL_HOME"] = home.string();
  EXPECT_THAT(run({"ls"}, e).err, StartsWith("Error: bad owner for " + home.string()));
  EXPECT_EQ(fs::file_size(loot), 0u);
  EXPECT_FALSE(fs::exists(home / "sock"));
}

TEST_F(Executable, StateDirectoryFailures) {
  auto no_home = run({"ls"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, "Error: HOME is not set\n");

  // A file where the directory should be.
  fs::path file = root_ / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto blocked = run({"--home", (file / "state").string(), "ls"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.err, StartsWith("Error: creating " + (file / "state").string() + "\n\nCaused by:\n    "));
}

// A listening Unix socket at `path`; closed with the fixture.
int listen_at(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Executable, StartRefusesWhenADaemonAnswers) {
  fs::path dir = root_ / "s";
  fs::create_directory(dir);
  int fd = listen_at(dir / "sock");
  ASSERT_GE(fd, 0);
  auto o = run({"--home", dir.string(), "start"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: a marrowquill daemon is already running on " + dir.string() + " (socket " +
                       (dir / "sock").string() + ")\n");
  // The running daemon is left alone: its socket is still there and answers.
  EXPECT_TRUE(fs::exists(dir / "sock"));
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "sock").c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(probe);
  close(fd);
}

TEST_F(Executable, StartGoesOnPastAStaleSocket) {
  fs::path dir = root_ / "s";
  fs::create_directory(dir);
  int fd = listen_at(dir / "sock");
  ASSERT_GE(fd, 0);
  close(fd);  // the file stays, nobody answers
  // A relay URL that cannot be parsed ends the start right after the
  // probe, so the daemon never waits for a relay here.
  auto o = run({"--home", dir.string(), "start", "--relay-url", "ftp://relay.invalid/"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("relay url"));
  EXPECT_THAT(o.err, Not(HasSubstr("already running")));
}

// A daemon on `dir`/sock that accepts one connection, answers its first
// message with `greeting` (hexadecimal, may be empty) and then says nothing.
std::unique_ptr<mq::testing::PipedChild> quiet_daemon(const fs::path& dir, const std::string& greeting) {
  const std::string script =
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[1]); s.listen(8)\n"
      "c, _ = s.accept(); c.recv(65536)\n"
      "c.sendall(bytes.fromhex(sys.argv[2]))\n"
      "time.sleep(60)\n";
  auto server = std::make_unique<mq::testing::PipedChild>(
      std::vector<std::string>{"python3", "-c", script, (dir / "sock").string(), greeting});
  // An interpreter may take seconds to start on a loaded machine.
  for (int i = 0; i < 1200 && !fs::exists(dir / "sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return server;
}

std::string hello_ok_frame() {
  mq::Bytes frame;
  (void)mq::queue_reply(frame, mq::rep::HelloOk{});
  return mq::hex_encode(frame);
}

// A daemon that accepts and then never answers: at the hello, or after a
// hello at the request. The command ends, naming the socket.
TEST_F(Executable, ADaemonThatNeverAnswersEndsTheCommandNamingTheSocket) {
  struct Case {
    std::string name;
    std::string greeting;
    int limit_secs;
  } cases[] = {
      {"silent at the hello", "", 5},
      {"silent at the request", hello_ok_frame(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh_dir("silent", 0700);
    auto server = quiet_daemon(dir, c.greeting);
    auto began = std::chrono::steady_clock::now();
    auto o = mq::test::run(mq::test::executable(), {"--home", dir.string(), "ls"}, env(), 30000);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, fmt::format("Error: the daemon on {} did not answer within {} s\n", (dir / "sock").string(),
                                 c.limit_secs));
    EXPECT_GE(took, std::chrono::seconds(c.limit_secs));
  }
}

// `start` refuses while a daemon runs: the hint says to stop it first.
TEST_F(Executable, RotateKeyWithADaemonRunningSaysToStopItBeforeStartingAgain) {
  fs::path dir = fresh_dir("running", 0700);
  auto server = quiet_daemon(dir, hello_ok_frame());
  auto o = run({"--home", dir.string(), "rotate-key", "--yes"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("the running daemon still uses the old key: stop it (Ctrl-C where it runs, or `kill` "
                               "its process), start it again with `marrowquill start`, then"));
}

TEST_F(Executable, UnparsableLogDirectivesAreReported) {
  auto e = env();
  e["SPDLOG_LEVEL"] = "marrowquilld::viewer=loud,info";
  auto o = run({"upgrade"}, e);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("'marrowquilld::viewer=loud'"));
  // The command itself still runs: with no daemon, it says so.
  EXPECT_THAT(o.err, HasSubstr("Error: connecting to "));
}

}  // namespace
