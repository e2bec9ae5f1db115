// `run` when the daemon it starts cannot come up, as a person meets it at a
// shell prompt in a terminal (a tmux pane): in a network namespace of its
// own, where nothing answers at the default relay's address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/netns.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RunWithoutRelay, SaysWhatItWaitsForAndCtrlCEndsTheWaitWithItsDaemon) {
  NetNamespace net("run-wait");
  if (!net.made()) GTEST_SKIP() << "a network namespace needs root";
  TempDir home("mq-run-wait");
  StopDaemons stop{home.path()};
  const std::string relay = fs::path(built("platform/p2p/marrowquill-relay")).lexically_normal().string();
  TmuxPane terminal("PS1='$ ' exec sh", 300, 30, net.prefix());
  terminal.type(quote(built("app/marrowquill")) + " --home " + quote(home.path().string()) + " run -- cat");
  terminal.press("Enter");
  ASSERT_TRUE(terminal.wait_text("[marrowquill] the daemon is waiting for its home relay http://127.0.0.1:3340/"))
      << terminal.screen();
  EXPECT_TRUE(terminal.wait_text("[marrowquill] start one in another terminal: " + relay +
                                 " --listen 127.0.0.1:3340; Ctrl-C stops waiting"))
      << terminal.screen();
  ASSERT_EQ(daemons_of(home.path()).size(), 1u);

  // What is typed meanwhile was meant for the session.
  terminal.type("echo typed-while-waiting");
  terminal.press("Enter");
  terminal.press("C-c");
  EXPECT_TRUE(terminal.wait_text("Error: stopped waiting for the daemon, and stopped it")) << terminal.screen();
  EXPECT_TRUE(eventually([&] { return daemons_of(home.path()).empty(); }));
  terminal.type("echo back-at-the-$((1+1))nd-prompt");
  terminal.press("Enter");
  ASSERT_TRUE(terminal.wait_text("back-at-the-2nd-prompt")) << terminal.screen();
  EXPECT_EQ(count(terminal.screen(), "typed-while-waiting"), 1u) << terminal.screen();
  EXPECT_FALSE(fs::exists(home.path() / "sock"));
}

}  // namespace
}  // namespace mq::testing
