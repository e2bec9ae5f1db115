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

#include "daemon/state/carry.hpp"
#include "daemon/cc/format.hpp"
#include "daemon/cc/mod.hpp"
#include "daemon/session/handoff.hpp"
#include "daemon/upgrade/resume.hpp"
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
  const std::shared_ptr<daemon::DaemonState>& shared() const { return state_; }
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

  // A client on a socket pair that an upgrade may carry, as a control-socket
  // connection is.
  std::unique_ptr<CcLines> carried_client(uint64_t viewer_id = 9, AccessMode access = AccessMode::ReadWrite) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    auto socket = std::make_shared<daemon::LocalSocket>(asio::make_strand(io_), asio::local::stream_protocol(), sv[0]);
    auto handle = std::make_shared<daemon::CarryHandle>();
    handle->guard = std::make_unique<daemon::CarryGuard>(state_);
    handle->state = state_;
    handle->name = "carried";
    handle->viewer_id = viewer_id;
    handle->descriptor = sv[0];
    handle->mode = access;
    auto [reader, writer] = daemon::local_halves(socket);
    asio::co_spawn(socket->get_executor(),
                   daemon::cc::run_control_mode(std::move(handle), nullptr, {}, "carried", std::move(reader),
                                                std::move(writer), state_, viewer_id, access),
                   asio::detached);
    return std::make_unique<CcLines>(sv[1], sv[1]);
  }

  // The connections an upgrade has collected, taken out of the daemon.
  std::vector<daemon::CarriedViewer> take_carried() {
    std::vector<daemon::CarriedViewer> out;
    for (auto& c : state_->carried.take()) out.push_back(std::move(c.record));
    return out;
  }

  // What an upgrade collects once it has raised the carry signal and every
  // connection has answered; the signal is lowered again, so that the
  // records can be resumed in this same state.
  std::vector<daemon::CarriedViewer> carry_all() {
    state_->carry_signal.send(true);
    const bool answered = viewer::eventually([&] { return *state_->pending_carries.borrow() == 0; }, 10s);
    auto carried = answered ? take_carried() : std::vector<daemon::CarriedViewer>{};
    state_->carry_signal.send(false);
    return carried;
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
  for (const char* line : {"send-keys -t %1 y", "new-window", "kill-window", "rename-window x",
                           "resize-window -x 90 -y 30", "refresh-client -C 90x30"}) {
    SCOPED_TRACE(line);
    auto b = reader->command(line, &seen);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->failed);
    EXPECT_THAT(b->body, ElementsAre("read-only client"));
  }
  EXPECT_EQ(pane_bytes(seen, pane).find("wants to join"), std::string::npos);
  EXPECT_FALSE(decision.recv_blocking_for(std::chrono::milliseconds(0)));
  auto size = reader->command(fmt::format("display -p -t %{} '#{{window_width}}x#{{window_height}}'", pane));
  ASSERT_TRUE(size);
  EXPECT_THAT(size->body, ElementsAre("80x24"));
  (void)id;
}

// ---- hostile formats ----

