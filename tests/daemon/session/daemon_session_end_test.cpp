// How sessions end against a real daemon: what a session whose program has
// ended still holds, and what a kill leaves of a program that ignores its
// hang-up. The daemon's threads and descriptors are read from /proc.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/rebuilt_screen.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

// What a process holds: threads, descriptors, and of those the
// pseudo-terminal masters.
struct Holdings {
  size_t threads = 0;
  size_t fds = 0;
  size_t pty_masters = 0;
};

Holdings holdings_of(pid_t pid) {
  Holdings h;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++h.threads;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++h.fds;
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec).string();
    if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") ++h.pty_masters;
  }
  return h;
}

std::string describe(const Holdings& h) {
  return fmt::format("{} threads, {} descriptors, {} pty masters", h.threads, h.fds, h.pty_masters);
}

uint64_t new_session(viewer::Connection& ctl, std::vector<std::string> command) {
  for (auto& r : answers(ctl, req::NewSession{80, 24, std::move(command), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  ADD_FAILURE() << "no session created";
  return 0;
}

std::vector<SessionInfo> listed(viewer::Connection& ctl) {
  for (auto& r : answers(ctl, req::ListSessions{}))
    if (auto* s = std::get_if<rep::Sessions>(&r)) return s->sessions;
  return {};
}

bool all_exited(viewer::Connection& ctl, size_t count) {
  auto list = listed(ctl);
  size_t exited = 0;
  for (const auto& info : list) exited += info.exited.has_value();
  return list.size() == count && exited == count;
}

TEST(SessionEnd, AnEndedSessionKeepsItsScreenAndGivesBackItsTerminalAndThreads) {
  DaemonEnv env;
  const pid_t daemon = env.daemon().child().pid();
  auto ctl = env.local("ctl");
  // Whatever the first ended session starts in the daemon is there before
  // the count begins.
  new_session(*ctl, {"/bin/sh", "-c", "echo ended-0"});
  ASSERT_TRUE(eventually([&] { return all_exited(*ctl, 1); }));
  ASSERT_TRUE(eventually([&] { return holdings_of(daemon).pty_masters == 0; })) << describe(holdings_of(daemon));
  const Holdings before = holdings_of(daemon);

  constexpr size_t kSessions = 40;
  for (size_t i = 1; i <= kSessions; ++i) new_session(*ctl, {"/bin/sh", "-c", fmt::format("echo ended-{}", i)});
  ASSERT_TRUE(eventually([&] { return all_exited(*ctl, kSessions + 1); }));
  // A little slack for a connection's own threads or descriptors; each
  // session kept would be one more of each.
  EXPECT_TRUE(eventually([&] {
    auto now = holdings_of(daemon);
    return now.pty_masters == 0 && now.threads <= before.threads + 2 && now.fds <= before.fds + 2;
  })) << "before: " << describe(before) << "; after: " << describe(holdings_of(daemon));

  // Each is still listed with how it ended, and shows its last screen.
  for (const auto& info : listed(*ctl)) EXPECT_EQ(info.exited, std::optional<int32_t>(0)) << info.id;
  for (uint64_t id : {uint64_t(1), uint64_t(kSessions + 1)}) {
    auto viewer = env.local("viewer");
    auto attached = viewer->call(req::AttachInline{id, 1});
    ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached))
        << (attached.ok() ? viewer::describe(*attached) : attached.error().to_string());
    Rebuilt screen;
    ASSERT_TRUE(screen.pump(*viewer, [](const Rebuilt& r) { return r.term != nullptr; }));
    EXPECT_NE(screen.screen().find(fmt::format("ended-{}", id - 1)), std::string::npos) << screen.screen();
  }
}

TEST(SessionEnd, AKillEndsAProgramThatIgnoresItsHangUpAndLeavesNoThread) {
  DaemonEnv env;
  const pid_t daemon = env.daemon().child().pid();
  auto ctl = env.local("ctl");
  const Holdings before = holdings_of(daemon);

  // Each program, and the sleep it runs, ignores SIGHUP.
  constexpr size_t kSessions = 8;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < kSessions; ++i) {
    const std::string pid_file = (env.dir() / fmt::format("pid-{}", i)).string();
    ids.push_back(new_session(
        *ctl, {"/bin/sh", "-c", "trap '' HUP; echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                                    "; while :; do sleep 1; done"}));
  }
  std::vector<pid_t> groups;
  for (size_t i = 0; i < kSessions; ++i) {
    const auto pid_file = env.dir() / fmt::format("pid-{}", i);
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    groups.push_back(std::stoi(viewer::read_whole_file(pid_file)));
  }
  // A kill is answered once its program is gone, after the grace period
  // here: the kills go out side by side.
  std::vector<std::thread> killers;
  std::vector<std::string> answered(kSessions);
  for (size_t i = 0; i < kSessions; ++i)
    killers.emplace_back([&, i] { answered[i] = answer(*env.local("killer"), req::KillSession{ids[i]}); });
  for (auto& k : killers) k.join();
  for (size_t i = 0; i < kSessions; ++i) EXPECT_EQ(answered[i], "(none)") << ids[i];

  auto group_gone = [](pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; };
  for (pid_t pgid : groups) EXPECT_TRUE(eventually([&] { return group_gone(pgid); })) << "process group " << pgid;
  EXPECT_TRUE(eventually([&] { return holdings_of(daemon).threads <= before.threads + 2; }))
      << "before: " << describe(before) << "; after: " << describe(holdings_of(daemon));
  // Whatever the daemon did not end must not outlive the test.
  for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
}

}  // namespace
}  // namespace mq::testing
