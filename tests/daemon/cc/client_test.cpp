// Control-mode clients in this process, on a socket pair, against a real
// registry of real sessions and a real approval store: the line reader, the
// approval prompt drawn over a pane and decided from it, and panes whose
// session drops them because the client's runtime fell behind.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cc/mod.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"

namespace mq::testing {
namespace {

namespace asio = boost::asio;
using daemon::cc::ClientEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHost = "cc-host";

// A daemon's shared state in this process, with one runtime thread for the
// clients, which a test may hold up.
class InProcess {
 public:
  InProcess() {
    auto [upgrades, upgrade_rx] = async::unbounded<daemon::UpgradeRequest>();
    auto [carry, carry_rx] = async::watch(false);
    state_ = std::make_shared<daemon::DaemonState>(std::move(upgrades), std::move(carry));
    state_->hello_info.hostname = kHost;
    state_->registry = std::make_shared<daemon::Registry>();
    state_->approvals = std::make_shared<daemon::Approvals>();
    state_->blocking = pool_.get_executor();
    runner_ = std::thread([this] { io_.run(); });
  }
  ~InProcess() {
    for (const auto& s : state_->registry->list_sessions()) state_->registry->kill_session(s.id);
    work_.reset();
    io_.stop();
    runner_.join();
    pool_.join();
  }

  daemon::DaemonState& state() { return *state_; }
  asio::io_context& io() { return io_; }

  // A new client on a socket pair; the test holds the other end.
  std::unique_ptr<CcLines> client(AccessMode access = AccessMode::ReadWrite, uint64_t viewer_id = 7) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    auto socket = std::make_shared<daemon::LocalSocket>(asio::make_strand(io_), asio::local::stream_protocol(), sv[0]);
    auto [reader, writer] = daemon::local_halves(socket);
    asio::co_spawn(socket->get_executor(),
                   daemon::cc::run_control_mode(nullptr, nullptr, {}, "probe", std::move(reader), std::move(writer),
                                                state_, viewer_id, access),
                   asio::detached);
    return std::make_unique<CcLines>(sv[1], sv[1]);
  }

  uint64_t session(const std::string& script) {
    auto info = state_->registry->create_session({"/bin/sh", "-c", script}, 80, 24, std::nullopt);
    if (!info) throw std::runtime_error(info.error().to_string());
    return info->id;
  }

  // Holds up the runtime thread until the returned promise is set.
  std::promise<void> hold_up() {
    std::promise<void> release;
    asio::post(io_, [done = release.get_future().share()] { done.wait(); });
    return release;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::shared_ptr<daemon::DaemonState> state_;
  std::thread runner_;
};

// The bytes a client has been shown of one pane, read as they come.
struct PaneView {
  PaneView(CcLines& lines, uint64_t id) : cc(lines), pane(id) {}
  CcLines& cc;
  uint64_t pane;
  std::string bytes;
  std::size_t from = 0;
  std::size_t searched = 0;