// What a read-only client may send to display-message: formats nested far
// past any real use answer or are refused, and the daemon serves on.
TEST(CcHostileFormats, DeepNestingAnswersOrFailsAndTheDaemonServesOn) {
  InProcess daemon;
  (void)daemon.session("exec cat");
  auto cc = daemon.client(AccessMode::ReadOnly, 8);
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
  std::string nested;
  for (int i = 0; i < 50'000; ++i) nested += "#{?session_name,";
  nested += "in";
  for (int i = 0; i < 50'000; ++i) nested += ",z}";
  const struct {
    std::string line;
    bool failed;
    std::string body;
  } cases[] = {
      {"display-message -p \"#{" + std::string(30'000, '?') + ",a,b}\"", false, "b"},
      {"display-message -p '" + nested + "'", true, std::string(daemon::cc::kFormatTooDeep)},
      {"display-message -p after", false, "after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto b = cc->command(c.line);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->failed, c.failed);
    EXPECT_THAT(b->body, ElementsAre(c.body));
  }
}

// A long session name copied many times over by one short format: the
// reply is refused past the limit, for one line as for the lines of a list,
// and the client carries on.
TEST(CcHostileFormats, AMultiplyingFormatIsRefusedPastItsLimit) {
  InProcess daemon;
  for (int i = 0; i < 3; ++i) (void)daemon.session("exec cat");
  auto cc = daemon.client();
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
  // As long a name as a session may have: the format multiplies it.
  ASSERT_TRUE(cc->command("rename-session " + std::string(1'000, 'n')));
  auto copies = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "#{session_name}";
    return f;
  };
  const std::string refused = daemon::cc::format_too_long_error(daemon::cc::kFormatOutputLimit);
  const struct {
    std::string line;
    bool failed;
    size_t bytes;  // of the one line that answers
  } cases[] = {
      {"display-message -p '" + copies(40'000) + "'", true, refused.size()},
      {"display-message -p '" + copies(4'000) + "'", false, 4'000'000},
      // 1.5 MB for each of three windows.
      {"list-windows -F '" + copies(1'500) + "'", true, refused.size()},
      {"display-message -p '#{session_windows}'", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    auto b = cc->command(c.line);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->failed, c.failed);
    ASSERT_EQ(b->body.size(), 1u);
    EXPECT_EQ(b->body[0].size(), c.bytes);
    if (c.failed) {
      EXPECT_EQ(b->body[0], refused);
    }
  }
}

// ---- user options ----

// An option holds at most 64 KiB and a table 1 MiB, entries' own cost
// included; a read-only client's options are its own.
TEST(CcOptions, AreBoundedAndAReadOnlyClientKeepsItsOwn) {
  InProcess daemon;
  // A window, so that a pane option has a pane.
  (void)daemon.session("exec cat");
  auto writer = daemon.client(AccessMode::ReadWrite, 7);
  auto reader = daemon.client(AccessMode::ReadOnly, 8);
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*writer));
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*reader));
  const std::string too_long = "option longer than 65536 bytes";
  const std::string too_many = "options would take more than 1048576 bytes";
  auto set = [](CcLines& cc, const std::string& name, std::size_t size) {
    return cc.command(fmt::format("set-option {} {}", name, std::string(size, 'v')));
  };
  auto shown = [](CcLines& cc, const std::string& name) {
    auto block = cc.command("show-options -v " + name);
    return block && !block->body.empty() ? block->body.front() : std::string();
  };
  for (CcLines* cc : {writer.get(), reader.get()}) {
    const bool read_only = cc == reader.get();
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    const std::string at = read_only ? "@ro" : "@rw";
    const struct {
      std::string name;
      std::size_t size;
      std::optional<std::string> refused;
    } cases[] = {
        {at + "-exact", 65'536 - at.size() - 6, std::nullopt},
        {at + "-over", 65'536 - at.size() - 5 + 1, too_long},
        {"-p " + at + "-pane-over", 65'536, too_long},
    };
    for (const auto& c : cases) {
      auto block = set(*cc, c.name, c.size);
      ASSERT_TRUE(block) << c.name;
      EXPECT_EQ(block->failed, c.refused.has_value()) << c.name;
      if (c.refused) {
        EXPECT_THAT(block->body, ElementsAre(*c.refused)) << c.name;
      }
    }
    // Fifteen more of 64,000 bytes fill the table; a sixteenth does not fit,
    // while one already there may still change.
    for (int k = 0; k < 15; ++k) {
      auto block = set(*cc, fmt::format("{}{}", at, k), 64'000);
      ASSERT_TRUE(block && !block->failed) << k;
    }
    auto over = set(*cc, at + "-one-more", 64'000);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->failed);
    EXPECT_THAT(over->body, ElementsAre(too_many));
    auto again = set(*cc, at + "0", 64'000);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->failed);
  }
  // The read-only client sees the daemon's options and its own; nobody
  // else sees its own, and they go with it.
  ASSERT_TRUE(writer->command("set-option @shared yes"));
  EXPECT_EQ(shown(*reader, "@shared"), "yes");
  ASSERT_TRUE(reader->command("set-option @shared no"));
  EXPECT_EQ(shown(*reader, "@shared"), "no");
  EXPECT_EQ(shown(*writer, "@shared"), "yes");
  EXPECT_EQ(shown(*writer, "@ro0"), "");
  for (const auto& [name, value] : daemon.state().control_mode_options.copy())
    EXPECT_FALSE(name.starts_with("@ro")) << name;
}

// ---- lagging panes ----

// The session drops a pane's pump once more than 4 MiB wait for it. The
// runtime thread is held up while the program writes 8 MB, so the pump
// cannot keep up; the program then touches a file of its own.
TEST(CcLaggingPane, IsPausedWithFlowControlAndRepaintedWithout) {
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
    } else {
      // What the session dropped is made good: the pane is drawn again from
      // its screen, a repaint that opens with a CAN byte.
      PaneView repaint{*cc, pane};
      EXPECT_TRUE(repaint.shows("\x18"));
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

// ---- a client that stops reading ----

// Who controls session `id` now.
std::optional<uint64_t> controller_of(InProcess& daemon, uint64_t id) {
  for (const auto& s : daemon.state().registry->list_sessions())
    if (s.id == id) return s.controller;
  return std::nullopt;
}

// Commands that each answer a kilobyte, sent by a client that does not read
// its answers, in a thread of their own: once the daemon has ended the
// client it reads no more, and the send then fails.
std::thread ask_without_reading(CcLines& cc, int commands) {
  return std::thread([&cc, commands] {
    std::string batch;
    for (int k = 0; k < commands; ++k) batch += "display-message -p '#{session_name}'\n";
    try {
      cc.send(batch);
    } catch (const std::exception&) {
    }
  });
}

// A client that asks without reading: its answers wait for it up to the
// backlog's limit, then its commands wait, and after a quarter mebibyte
// more of them it is ended as too far behind. What it had not read is
// dropped; when it reads again it finds whole lines, then the reason, then
// the end of the stream.
TEST(CcTooFarBehind, AClientThatAsksWithoutReadingIsEndedWithTheReason) {
  InProcess daemon;
  const uint64_t pane = daemon.session("exec cat");
  auto cc = daemon.client();
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
  ASSERT_TRUE(viewer::eventually([&] { return controller_of(daemon, pane) == std::optional<uint64_t>(7); }));
  const std::string name(1000, 'n');
  auto renamed = cc->command("rename-session " + name);
  ASSERT_TRUE(renamed && !renamed->failed);
  auto too_long = cc->command("rename-session " + std::string(1025, 'n'));
  ASSERT_TRUE(too_long && too_long->failed);
  EXPECT_THAT(too_long->body, ElementsAre("session name longer than 1024 bytes"));

  // 4 MiB of answers, what the sockets hold, and 256 KiB of commands more,
  // many times over.
  constexpr int kCommands = 40'000;
  auto asking = ask_without_reading(*cc, kCommands);
  // The client is ended: it no longer watches the session.
  EXPECT_TRUE(viewer::eventually([&] { return !controller_of(daemon, pane).has_value(); }));
  std::vector<std::string> lines;
  EXPECT_TRUE(cc->ends(&lines));
  cc->close_input();  // a daemon that kept the client reads on: the send ends
  asking.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "%exit too far behind");
  EXPECT_EQ(lines.back(), "\x1b\\");
  std::size_t answered = 0;
  for (std::size_t k = 0; k + 2 < lines.size(); ++k) {
    const std::string& line = lines[k];
    const bool whole = line == name || line.starts_with("%begin ") || line.starts_with("%end ");
    EXPECT_TRUE(whole) << k << ": " << line.substr(0, 80);
    if (!whole) break;
    answered += line.starts_with("%end ");
  }
  EXPECT_LT(answered, std::size_t(kCommands / 2));
}

// ---- carrying a client across an upgrade ----

// A client that has stopped reading is carried at once, with what it has
// not read: once it reads again it finds every answer, in order, and goes
// on in the next process where it was.
TEST(CcCarry, AClientThatStoppedReadingIsCarriedWithWhatItHasNotRead) {
  InProcess daemon;
  (void)daemon.session("exec cat");
  auto cc = daemon.carried_client();
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
  const std::string name(1000, 'n');
  auto renamed = cc->command("rename-session " + name);
  ASSERT_TRUE(renamed && !renamed->failed);
  // More than the sockets hold, less than the backlog's limit; the option
  // says the daemon has run them all.
  constexpr int kCommands = 2'000;
  auto asking = ask_without_reading(*cc, kCommands);
  asking.join();
  cc->send_line("set-option @asked yes");
  ASSERT_TRUE(viewer::eventually([&] {
    return daemon.state().control_mode_options.copy().contains("@asked");
  }));

  auto carried = daemon.carry_all();
  ASSERT_EQ(carried.size(), 1u);
  auto* kind = std::get_if<daemon::carried::ControlMode>(&carried[0].kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_FALSE(kind->state.pending_output.empty());
  daemon::resume_viewers(std::move(carried), daemon.shared(), daemon.io().get_executor());

  std::vector<std::string> seen;
  for (int k = 0; k <= kCommands; ++k) {
    auto block = cc->next_block(&seen);
    ASSERT_TRUE(block) << k;
    EXPECT_EQ(block->number, renamed->number + 1 + uint64_t(k));
    if (k < kCommands) {
      EXPECT_THAT(block->body, ElementsAre(name)) << k;
    }
  }
  auto after = cc->command("display-message -p after", &seen);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->number, renamed->number + kCommands + 2);
  EXPECT_THAT(after->body, ElementsAre("after"));
  for (const auto& line : seen) EXPECT_FALSE(line.starts_with("%exit") || line.starts_with("\x1bP1000p")) << line;
}

// A read-only client's own options go with it across an upgrade and stay
// its own there.
TEST(CcCarry, AReadOnlyClientsOwnOptionsStayItsOwn) {
  InProcess daemon;
  auto writer = daemon.client();
  auto reader = daemon.carried_client(9, AccessMode::ReadOnly);
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*writer));
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*reader));
  ASSERT_TRUE(writer->command("set-option @shared yes"));
  ASSERT_TRUE(reader->command("set-option @mine ro"));

  auto carried = daemon.carry_all();
  ASSERT_EQ(carried.size(), 1u);
  auto* kind = std::get_if<daemon::carried::ControlMode>(&carried[0].kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->state.user_options,
            (std::vector<std::pair<std::string, std::string>>{{"@mine", "ro"}, {"@shared", "yes"}}));
  daemon::resume_viewers(std::move(carried), daemon.shared(), daemon.io().get_executor());

  for (const auto& [name, value] : {std::pair{"@mine", "ro"}, std::pair{"@shared", "yes"}}) {
    auto shown = reader->command(fmt::format("show-options -v {}", name));
    ASSERT_TRUE(shown);
    EXPECT_THAT(shown->body, ElementsAre(value)) << name;
  }
  EXPECT_FALSE(daemon.state().control_mode_options.copy().contains("@mine"));
}

TEST(CcLineReader, StopsForACarryWithoutTakingAByteMore) {
  asio::io_context io;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto socket = std::make_shared<daemon::LocalSocket>(io, asio::local::stream_protocol(), sv[0]);
  auto [reader, writer] = daemon::local_halves(socket);
  auto [events_tx, events_rx] = async::unbounded<ClientEvent>();
  auto [carry_tx, carry_rx] = async::watch(false);
  std::optional<daemon::cc::ReaderRest> rest;
  asio::co_spawn(io,
                 daemon::cc::read_control_lines(Bytes{}, std::move(events_tx), std::move(reader), std::move(carry_rx)),
                 [&](std::exception_ptr, daemon::cc::ReaderRest r) { rest = std::move(r); });
  // The carriage return's line feed comes with the next read: it must not
  // become an empty line (a detach) on the other side.
  const std::string sent = "one\r\ntwo\r";
  ASSERT_EQ(::write(sv[1], sent.data(), sent.size()), ssize_t(sent.size()));
  while (io.run_one_for(50ms) > 0) {
  }
  ASSERT_EQ(::write(sv[1], "\nhal", 4), 4);
  carry_tx.send(true);
  io.restart();
  io.run_for(2s);
  ASSERT_TRUE(rest.has_value() && rest->has_value());
  std::vector<std::string> lines;
  while (auto ev = events_rx.try_recv().value) {
    ASSERT_TRUE(std::holds_alternative<daemon::cc::Line>(*ev));
    lines.push_back(std::get<daemon::cc::Line>(*ev).text);
  }
  EXPECT_THAT(lines, ElementsAre("one", "two"));
  // Whatever the reader took is handed back; the rest is still in the socket.
  auto& [half, unread] = **rest;
  ASSERT_EQ(::write(sv[1], "f\n", 2), 2);
  std::string kept(unread.begin(), unread.end());
  char more[16];
  ssize_t n = ::recv(sv[0], more, sizeof more, MSG_DONTWAIT);
  if (n > 0) kept.append(more, std::size_t(n));
  EXPECT_EQ(kept, "hal" "f\n");
  ::close(sv[1]);
}

TEST(CcCarry, AClientGoesOnWhereItWasWithNoLineLostOrRepeated) {
  InProcess daemon;
  const uint64_t live = daemon.session("echo before-upgrade; exec cat");
  const uint64_t paused = daemon.session("exec cat");
  const uint64_t ending = daemon.session("exec cat");
  auto cc = daemon.carried_client();
  ASSERT_NO_FATAL_FAILURE(skip_start_block(*cc));
  ASSERT_TRUE(cc->command("refresh-client -f pause-after=30"));
  ASSERT_TRUE(cc->command(fmt::format("refresh-client -A %{}:pause", paused)));
  ASSERT_TRUE(cc->command("set-option @colour teal"));
  ASSERT_TRUE(cc->command(fmt::format("select-window -t @{}", live)));
  auto last = cc->command("display-message -p '#{window_id}'");
  ASSERT_TRUE(last);
  EXPECT_THAT(last->body, ElementsAre(fmt::format("@{}", live)));

  // Two whole lines and half of a third arrive as the upgrade starts: each
  // whole line is either answered here or carried, in order, and the half
  // line goes with the connection.
  {
    auto release = daemon.hold_up();
    cc->send("display-message -p first\ndisplay-message -p second\nlist-win");
    daemon.state().carry_signal.send(true);
    release.set_value();
  }
  ASSERT_TRUE(viewer::eventually([&] { return *daemon.state().pending_carries.borrow() == 0; }, 10s));
  auto carried = daemon.take_carried();
  ASSERT_EQ(carried.size(), 1u);
  std::vector<std::string> answered;
  for (auto& line : cc->drain(300ms)) {
    EXPECT_NE(line, "\x1b\\");
    EXPECT_FALSE(line.starts_with("%exit")) << line;
    if (line == "first" || line == "second") answered.push_back(line);
  }
  auto& record = carried[0];
  auto* kind = std::get_if<daemon::carried::ControlMode>(&record.kind);
  ASSERT_NE(kind, nullptr);
  std::string pending(record.pending_input.begin(), record.pending_input.end());
  std::string expected_pending;
  for (const char* word : {"first", "second"})
    if (std::find(answered.begin(), answered.end(), word) == answered.end())
      expected_pending += fmt::format("display-message -p {}\n", word);
  // What the reader had not taken yet is still in the socket.
  EXPECT_TRUE((expected_pending + "list-win").starts_with(pending)) << pending;
  const auto& state = kind->state;
  EXPECT_EQ(state.current_window, std::optional<uint64_t>(live));
  ASSERT_EQ(state.windows.size(), 3u);
  EXPECT_TRUE(state.windows[1].paused && !state.windows[0].paused && !state.windows[2].paused);
  EXPECT_EQ(state.pause_after, std::optional<uint32_t>(30));
  EXPECT_EQ(state.user_options, (std::vector<std::pair<std::string, std::string>>{{"@colour", "teal"}}));

  // While the daemon is being replaced, one session ends and one starts.
  daemon.state().registry->kill_session(ending);
  ASSERT_TRUE(viewer::eventually([&] { return !daemon.state().registry->get_session(ending); }));
  const uint64_t started = daemon.session("exec cat");
  daemon.state().carry_signal.send(false);
  daemon::resume_viewers(std::move(carried), daemon.shared(), daemon.io().get_executor());

  // The client's next bytes finish the half line. The carried lines are
  // answered first, numbered on from where the client was.
  cc->send("dows -F '#{window_id}'\n");
  const auto carried_lines = std::size_t(std::count(expected_pending.begin(), expected_pending.end(), '\n'));
  std::vector<std::string> seen;
  std::vector<CcBlock> blocks;
  for (std::size_t k = 0; k < carried_lines + 1; ++k) {
    auto block = cc->next_block(&seen);
    ASSERT_TRUE(block) << fmt::format("{}", fmt::join(seen, "\n"));
    EXPECT_EQ(block->number, last->number + 1 + answered.size() + k);
    blocks.push_back(*block);
  }
  EXPECT_THAT(blocks.back().body,
              ElementsAre(fmt::format("@{}", live), fmt::format("@{}", paused), fmt::format("@{}", started)));
  PaneView view{*cc, live};
  view.add(seen);
  EXPECT_TRUE(view.shows("before-upgrade"));
  const std::string all = fmt::format("{}", fmt::join(seen, "\n"));
  EXPECT_EQ(all.find("\x1bP1000p"), std::string::npos) << all;
  EXPECT_NE(std::find(seen.begin(), seen.end(), fmt::format("%window-close @{}", ending)), seen.end()) << all;
  EXPECT_NE(std::find(seen.begin(), seen.end(), fmt::format("%window-add @{}", started)), seen.end()) << all;
  EXPECT_EQ(pane_bytes(seen, paused), "");
}

}  // namespace
}  // namespace mq::testing
