// `cc --all` against several real daemons on this machine, each with its
// own home, identity and host label, enrolled into one client home with the
// real `enroll` output and reached over SSH on the peer-to-peer endpoint.
// The merge homes on the build's default relay, so the suite runs in a
// network namespace of its own with a relay at that address, and in a mount
// namespace of its own whose /etc/hostname gives each daemon its label.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cc/parse.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/ssh_access.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool starts(const std::string& line, const std::string& prefix) { return line.starts_with(prefix); }

// The numbers of the window ids in a body of "@N" lines.
std::vector<uint64_t> window_numbers(const std::vector<std::string>& body) {
  std::vector<uint64_t> ids;
  for (const auto& l : body)
    if (starts(l, "@")) ids.push_back(std::stoull(l.substr(1)));
  return ids;
}

// True when a line of `seen` already matches, else once the next match
// comes (added to `seen` with the lines before it).
bool seen_or_next(CcLines& cc, std::vector<std::string>& seen, const std::function<bool(const std::string&)>& match) {
  return std::any_of(seen.begin(), seen.end(), match) || cc.wait_for(match, &seen);
}

size_t in_range(const std::vector<uint64_t>& ids, uint64_t machine) {
  return std::count_if(ids.begin(), ids.end(), [&](uint64_t id) { return id / 10000 == machine; });
}

class MergedControlMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool entered = default_relay_port() && enter_private_network() && enter_private_hostname();
    private_ = entered;
  }

  void SetUp() override {
    if (!private_) GTEST_SKIP() << "needs root for network and mount namespaces and a loopback default relay";
    relay_ = std::make_unique<Relay>(dir_.path(), *default_relay_port());
    fs::create_directories(client() / ".ssh");
    int status = -1;
    // The key sits where ssh-keygen puts it by default: the merge finds it
    // by the certificate, as no IdentityFile is written.
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C laptop -f {}", quote(key())), &status);
    ASSERT_EQ(status, 0);
  }

  fs::path client() const { return dir_.path() / "client"; }
  std::string key() const { return (client() / ".ssh/id_ed25519").string(); }

  // A daemon whose host label is `label`, running `sessions` sessions of
  // cat, enrolled into the client home.
  Daemon& add_machine(const std::string& label, int sessions) {
    std::ofstream("/etc/hostname", std::ios::trunc) << label << "\n";
    auto home = dir_.path() / label;
    machines_.push_back(std::make_unique<Daemon>(home, relay_->url()));
    Daemon& d = *machines_.back();
    EXPECT_TRUE(d.wait_ready()) << d.out() << d.log();
    int status = -1;
    std::string failed = enrol_client_home(home, key() + ".pub", client(), &status);
    EXPECT_EQ(status, 0) << failed;
    for (int i = 0; i < sessions; ++i) {
      std::string out = shell(fmt::format("{} --home {} new 80 24 -- cat 2>&1", quote(built("app/marrowquill")),
                                          quote(home.string())),
                              &status);
      EXPECT_EQ(status, 0) << out;
    }
    return d;
  }

  // `cc --all ARGS` as the client.
  std::unique_ptr<CcProcess> merge(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"env", "HOME=" + client().string(), built("app/marrowquill"), "cc", "--all"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CcProcess>(std::move(argv), err_file());
  }
  std::string err_file() const { return dir_.file("merge.err"); }

  // The merged start block: one session named "marrowquill".
  void expect_start_block(CcLines& cc) const {
    auto first = cc.next_line();
    ASSERT_TRUE(first) << read_file(err_file());
    ASSERT_TRUE(starts(*first, "\x1bP1000p%begin ")) << *first;
    ASSERT_TRUE(first->ends_with(" 1 0")) << *first;
    const std::string time = first->substr(14, first->size() - 14 - 4);
    EXPECT_EQ(cc.next_line(), "%end " + time + " 1 0");
    EXPECT_EQ(cc.next_line(), "%session-changed $0 marrowquill");
  }

  static inline bool private_ = false;
  TempDir dir_{"mq-merge"};
  std::unique_ptr<Relay> relay_;
  std::vector<std::unique_ptr<Daemon>> machines_;
};