  // Waits until `text` shows after the last mark.
  bool shows(std::string_view text) {
    auto found = [&] {
      std::size_t start = std::max(from, searched > text.size() ? searched - text.size() : 0);
      searched = bytes.size();
      return bytes.find(text, start) != std::string::npos;
    };
    if (found()) return true;
    return cc.wait_for([&](const std::string& line) {
      bytes += pane_bytes({line}, pane);
      return found();
    });
  }
  // Lines read by other means that may hold this pane's output.
  void add(const std::vector<std::string>& lines) { bytes += pane_bytes(lines, pane); }
  void mark() { from = searched = bytes.size(); }
  std::string since_mark() const { return bytes.substr(from); }
};

void skip_start_block(CcLines& cc) { ASSERT_TRUE(cc.wait_for_line(std::string("%session-changed $0 ") + kHost)); }

// ---- the line reader ----

TEST(CcLineReader, CutsLinesAtEveryLineEndAndDecodesThemWhole) {
  struct Case {
    std::string name;
    std::string initial;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"letter CR LF letter LF", "", {"a\r\nb\n"}, {"a", "b"}},
      {"CR and LF apart", "", {"a\r", "\nb\n"}, {"a", "b"}},
      {"bare CR and bare LF", "", {"a\rb\nc\r"}, {"a", "b", "c"}},
      {"LF CR is two ends", "", {"a\n\rb\n"}, {"a", "", "b"}},
      {"only Ctrl-C", "", {"\x03\x03\n"}, {""}},
      {"initial bytes first", "one\ntwo\nthr", {"ee\n"}, {"one", "two", "three"}},
      {"split character", "", {"\xe2\x94", "\x80\n"}, {"\xe2\x94\x80"}},
      {"invalid bytes", "", {"\xff" "A\n"}, {"\xef\xbf\xbd" "A"}},
      {"half line at the end", "", {"done\nhalf"}, {"done"}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto socket = std::make_shared<daemon::LocalSocket>(io, asio::local::stream_protocol(), sv[0]);
    auto [reader, writer] = daemon::local_halves(socket);
    auto [events_tx, events_rx] = async::unbounded<ClientEvent>();
    // The reader holds the only sender, so the channel closes when it ends.
    asio::co_spawn(io, daemon::cc::read_control_lines(Bytes(c.initial.begin(), c.initial.end()), std::move(events_tx),
                                                      std::move(reader)),
                   asio::detached);
    for (const auto& chunk : c.chunks) ASSERT_EQ(::write(sv[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
    ::shutdown(sv[1], SHUT_WR);
    io.restart();
    io.run();
    std::vector<std::string> lines;
    bool closed = false;
    while (auto ev = events_rx.try_recv().value) {
      if (auto* line = std::get_if<daemon::cc::Line>(&*ev)) lines.push_back(line->text);
      closed = closed || std::holds_alternative<daemon::cc::InputClosed>(*ev);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(closed);
    ::close(sv[1]);
  }
}

// ---- the approval prompt ----

TEST(CcApprovalPrompt, AJoinRequestIsDrawnOverThePaneAndDecidedFromIt) {
  InProcess daemon;
  const uint64_t pane = daemon.session("exec cat");
  auto cc = daemon.client();
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));

  PaneView view{*cc, pane};
  std::vector<std::string> seen;
  auto& approvals = *daemon.state().approvals;
  auto [first, first_decision] = approvals.add_approval(pane, "asker", pane, "owner");
  EXPECT_TRUE(view.shows(fmt::format("Session {} (asker) wants to join session {} (owner)'s sandbox.", pane, pane)));
  view.mark();
  auto [second, second_decision] = approvals.add_approval(pane, "second", pane, "owner");
  EXPECT_TRUE(view.shows("Allow?  y = yes   n = no   (1 more waiting)"));

  // Anything but a lone y or n is swallowed and decides nothing.
  for (const char* keys : {"yes", "-l x"}) {
    auto b = cc->command(fmt::format("send-keys -t %{} {}", pane, keys), &seen);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->failed);
  }
  view.add(seen);
  view.mark();
  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} y", pane), &seen));
  auto decided = first_decision.recv_blocking_for(viewer::kGuard);
  ASSERT_TRUE(decided && decided->ok());
  EXPECT_TRUE(**decided);
  EXPECT_TRUE(view.shows(fmt::format("Session {} (second) wants", pane)));
  EXPECT_THAT(view.since_mark(), Not(HasSubstr("more waiting")));

  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} N", pane)));
  decided = second_decision.recv_blocking_for(viewer::kGuard);
  ASSERT_TRUE(decided && decided->ok());
  EXPECT_FALSE(**decided);
  EXPECT_TRUE(approvals.list_approvals().empty());

  // The box is gone and keys reach the program again; nothing typed while
  // the prompt was up did.
  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} typed Enter", pane)));
  EXPECT_TRUE(view.shows("typed\r\ntyped\r\n"));
  auto capture = cc->command(fmt::format("capture-pane -p -t %{}", pane));
  ASSERT_TRUE(capture);
  EXPECT_THAT(capture->body, Not(::testing::Contains(HasSubstr("yes"))));
  EXPECT_THAT(capture->body, ::testing::Contains("typed"));
  (void)first;
  (void)second;
}

TEST(CcApprovalPrompt, APendingRequestIsShownAtOnceAndTheNoticeWhenNoRequestWaits) {
  InProcess daemon;
  const uint64_t pane = daemon.session("exec cat");
  auto& approvals = *daemon.state().approvals;
  auto [id, decision] = approvals.add_approval(pane, "early", pane, "owner");
  auto cc = daemon.client();
  PaneView view{*cc, pane};
  EXPECT_TRUE(view.shows("Session 1 (early) wants"));
  view.mark();
  approvals.drop_pending_approval(id, "gone");
  // Dropping the box repaints the pane from a fresh snapshot: the repaint
  // opens with a CAN byte.
  EXPECT_TRUE(view.shows("\x18"));
  (void)decision;
}

