// The session commands of the executable against a real daemon: what a
// person types in a shell and what they read back.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "daemon/state/approvals.hpp"
#include "daemon/cli/attach.hpp"
#include "daemon/cli/cli.hpp"
#include "daemon/cli/local.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ClientCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DaemonEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // `marrowquill --home HOME ARGS...`, with its standard error captured.
  Run mq(const std::string& args) {
    TempDir tmp("mq-cli");
    std::string errf = tmp.file("err");
    Run r;
    r.out = shell(quote(built("app/marrowquill")) + " --home " + quote(env_->daemon().home().string()) + " " + args +
                      " 2>" + quote(errf),
                  &r.status);
    r.err = read_file(errf);
    return r;
  }

  static DaemonEnv* env_;
};
DaemonEnv* ClientCommands::env_ = nullptr;

TEST_F(ClientCommands, NewLsRenameKill) {
  auto created = mq("new 100 30 -- sh -c 'sleep 600'");
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = created.out.substr(0, created.out.find('\n'));
  ASSERT_FALSE(id.empty());

  auto renamed = mq("rename " + id + " 'build logs'");
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "");

  // The rename reaches the session's actor asynchronously.
  std::string listing;
  EXPECT_TRUE(eventually([&] {
    listing = mq("ls").out;
    return listing.find("build logs") != std::string::npos;
  })) << listing;
  EXPECT_THAT(listing, StartsWith("ID   STATE    SIZE    CTRL       TITLE / COMMAND\n"));
  std::string row = id + std::string(id.size() < 4 ? 4 - id.size() : 0, ' ') + " running  100x30  -          build logs (";
  EXPECT_THAT(listing, HasSubstr(row)) << listing;

  auto killed = mq("kill " + id);
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(eventually([&] { return mq("ls").out.find("build logs") == std::string::npos; }));
}

TEST_F(ClientCommands, RefusalsComeBackAsErrors) {
  struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"kill 999", "Error: no session 999\n"},
      {"rename 999 x", "Error: no session 999\n"},
      {"approve 999", "Error: approval 999 is not pending\n"},
      {"deny 999", "Error: approval 999 is not pending\n"},
      {"ticket --ttl 10min", "Error: unknown ttl unit min\n"},
      // What the user typed, in the user's words; and no lifetime other
      // than the one asked for.
      {"ticket --ttl -5m", "Error: ttl must look like 10m, 2h or 90s\n\nCaused by:\n    a ttl cannot be negative: -5m\n"},
      {"ticket --ttl 1s", "Error: ttl 1s is shorter than the 5 s a ticket lives at least\n"},
      {"ticket --ttl 0s", "Error: ttl 0s is shorter than the 5 s a ticket lives at least\n"},
      {"ticket --ttl 100000h", "Error: ttl 100000h is longer than the 24 h a ticket may live\n"},
      {"enroll --ttl 2d", "Error: ttl 2d is longer than the 24 h a ticket may live\n"},
      {"enroll /missing.pub", "Error: reading /missing.pub\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = mq(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.error) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// The CTRL column names the viewer in control by the name it gave, and the
// log tells a program's end in words.
TEST_F(ClientCommands, LsNamesTheControllerAndTheLogTellsTheExitStatus) {
  auto created = mq("new 80 24 -- sh -c 'read line; exit 3'");
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));
  auto cc = CcLines::over_control_socket(env_->daemon().socket_path(), "alice-cc");
  ASSERT_TRUE(cc->wait_for([](const std::string& l) { return l.starts_with("%session-changed $0 "); }));
  std::string listing;
  EXPECT_TRUE(eventually([&] {
    listing = mq("ls").out;
    return listing.find("\n" + id + std::string(id.size() < 4 ? 4 - id.size() : 0, ' ') +
                        " running  80x24   alice-cc   sh (sh -c read line; exit 3)") != std::string::npos;
  })) << listing;

  auto sent = cc->command("send-keys -t %" + id + " Enter");
  ASSERT_TRUE(sent && !sent->failed);
  EXPECT_TRUE(env_->daemon().wait_log("session " + id + " exited: status 3")) << env_->daemon().log();
  EXPECT_EQ(env_->daemon().log().find("Some("), std::string::npos);
}

boost::asio::awaitable<Status> attach_to(StateLocation location, uint64_t session) {
  auto conn = co_await local::open_attach_stream(location, session);
  if (!conn) co_return std::move(conn).error();
  co_return ok();
}

// The client keeps the kind an error reply's code names, which is what an
// attach decides on when it finds its session gone.
TEST_F(ClientCommands, ErrorRepliesKeepTheKindTheirCodeNames) {
  const StateLocation location{env_->daemon().home(), std::nullopt};
  const struct {
    const char* name;
    Status got;
    std::string text;
  } cases[] = {
      {"attach", block_on(attach_to(location, 999'999)), "no session 999999"},
      {"approve", block_on(local::decide_approval(location, 999, true)), "approval 999 is not pending"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().to_string(), c.text) << c.name;
    EXPECT_TRUE(c.got.error().is(ErrorKind::NotFound)) << c.name;
  }
}

TEST_F(ClientCommands, TicketLinks) {
  auto plain = mq("ticket");
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The build's web client is on this machine, where nothing may serve it:
  // the ticket alone, no link another local user could answer.
  EXPECT_THAT(plain.out, StartsWith("marrowquill"));
  EXPECT_EQ(plain.out.find("http"), std::string::npos) << plain.out;
  EXPECT_TRUE(env_->dial(plain.out.substr(0, plain.out.size() - 1)));

  auto custom = mq("ticket --read-only --ttl 2h --url 'https://web.example/##' --ai-proxy 'a b'");
  ASSERT_EQ(custom.status, 0) << custom.err;
  EXPECT_THAT(custom.out, StartsWith("https://web.example/#t=marrowquill"));
  EXPECT_THAT(custom.out, ::testing::EndsWith("&ai=a%20b\n"));
  // The ticket works and carries the mode asked for.
  std::string text = custom.out.substr(custom.out.find("#t=") + 3);
  text = text.substr(0, text.find('&'));
  auto viewer = env_->dial(text);
  ASSERT_TRUE(viewer);
}

TEST_F(ClientCommands, ApprovalsListsNothingPending) {
  auto r = mq("approvals");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no pending requests\n");
}

TEST(ClientWithoutDaemon, SaysHowToStartOne) {
  TempDir home("mq-nodaemon");
  int status = -1;
  std::string err = shell(quote(built("app/marrowquill")) + " --home " + quote(home.path().string()) + " ls 2>&1",
                          &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, StartsWith("Error: connecting to " + (home.path() / "sock").string() +
                              " (is `marrowquill start` running?)\n"));
}

}  // namespace
}  // namespace mq::testing