TEST_F(MergedControlMode, WindowsOfEveryMachineAndCommandsRoutedByTheirTarget) {
  add_machine("alpha", 1);
  add_machine("beta", 2);
  Daemon& gamma = add_machine("gamma", 1);
  auto process = merge();
  CcLines& cc = process->lines();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(cc));

  std::vector<std::string> early;
  auto windows = cc.command("list-windows -F '#{window_id}'", &early);
  ASSERT_TRUE(windows) << read_file(err_file()) << fmt::format("{}", fmt::join(early, "\n"))
                       << process->wait_exit(1s).value_or(-1);
  EXPECT_EQ(windows->number, 2u);
  EXPECT_FALSE(windows->failed);
  auto ids = window_numbers(windows->body);
  ASSERT_EQ(ids.size(), 4u) << read_file(err_file());
  EXPECT_EQ(in_range(ids, 0), 1u);
  EXPECT_EQ(in_range(ids, 1), 2u);
  EXPECT_EQ(in_range(ids, 2), 1u);
  const uint64_t beta_second = ids[2], gamma_first = ids[3];

  // The target picks the machine; the reply speaks in merged numbers.
  for (uint64_t id : ids) {
    SCOPED_TRACE(id);
    auto shown = cc.command(fmt::format("display -p -t @{} '#{{window_id}} #{{session_name}}'", id));
    ASSERT_TRUE(shown);
    const char* label = id < 10000 ? "alpha" : id < 20000 ? "beta" : "gamma";
    EXPECT_THAT(shown->body, ElementsAre(fmt::format("@{} {}", id, label)));
  }

  // Keys reach beta's pane and its output comes back under the merged id.
  std::vector<std::string> seen;
  auto sent = cc.command(fmt::format("send-keys -t %{} 'hello merge' Enter", beta_second), &seen);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->failed) << fmt::format("{}", fmt::join(sent->body, "|"));
  EXPECT_TRUE(seen_or_next(cc, seen, [&](const std::string&) {
    return pane_bytes(seen, beta_second).find("hello merge") != std::string::npos;
  })) << fmt::format("{}", fmt::join(seen, "\n"));

  // select-window makes its machine current, and new-window follows it.
  auto selected = cc.command(fmt::format("select-window -t @{}", gamma_first));
  ASSERT_TRUE(selected);
  EXPECT_FALSE(selected->failed);
  std::vector<std::string> skipped;
  auto created = cc.command("new-window", &skipped);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->failed);
  EXPECT_TRUE(seen_or_next(cc, skipped, [](const std::string& l) { return starts(l, "%window-add @2"); }))
      << fmt::format("{}", fmt::join(skipped, "\n"));

  struct Case {
    std::string line;
    bool failed;
    std::vector<std::string> body;
  } cases[] = {
      {"select-window -t @30001", true, {"no machine 3 in this merge (3 connected)"}},
      {"send-keys -t %40001 x", true, {"no machine 4 in this merge (3 connected)"}},
      {"refresh-client -B name:%1:x", true, {"subscriptions are not supported"}},
      {"refresh-client -C 100x30", false, {}},
      {fmt::format("display -p -t @{} '@7 and %12'", beta_second), false, {"@10007 and %10012"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto b = cc.command(c.line);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->failed, c.failed);
    EXPECT_EQ(b->body, c.body);
  }

  // Several commands of a line get consecutive numbers.
  cc.send_line("display -p one ; display -p two");
  auto one = cc.next_block(), two = cc.next_block();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->number, one->number + 1);
  EXPECT_THAT(one->body, ElementsAre("one"));
  EXPECT_THAT(two->body, ElementsAre("two"));

  // A line that does not parse is one error, as a single daemon answers it,
  // and the next line is numbered on.
  auto unparsed = cc.command(R"(display -p a ; display -p "\u00")");
  ASSERT_TRUE(unparsed);
  EXPECT_TRUE(unparsed->failed);
  EXPECT_THAT(unparsed->body, ElementsAre(R"(parse error: invalid \u argument)"));
  auto next = cc.command("display -p next");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, unparsed->number + 1);

  // CR LF is one line end, as in the daemon's own control mode: no empty
  // line between the two, so no detach.
  cc.send("display -p crlf\r\ndisplay -p after\r\n");
  for (const char* want : {"crlf", "after"}) {
    std::vector<std::string> between;
    auto b = cc.next_block(&between);
    ASSERT_TRUE(b) << want;
    EXPECT_THAT(b->body, ElementsAre(want));
    EXPECT_EQ(std::find(between.begin(), between.end(), "%exit detached"), between.end());
  }
  // A line past the limit is refused and the merge goes on.
  cc.send(std::string(mq::daemon::cc::kInputLineLimit + 1, 'x') + "\ndisplay -p still\n");
  auto refused = cc.next_block();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->failed);
  EXPECT_THAT(refused->body, ElementsAre(mq::daemon::cc::line_too_long_error()));
  auto still = cc.next_block();
  ASSERT_TRUE(still);
  EXPECT_THAT(still->body, ElementsAre("still"));

  // A machine that goes away is announced; commands for it fail, the
  // others still answer.
  ASSERT_TRUE(gamma.stop());
  EXPECT_TRUE(cc.wait_for_line("%message gamma.marrowquill: disconnected"));
  auto gone = cc.command(fmt::format("display -p -t @{} x", gamma_first));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->failed);
  EXPECT_THAT(gone->body, ElementsAre("backend write failed"));
  auto alive = cc.command(fmt::format("display -p -t @{} '#{{session_name}}'", beta_second));
  ASSERT_TRUE(alive);
  EXPECT_THAT(alive->body, ElementsAre("beta"));

  // detach: its block, "%exit detached", then the end of the DCS.
  auto detached = cc.command("detach");
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->failed);
  std::vector<std::string> rest;
  EXPECT_TRUE(cc.ends(&rest));
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::find(rest.begin(), rest.end(), "%exit detached") != rest.end())
      << fmt::format("{}", fmt::join(rest, "\n"));
  EXPECT_EQ(rest.back(), "\x1b\\");
  EXPECT_EQ(process->wait_exit(), 0) << read_file(err_file());
}

