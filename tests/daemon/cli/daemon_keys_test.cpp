// Keys typed into an attached terminal, one at a time, and requests from
// the command line, with the daemon and the client counting the exceptions
// they raise (the unwind counter preloaded into both): serving a key or a
// request throws nothing on either side.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/tmux.hpp"
#include "tools/unwind_counts.hpp"

namespace mq::testing {
namespace {

TEST(Keys, ServingATypedKeyThrowsNothingInTheDaemonOrTheAttach) {
  TempDir dir("mq-keys");
  viewer::UnwindCounts counts(dir.file("counts"));
  ASSERT_FALSE(counts.env().empty()) << "the unwind counter is built";
  std::string preload;
  for (const auto& [name, value] : counts.env()) preload += name + "=" + quote(value) + " ";
  std::optional<DaemonEnv> env;
  {
    viewer::UnwindCounts::Scope counting(counts);
    env.emplace();
  }
  const auto home = env->daemon().home();
  const std::string mq = quote(built("app/marrowquill")) + " --home " + quote(home.string());
  std::string out = shell(mq + " new 80 24 -- cat");
  const std::string id = out.substr(0, out.find('\n'));
  ASSERT_FALSE(id.empty()) << out;

  // The pane's echo goes off before the attach starts, and the attach's
  // counter file is made as it starts: typed after that, the word shows
  // only once the attach has it, not while a loaded machine still starts it.
  TmuxPane pane("stty -echo; exec env " + preload + mq + " attach " + id, 80, 24);
  const int daemon = env->daemon().child().pid();
  const int attach = pane.pane_pid();
  ASSERT_TRUE(eventually([&] { return counts.of(attach) || counts.unreached(attach); })) << pane.screen();
  pane.type("warm");
  ASSERT_TRUE(pane.wait_text("warm")) << pane.screen();
  if (counts.unreached(daemon) || counts.unreached(attach))
    GTEST_SKIP() << "the executable carries its own C++ runtime: its exceptions cannot be counted";
  auto daemon_before = counts.of(daemon);
  auto attach_before = counts.of(attach);
  ASSERT_TRUE(daemon_before && attach_before) << "both count their exceptions";

  // Each key went through several selects, every one of which threw for
  // each branch it lost; what the daemon does now and then besides (a
  // timer that loses to a reply on the events connection) may throw now
  // and then, never once per key.
  const std::string keys = "abcdefghijklmnopqrstuvwxyz";
  std::string line = "warm";
  for (char key : keys) {
    pane.type(std::string(1, key));
    line += key;
    ASSERT_TRUE(pane.wait_text(line)) << pane.screen();
  }
  EXPECT_LT(*counts.of(daemon) - *daemon_before, keys.size() / 4) << "exceptions in the daemon over 26 keys";
  EXPECT_LT(*counts.of(attach) - *attach_before, keys.size() / 4) << "exceptions in the attach over 26 keys";
  pane.press("C-]");
  EXPECT_TRUE(pane.wait_dead()) << pane.screen();
}

// Each request waits for its answer against a deadline, and the daemon
// waits for each connection's hello against one: the timer that loses must
// end without an exception.
TEST(Unwinding, ARequestAndItsAnswerThrowNothingInTheDaemonOrTheClient) {
  TempDir dir("mq-requests");
  viewer::UnwindCounts counts(dir.file("counts"));
  ASSERT_FALSE(counts.env().empty()) << "the unwind counter is built";
  viewer::UnwindCounts::Scope counting(counts);
  DaemonEnv env;
  const auto home = env.daemon().home().string();
  const int daemon = env.daemon().child().pid();
  if (counts.unreached(daemon))
    GTEST_SKIP() << "the executable carries its own C++ runtime: its exceptions cannot be counted";
  auto daemon_before = counts.of(daemon);
  ASSERT_TRUE(daemon_before) << "the daemon counts its exceptions";
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) {
    const std::string out = dir.file(fmt::format("ls{}.out", i));
    const std::string err = dir.file(fmt::format("ls{}.err", i));
    viewer::Child ls({built("app/marrowquill"), "--home", home, "ls"}, out, err);
    ASSERT_EQ(ls.wait_exit(), std::optional<int>(0)) << viewer::read_whole_file(err);
    EXPECT_EQ(counts.of(ls.pid()), std::optional<std::uint64_t>(0)) << "exceptions in `ls` " << i;
  }
  // What the daemon does besides (its relay, say) may throw now and then,
  // never once per connection.
  EXPECT_LT(*counts.of(daemon) - *daemon_before, uint64_t(kRequests / 2))
      << "exceptions in the daemon over " << kRequests << " requests";
}

}  // namespace
}  // namespace mq::testing
