// A program that stops reading its terminal, against a real daemon: what
// control mode and an attached viewer are told when its input no longer
// fits, that the session keeps answering, and that a kill leaves neither
// its program nor any of its threads behind (read from /proc).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/rebuilt_screen.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The names of the daemon's threads that serve session `id`.
std::vector<std::string> session_threads(pid_t daemon, uint64_t id) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", daemon), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string comm = viewer::read_whole_file(it->path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    for (const char* kind : {"session-{}", "pty-read-{}", "pty-wait-{}"})
      if (comm == fmt::format(fmt::runtime(kind), id)) out.push_back(comm);
  }
  return out;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool listed(viewer::Connection& ctl, uint64_t id) {
  for (auto& r : answers(ctl, req::ListSessions{}))
    if (auto* s = std::get_if<rep::Sessions>(&r))
      for (const auto& info : s->sessions)
        if (info.id == id) return true;
  return false;
}

class StalledProgram : public ::testing::Test {
 protected:
  // Starts `script` (after it wrote its pid to a file) in a new session.
  void start(const std::string& script) {
    ctl_ = env_.local("ctl");
    const std::string pid_file = (env_.dir() / "pid").string();
    auto got = answers(*ctl_, req::NewSession{80, 24,
                                              {"/bin/sh", "-c", "echo $$ > " + pid_file + ".tmp; mv " + pid_file +
                                                                    ".tmp " + pid_file + "; " + script},
                                              {},
                                              {}});
    auto* created = got.size() == 1 ? std::get_if<rep::SessionCreated>(&got[0]) : nullptr;
    ASSERT_TRUE(created) << (got.empty() ? "(none)" : viewer::describe(got[0]));
    id_ = created->info.id;
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    program_ = std::stoi(viewer::read_whole_file(pid_file));
    cc_ = CcLines::over_control_socket(env_.daemon().socket_path(), "typist");
    // Past its start block, which ends with the session it shows.
    ASSERT_TRUE(cc_->wait_for([](const std::string& l) { return l.starts_with("%session-changed "); }));
  }

  // The session still serves: its screen comes back through control mode.
  void expect_session_answers() {
    auto captured = cc_->command(fmt::format("capture-pane -p -t %{}", id_));
    ASSERT_TRUE(captured);
    EXPECT_FALSE(captured->failed);
  }

  // A kill answers once the program and every thread of its session are
  // gone, and the session is no longer listed.
  void expect_kill_leaves_nothing() {
    const pid_t daemon = env_.daemon().child().pid();
    const auto asked = Clock::now();
    EXPECT_EQ(answer(*ctl_, req::KillSession{id_}), "(none)");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::cerr << "kill answered after " << took.count() << " ms\n";
    EXPECT_TRUE(process_gone(program_)) << "the program runs on after its kill was answered";
    EXPECT_FALSE(listed(*ctl_, id_));
    EXPECT_TRUE(eventually([&] { return session_threads(daemon, id_).empty(); }))
        << ::testing::PrintToString(session_threads(daemon, id_));
    if (!process_gone(program_)) ::kill(program_, SIGKILL);
  }

  DaemonEnv env_;
  std::unique_ptr<viewer::Connection> ctl_;
  std::unique_ptr<CcLines> cc_;
  uint64_t id_ = 0;
  pid_t program_ = -1;
};

TEST_F(StalledProgram, InputItDoesNotReadIsRefusedToItsSendersAndAKillEndsIt) {
  ASSERT_NO_FATAL_FAILURE(start("stty raw -echo; exec sleep 300"));
  auto typist = env_.local("viewer");
  auto attached = typist->call(req::AttachInline{id_, 1});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt screen;
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));

  // More than the session keeps for its program: control mode is told, in
  // the reply of the send-keys that no longer fits.
  const std::string keys(1000, 'k');
  std::optional<CcBlock> refused;
  for (int i = 0; i < 1200 && !refused; ++i) {
    auto sent = cc_->command(fmt::format("send-keys -t %{} -l {}", id_, keys));
    ASSERT_TRUE(sent) << "send-keys " << i << " got no answer";
    if (sent->failed) refused = sent;
  }
  ASSERT_TRUE(refused) << "every send-keys was taken";
  EXPECT_THAT(fmt::format("{}", fmt::join(refused->body, "\n")),
              HasSubstr(fmt::format("session {} is not reading its input", id_)));
  // The attached viewer's keys are refused too, it is told so and stays
  // attached.
  for (int i = 0; i < 20; ++i) ASSERT_OK(typist->send_input(stream::Input{Bytes(keys.size(), 'v')}));
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return r.refusals.size() == 20; }))
      << screen.refusals.size() << " refusals";
  EXPECT_THAT(screen.refusals.front(), HasSubstr(fmt::format("session {} is not reading its input", id_)));
  EXPECT_FALSE(screen.ended);
  EXPECT_TRUE(env_.daemon().wait_log("input is refused until it reads"));
  ASSERT_NO_FATAL_FAILURE(expect_session_answers());
  ASSERT_NO_FATAL_FAILURE(expect_kill_leaves_nothing());
  // One stall, one line.
  const std::string log = env_.daemon().log();
  size_t lines = 0;
  for (size_t at = log.find("input is refused until it reads"); at != std::string::npos;
       at = log.find("input is refused until it reads", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(StalledProgram, AProgramThatAsksAndNeverReadsTheAnswersKeepsItsSessionServing) {
  // Every round asks for the cursor position and the device attributes.
  ASSERT_NO_FATAL_FAILURE(start("stty raw -echo; while :; do printf '\\033[6n\\033[c\\033[6n\\033[c'; done"));
  EXPECT_TRUE(env_.daemon().wait_log("answers to its queries are dropped until it reads"));
  ASSERT_NO_FATAL_FAILURE(expect_session_answers());
  ASSERT_NO_FATAL_FAILURE(expect_kill_leaves_nothing());
}

}  // namespace
}  // namespace mq::testing
