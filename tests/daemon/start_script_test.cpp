// `make start`'s script against this build, as a person runs it in a
// terminal (a tmux pane), in a network namespace of its own so that the
// relay it starts on the default relay's port meets nobody else's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/netns.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRelayPort = 3340;

std::string mq_at(const fs::path& home, const std::string& args) {
  return quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " " + args;
}

std::string start_script() {
  const char* source = std::getenv("MQ_SOURCE_DIR");
  return quote(std::string(source ? source : ".") + "/scripts/start");
}

// An upgrade to an executable that passes the version check and then fails
// falls back to the previous one, in another process: the relay and the
// script stay while that one serves, and its Ctrl-C ends both.
TEST(StartScript, TheRelayStaysWhileAFallenBackDaemonServes) {
  NetNamespace net("start");
  if (!net.made()) GTEST_SKIP() << "a network namespace needs root";
  TempDir scratch("mq-start");
  const fs::path home = scratch.path() / "home";
  StopDaemons stop{home};
  const fs::path build = fs::path(built("app/marrowquill")).parent_path().parent_path();
  TmuxPane terminal(start_script() + " " + quote(build.string()) + " --home " + quote(home.string()) + " start", 160,
                    40, net.prefix());
  ASSERT_TRUE(terminal.wait_text("ticket: marrowquill")) << terminal.screen();
  ASSERT_TRUE(net.listens(kDefaultRelayPort));
  int status = -1;
  shell(mq_at(home, "new 80 24 -- cat"), &status);
  ASSERT_EQ(status, 0);

  const fs::path failing = scratch.path() / "failing";
  std::ofstream(failing) << "#!/bin/sh\n[ \"$1\" = --version ] && exec " << quote(built("app/marrowquill"))
                         << " --version\nexit 1\n";
  fs::permissions(failing, fs::perms(0755));
  std::string said = shell(mq_at(home, "upgrade --exe " + quote(failing.string())) + " 2>&1", &status);
  ASSERT_EQ(status, 1) << said;
  ASSERT_THAT(said, ::testing::HasSubstr("the previous one serves again with 1 session")) << said;

  EXPECT_TRUE(terminal.wait_text("[marrowquill] the daemon serves on in another process")) << terminal.screen();
  EXPECT_FALSE(terminal.dead()) << terminal.screen();
  EXPECT_TRUE(net.listens(kDefaultRelayPort));
  // It still mints tickets (which wait for the relay) and lists the session.
  EXPECT_THAT(shell(mq_at(home, "ticket") + " 2>&1", &status), ::testing::StartsWith("marrowquill"));
  EXPECT_EQ(status, 0);
  EXPECT_THAT(shell(mq_at(home, "ls") + " 2>&1"), ::testing::HasSubstr(" (cat)"));

  terminal.press("C-c");
  ASSERT_TRUE(terminal.wait_dead()) << terminal.screen();
  EXPECT_EQ(terminal.exit_status(), 0) << terminal.screen();
  EXPECT_TRUE(eventually([&] { return !net.listens(kDefaultRelayPort); }));
  shell(mq_at(home, "ls") + " 2>&1", &status);
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace mq::testing