TEST(CcApprovalPrompt, AReadOnlyClientIsNotAskedAndMayNotType) {
  InProcess daemon;
  const uint64_t pane = daemon.session("exec cat");
  auto writer = daemon.client(AccessMode::ReadWrite, 7);
  auto reader = daemon.client(AccessMode::ReadOnly, 8);
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*writer));
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*reader));
  auto [id, decision] = daemon.state().approvals->add_approval(pane, "asker", pane, "owner");
  PaneView view{*writer, pane};
  ASSERT_TRUE(view.shows("wants to join"));
  std::vector<std::string> seen;
  for (const char* line : {"send-keys -t %1 y", "new-window", "kill-window", "rename-window x"}) {
    SCOPED_TRACE(line);
    auto b = reader->command(line, &seen);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->failed);
    EXPECT_THAT(b->body, ElementsAre("read-only client"));
  }
  EXPECT_EQ(pane_bytes(seen, pane).find("wants to join"), std::string::npos);
  EXPECT_FALSE(decision.recv_blocking_for(std::chrono::milliseconds(0)));
  (void)id;
}

// ---- lagging panes ----

// The session drops a pane's pump once more than 4 MiB wait for it. The
// runtime thread is held up while the program writes 8 MB, so the pump
// cannot keep up; the program then touches a file of its own.
TEST(CcLaggingPane, IsPausedWithFlowControlAndSilentlyReattachedWithout) {
  for (bool flow_control : {true, false}) {
    SCOPED_TRACE(flow_control ? "pause-after" : "no flow control");
    InProcess daemon;
    TempDir dir("mq-cc-lag");
    const std::string go = dir.file("go"), done = dir.file("done"), later = dir.file("later");
    auto cc = daemon.client();
    ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
    if (flow_control) {
      ASSERT_TRUE(cc->command("refresh-client -f pause-after=1"));
    }
    // The program floods the pane on `go`, and writes one more word on
    // `later`.
    const uint64_t pane = daemon.session(fmt::format(
        "until [ -e {0} ]; do sleep 0.05; done; head -c 8000000 /dev/zero | tr '\\0' x; touch {1}; "
        "until [ -e {2} ]; do sleep 0.05; done; echo hidden; exec cat",
        quote(go), quote(done), quote(later)));
    ASSERT_TRUE(cc->wait_for_line(fmt::format("%window-add @{}", pane)));

    auto release = daemon.hold_up();
    std::fclose(std::fopen(go.c_str(), "w"));
    ASSERT_TRUE(viewer::eventually([&] { return std::filesystem::exists(done); }));
    release.set_value();
    if (!flow_control) std::fclose(std::fopen(later.c_str(), "w"));

    const std::string pause = fmt::format("%pause %{}", pane);
    std::vector<std::string> seen;
    if (flow_control) {
      ASSERT_TRUE(cc->wait_for_line(pause, &seen));
      // Paused: what the program writes now is not shown.
      seen.clear();
      std::fclose(std::fopen(later.c_str(), "w"));
      ASSERT_TRUE(viewer::eventually([&] {
        auto c = cc->command(fmt::format("capture-pane -p -t %{}", pane), &seen);
        return c && std::any_of(c->body.begin(), c->body.end(), [](auto& l) { return l.ends_with("hidden"); });
      }));
      EXPECT_EQ(pane_bytes(seen, pane), "");
      ASSERT_TRUE(cc->command(fmt::format("refresh-client -A %{}:continue", pane), &seen));
    }
    PaneView view{*cc, pane};
    ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} -l shown", pane), &seen));
    view.add(seen);
    bool paused_again = false;
    EXPECT_TRUE(cc->wait_for([&](const std::string& line) {
      paused_again = paused_again || line == pause;
      view.bytes += pane_bytes({line}, pane);
      return view.bytes.find("shown") != std::string::npos;
    }));
    if (!flow_control) {
      EXPECT_FALSE(paused_again || std::find(seen.begin(), seen.end(), pause) != seen.end());
    }
  }
}

}  // namespace
}  // namespace mq::testing
