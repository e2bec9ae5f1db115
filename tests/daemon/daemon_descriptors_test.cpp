// A daemon at its descriptor limit, as a person meets it: sessions are made
// until `new` is refused, and then every command is still answered.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <variant>

#include "daemon/core/fdutil.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

using ::testing::HasSubstr;

// Low enough to be reached with a few sessions, high enough for the
// daemon's own start (about twenty descriptors).
constexpr std::size_t kDescriptorLimit = 128;
// More sessions than the limit allows: the loop ends at the refusal.
constexpr int kSessionAttempts = 64;

std::string client(const std::filesystem::path& home, const std::string& args, int* status = nullptr) {
  return shell(quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " " + args + " 2>&1", status);
}

TEST(DescriptorLimit, ARefusedSessionLeavesTheDaemonAnsweringEveryCommand) {
  DaemonEnv env({}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(kDescriptorLimit), built("app/marrowquill")});
  const auto& home = env.daemon().home();
  auto ctl = env.local("filler");

  uint64_t last_made = 0;
  std::string refusal;
  for (int i = 0; i < kSessionAttempts && refusal.empty(); ++i) {
    for (auto& r : answers(*ctl, req::NewSession{80, 24, {"sleep", "600"}, std::nullopt, {}})) {
      if (auto* made = std::get_if<rep::SessionCreated>(&r)) last_made = made->info.id;
      if (auto* e = std::get_if<rep::Error>(&r)) refusal = e->message;
    }
  }
  ASSERT_NE(last_made, 0u);
  // Refused before the pair is opened: no program was started only to be
  // ended again, and the daemon keeps descriptors for what follows.
  ASSERT_THAT(refusal, HasSubstr("openpty: Too many open files")) << "no refusal within " << kSessionAttempts;

  int status = -1;
  std::string out = client(home, "kill " + std::to_string(last_made), &status);
  EXPECT_EQ(status, 0) << out;
  // The kill makes room for one more once the session has let go of its
  // terminal and threads (the `new` takes one descriptor of its own).
  const pid_t pid = env.daemon().child().pid();
  ASSERT_TRUE(eventually([&] { return descriptor_count(pid) + daemon::kDescriptorReserve + 1 < kDescriptorLimit; }))
      << descriptor_count(pid) << " descriptors open";
  out = client(home, "new 80 24 -- sh -c 'echo made-after-the-kill; exec cat'", &status);
  ASSERT_EQ(status, 0) << out << env.daemon().log();
  std::string made = out.substr(0, out.find('\n'));
  out = client(home, "ls", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("made-after-the-kill"));

  TmuxPane pane("exec " + quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " attach " + made,
                80, 24);
  ASSERT_TRUE(pane.wait_text("made-after-the-kill")) << pane.screen() << env.daemon().log();
  pane.type("typed-at-the-limit");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_screen([](const std::string& s) {
    auto first = s.find("typed-at-the-limit");
    return first != std::string::npos && s.find("typed-at-the-limit", first + 1) != std::string::npos;
  })) << pane.screen();
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_dead()) << pane.screen();

  EXPECT_TRUE(env.daemon().child().running()) << env.daemon().log();
}

}  // namespace
}  // namespace mq::testing
