// A name given to a session against the titles its program keeps setting
// (as a shell's prompt does): the name stays in `ls` and in control mode,
// the program's title stays the pane's, and an upgrade keeps both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Sets its title to "prog-LINE" for every line it reads, then says so.
const std::vector<std::string> kTitler = {
    "/bin/sh", "-c", R"(while read l; do printf '\033]2;prog-%s\007%s-titled\n' "$l" "$l"; done)"};

std::string mq_at(const fs::path& home, const std::string& args) {
  return quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " " + args;
}

class SessionName : public ::testing::Test {
 protected:
  SessionName() {
    auto viewer = env_.local();
    for (auto& r : answers(*viewer, req::NewSession{80, 24, kTitler, {}, {}}))
      if (auto* c = std::get_if<rep::SessionCreated>(&r)) id_ = c->info.id;
    cc_ = CcLines::over_control_socket(env_.daemon().socket_path());
  }

  // Types LINE into the program through control mode and waits until it has
  // set its title for it; `seen` gets the lines that came meanwhile.
  bool retitle(const std::string& line, std::vector<std::string>* seen) {
    auto sent = cc_->command(fmt::format("send-keys -t %{} {} Enter", id_, line), seen);
    if (!sent || sent->failed) return false;
    return cc_->wait_for([&](const std::string& l) {
      seen->push_back(l);
      return pane_bytes(*seen, id_).find(line + "-titled") != std::string::npos;
    });
  }

  std::string names() {
    auto listed = cc_->command(fmt::format("list-windows -t @{} -F '#{{window_name}}|#{{pane_title}}'", id_));
    return listed && listed->body.size() == 1 ? listed->body[0] : "(no answer)";
  }

  DaemonEnv env_;
  uint64_t id_ = 0;
  std::unique_ptr<CcLines> cc_;
};

bool renamed_to(const std::vector<std::string>& lines, uint64_t id, const std::string& title) {
  return std::find(lines.begin(), lines.end(), fmt::format("%window-renamed @{} {}", id, title)) != lines.end();
}

// The notification may come before the output or the reply that an earlier
// wait was reading for, in which case that wait has already taken it.
bool renamed_or_waits(CcLines& cc, std::vector<std::string>* seen, uint64_t id, const std::string& title) {
  return renamed_to(*seen, id, title) || cc.wait_for_line(fmt::format("%window-renamed @{} {}", id, title), seen);
}

TEST_F(SessionName, AGivenNameOutlastsTheProgramsTitlesAndAnUpgrade) {
  ASSERT_NE(id_, 0u);
  std::vector<std::string> seen;
  // Until someone names it, the session takes the program's title.
  ASSERT_TRUE(retitle("one", &seen));
  ASSERT_TRUE(renamed_or_waits(*cc_, &seen, id_, "prog-one"));

  // iTerm2 renames its tab so.
  seen.clear();
  auto renamed = cc_->command(fmt::format("rename-window -t @{} 'my tab'", id_), &seen);
  ASSERT_TRUE(renamed && !renamed->failed);
  ASSERT_TRUE(renamed_or_waits(*cc_, &seen, id_, "my tab"));

  seen.clear();
  ASSERT_TRUE(retitle("two", &seen));
  // The program's title no longer renames the window; it is the pane's.
  EXPECT_FALSE(renamed_to(seen, id_, "prog-two")) << fmt::format("{}", fmt::join(seen, "\n"));
  EXPECT_EQ(names(), "my tab|prog-two");

  // `rename` from a shell does the same, and `ls` shows the name.
  int status = -1;
  shell(mq_at(env_.daemon().home(), fmt::format("rename {} 'build logs'", id_)), &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(cc_->wait_for_line(fmt::format("%window-renamed @{} build logs", id_)));
  seen.clear();
  ASSERT_TRUE(retitle("three", &seen));
  EXPECT_FALSE(renamed_to(seen, id_, "prog-three"));
  TmuxPane terminal("sh -c " + quote(mq_at(env_.daemon().home(), "ls") + "; exec cat"), 120, 10);
  ASSERT_TRUE(terminal.wait_text("TITLE / COMMAND")) << terminal.screen();
  EXPECT_TRUE(terminal.wait_text(" build logs (/bin/sh -c")) << terminal.screen();

  // The name is carried state: a new executable keeps it, and the
  // program's later titles still leave it be.
  const fs::path copy = env_.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  std::string upgraded = shell(mq_at(env_.daemon().home(), "upgrade --exe " + quote(copy.string())) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << upgraded << env_.daemon().log();
  seen.clear();
  ASSERT_TRUE(retitle("four", &seen)) << env_.daemon().log();
  EXPECT_FALSE(renamed_to(seen, id_, "prog-four"));
  EXPECT_EQ(names(), "build logs|prog-four");
}

// The user's terminal (a tmux pane) attached to the session: its title is
// the program's until the session is named, then the name, whatever the
// program sets, in this attach, in the next one and across an upgrade.
TEST_F(SessionName, AnAttachedTerminalsTitleIsTheGivenName) {
  ASSERT_NE(id_, 0u);
  const fs::path& home = env_.daemon().home();
  auto attach = [&] { return std::make_unique<TmuxPane>("exec " + mq_at(home, fmt::format("attach {}", id_)), 100, 20); };
  auto title_of = [](const TmuxPane& pane) { return pane.format("#{pane_title}"); };
  // Types LINE into the attached session and waits until the program has
  // set its title for it (the title comes before the line that says so).
  auto retitle = [](const TmuxPane& pane, const std::string& line) {
    pane.type(line);
    pane.press("Enter");
    return pane.wait_text(line + "-titled");
  };

  auto pane = attach();
  ASSERT_TRUE(retitle(*pane, "one")) << pane->screen();
  EXPECT_TRUE(eventually([&] { return title_of(*pane) == "prog-one"; })) << title_of(*pane);

  int status = -1;
  shell(mq_at(home, fmt::format("rename {} 'build logs'", id_)), &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return title_of(*pane) == "build logs"; })) << title_of(*pane);
  ASSERT_TRUE(retitle(*pane, "two")) << pane->screen();
  EXPECT_EQ(title_of(*pane), "build logs");

  // A terminal that attaches later shows the name at once.
  pane->press("C-]");
  ASSERT_TRUE(pane->wait_dead()) << pane->screen();
  pane = attach();
  EXPECT_TRUE(eventually([&] { return title_of(*pane) == "build logs"; })) << title_of(*pane);
  ASSERT_TRUE(retitle(*pane, "three")) << pane->screen();
  EXPECT_EQ(title_of(*pane), "build logs");

  // The attach is carried to a new executable, which knows the name.
  const fs::path copy = env_.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  std::string upgraded = shell(mq_at(home, "upgrade --exe " + quote(copy.string())) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << upgraded << env_.daemon().log();
  ASSERT_TRUE(retitle(*pane, "four")) << pane->screen() << env_.daemon().log();
  EXPECT_EQ(title_of(*pane), "build logs");
  // The program's title is still the pane's in control mode.
  EXPECT_EQ(names(), "build logs|prog-four");
  pane->press("C-]");
  ASSERT_TRUE(pane->wait_dead()) << pane->screen();
  pane = attach();
  ASSERT_TRUE(retitle(*pane, "five")) << pane->screen();
  EXPECT_EQ(title_of(*pane), "build logs");
}

}  // namespace
}  // namespace mq::testing