TEST_F(MergedControlMode, UnreachableMachinesAreReportedAndTheOthersMerge) {
  {
    auto nothing = merge();
    EXPECT_EQ(nothing->wait_exit(), 1);
    EXPECT_THAT(read_file(err_file()),
                HasSubstr("Error: no enrolled machines under ~/.ssh/marrowquill (run `marrowquill enroll` on a "
                          "machine and follow its scp command)"));
  }
  add_machine("alpha", 1);
  Daemon& beta = add_machine("beta", 1);
  add_machine("gamma", 2);
  ASSERT_TRUE(beta.stop());

  {
    auto process = merge();
    CcLines& cc = process->lines();
    ASSERT_NO_FATAL_FAILURE(expect_start_block(cc));
    EXPECT_THAT(read_file(err_file()), HasSubstr("marrowquill: beta.marrowquill: "));
    // gamma, the third machine, takes the second range.
    auto windows = cc.command("list-windows -F '#{window_id} #{session_name}'");
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->body.size(), 3u);
    EXPECT_THAT(windows->body[0], ::testing::EndsWith(" alpha"));
    EXPECT_THAT(windows->body[1], ::testing::MatchesRegex("@1[0-9]{4} gamma"));
    EXPECT_THAT(windows->body[2], ::testing::MatchesRegex("@1[0-9]{4} gamma"));
    // CR LF is one line end; an empty line then ends the merge, and what
    // follows it is never run.
    cc.send("display -p crlf\r\ndisplay -p next\r\n\r\ndisplay -p never\n");
    for (const char* want : {"crlf", "next"}) {
      auto b = cc.next_block();
      ASSERT_TRUE(b) << want;
      EXPECT_THAT(b->body, ElementsAre(want));
    }
    std::vector<std::string> rest;
    EXPECT_TRUE(cc.ends(&rest));
    EXPECT_THAT(rest, ElementsAre("\x1b\\"));
    EXPECT_EQ(process->wait_exit(), 0) << read_file(err_file());
  }

  auto none = merge({"--host", "beta"});
  const auto none_status = none->wait_exit();
  std::string err = read_file(err_file());
  EXPECT_EQ(none_status, 1) << err;
  EXPECT_THAT(err, HasSubstr("marrowquill: beta.marrowquill: "));
  EXPECT_THAT(err, HasSubstr("Error: could not reach any machine"));
}

}  // namespace
}  // namespace mq::testing
