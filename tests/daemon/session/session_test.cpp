#include "daemon/session/session.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/session/handoff.hpp"
#include "daemon/session/registry.hpp"
#include "platform/base/log.hpp"
#include "proto/messages.hpp"
#include "tests/daemon/support/session_fixture.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"

namespace mq::daemon {
namespace {

using namespace std::chrono_literals;
using namespace mq::daemon::fixture;

TEST(SessionRegistry, IdsCountFromOneAndFailedSpawnsUseTheirId) {
  Registry reg(text_codec());
  auto a = reg.create_session(sh("sleep 30"), 80, 24, std::nullopt);
  ASSERT_OK(a);
  auto bad = reg.create_session({"/nonexistent/prog"}, 80, 24, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "spawning /nonexistent/prog");
  auto c = reg.create_session(sh("sleep 30"), 100, 30, "/tmp");
  ASSERT_OK(c);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->cols, 100);
  EXPECT_EQ(c->cwd, "/tmp");
  EXPECT_EQ(a->title, "sh");
  EXPECT_EQ(a->command, "/bin/sh -c sleep 30");
  auto list = reg.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 1u);
  EXPECT_EQ(list[1].id, 3u);
  EXPECT_FALSE(reg.get_session(2).has_value());
  EXPECT_TRUE(reg.kill_session(1));
  EXPECT_FALSE(reg.kill_session(1));
  EXPECT_FALSE(reg.get_session(1).has_value());
  EXPECT_TRUE(reg.kill_session(3));
  // Listed until their programs are gone.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!reg.list_sessions().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reg.list_sessions().empty());
  EXPECT_EQ(Registry::refuse_sandbox({"sh"}).message(), "this daemon does not sandbox sessions (that is wendlark)");
}

// A session list is cut further only while it passes the frame limit: a
// queue that fails for another reason is answered at once, with the list as
// first cut and no second try.
TEST(SessionList, OnlyAListPastTheFrameLimitIsCutFurther) {
  // 2,000 records of two 256-byte texts pass the frame limit; halved, they fit.
  std::vector<SessionInfo> sessions(2000);
  for (auto& s : sessions) s.title = s.command = std::string(1000, 't');
  const struct {
    const char* name;
    std::optional<std::string> failure;  // the queue's own, at every try
    std::size_t tries;
    std::size_t text_bytes;
  } cases[] = {
      {"past the frame limit", std::nullopt, 2, kListTextMaxBytes / 2},
      {"stream gone", "the stream was closed", 1, kListTextMaxBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t tries = 0;
    std::vector<SessionInfo> last;
    auto queued = queue_session_list(sessions, [&](std::vector<SessionInfo> listed) -> Status {
      ++tries;
      last = listed;
      if (c.failure) return Error(*c.failure);
      Bytes out;
      return queue_reply(out, rep::Sessions{std::move(listed)});
    });
    ASSERT_EQ(queued.ok(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(queued.error().to_string(), *c.failure);
    }
    EXPECT_EQ(tries, c.tries);
    ASSERT_EQ(last.size(), sessions.size());
    EXPECT_EQ(last.back().title.size(), c.text_bytes);
  }
}

TEST(SessionRegistry, ExitStatusesAreRecordedOnceAndTheSessionStaysListed) {
  struct Case {
    const char* script;
    int32_t status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -HUP $$", 129}};
  Registry reg(text_codec());
  auto events = reg.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto info = reg.create_session(sh(c.script), 80, 24, std::nullopt);
    ASSERT_OK(info);
    auto created = next_event(events, info->id);
    ASSERT_TRUE(created && std::holds_alternative<event::Created>(*created));
    auto exited = wait_for<event::Exited>(events, info->id);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->status, c.status);
    auto h = reg.get_session(info->id);
    ASSERT_TRUE(h);
    EXPECT_EQ(session_info(*h).exited, c.status);
  }
  EXPECT_EQ(reg.list_sessions().size(), 4u);
}

TEST(SessionRegistry, ExitIsRecordedWhileAGrandchildKeepsTheTerminalOpen) {
  // The background sleep holds the terminal, so no end of output comes: the
  // pending exit is recorded once the session has been quiet for a while.
  Registry reg(text_codec());
  auto events = reg.subscribe();
  auto info = reg.create_session(sh("trap '' HUP; sleep 3 & exit 5"), 80, 24, std::nullopt);
  ASSERT_OK(info);
  auto exited = wait_for<event::Exited>(events, info->id);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status, 5);
  reg.kill_session(info->id);
}

TEST(SessionRegistry, KillHangsUpTheChildAndSendsRemoved) {
  Registry reg(text_codec());
  auto events = reg.subscribe();
  auto info = reg.create_session(sh("trap 'echo hup > /dev/null; exit 9' HUP; while :; do sleep 0.05; done"), 80, 24,
                                 std::nullopt);
  ASSERT_OK(info);
  auto h = reg.get_session(info->id);
  ASSERT_TRUE(h);
  ASSERT_TRUE(reg.kill_session(info->id));
  EXPECT_TRUE(wait_for<event::Removed>(events, info->id).has_value());
  // The actor has ended: sends fail, the last record stays readable.
  auto end = std::chrono::steady_clock::now() + 2s;
  while (send_command(*h, cmd::ResumeReading{}) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(send_command(*h, cmd::ResumeReading{}));
  EXPECT_EQ(session_info(*h).id, info->id);
}

// The children of this process whose command name is `comm`, zombies too.
std::vector<pid_t> children_named(const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read plainly: the process may be gone by now.
    char buf[512];
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(n));
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    int ppid = std::atoi(stat.c_str() + stat.find(' ', close + 3));
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(stat));
  }
  return out;
}

TEST(SessionRegistry, ACreationShortOfDescriptorsIsRefusedBeforeItsProgramRunsAndLeavesNoProcess) {
  // A program of its own name, to be found among this process's children.
  mq::testing::TempDir dir("mq-spawn-fail");
  const auto program = dir.path() / "mq-leftover";
  std::filesystem::create_symlink("/bin/sleep", program);
  auto none_left = [] { return mq::viewer::eventually([] { return children_named("mq-leftover").empty(); }); };
  Registry reg(text_codec());
  // One whole life first, and nothing running while descriptors are short:
  // a sanitizer build checks each type the first time it meets one, and
  // that check needs descriptors of its own.
  auto first = reg.create_session({program.string(), "120"}, 80, 24, std::nullopt);
  ASSERT_OK(first);
  reg.kill_session(first->id);
  ASSERT_TRUE(none_left());
  // A table small enough to fill.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit kept = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Descriptors run short at every step a creation takes, and up to its
  // reserve: the creation is refused before its pair is opened, so that no
  // program starts only to be ended again; past the reserve it is made.
  std::vector<std::size_t> spares;
  for (std::size_t spare = 0; spare <= 12; ++spare) spares.push_back(spare);
  for (std::size_t spare : {kDescriptorReserve - 1, kDescriptorReserve, kDescriptorReserve + 1, kDescriptorReserve + 2})
    spares.push_back(spare);
  for (std::size_t spare : spares) {
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    for (std::size_t i = 0; i < spare && !filler.empty(); ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    auto made = reg.create_session({program.string(), "120"}, 80, 24, std::nullopt);
    for (int fd : filler) ::close(fd);
    const std::string outcome = made ? std::string("created") : made.error().to_string();
    if (spare <= kDescriptorReserve)
      EXPECT_EQ(outcome.rfind("openpty: Too many open files", 0), 0u) << "with " << spare << " to spare: " << outcome;
    else
      EXPECT_OK(made) << "with " << spare << " to spare: " << outcome;
    if (made) reg.kill_session(made->id);
    ASSERT_TRUE(none_left()) << "with " << spare << " descriptors to spare: " << outcome;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
}

class LiveSession : public ::testing::Test {
 protected:
  void start(std::vector<std::string> argv) {
    auto info = reg.create_session(std::move(argv), 80, 24, std::nullopt);
    ASSERT_OK(info);
    id = info->id;
    handle = *reg.get_session(id);
  }
  void TearDown() override {
    if (id) reg.kill_session(id);
  }
  void attach(Viewer& v) { ASSERT_TRUE(send_command(handle, cmd::AttachViewer{v.attach()})); }
  void input(uint64_t viewer, std::string_view s) { send_command(handle, cmd::Input{bytes(s), viewer}); }

  Registry reg{text_codec()};
  async::BroadcastReceiver<EventItem> events = reg.subscribe();
  uint64_t id = 0;
  SessionHandle handle{async::unbounded<SessionMessage>().first, async::watch(SessionInfo{}).second, 0};
};

TEST_F(LiveSession, ViewerGetsHelloSnapshotThenOutputInOrder) {
  // Without the terminal's echo: on a loaded machine the echo of one line
  // and cat's copy of another interleave byte by byte.
  start({"/bin/sh", "-c", "stty -echo; read go; echo quiet; exec cat"});
  auto v = Viewer::make(10, true, "alice");
  attach(*v);
  ASSERT_TRUE(v->pump_until([&] { return v->snapshot_seen; }));
  ASSERT_EQ(v->hellos.size(), 1u);
  EXPECT_EQ(v->hellos[0].session_id, id);
  EXPECT_EQ(v->hellos[0].attach_tag, 7u);
  EXPECT_TRUE(v->hellos[0].controlling);
  EXPECT_EQ(v->hellos[0].info.controller, 10u);
  // The program says so once the echo is off, whenever the line came.
  input(10, "go\n");
  ASSERT_TRUE(v->pump_until([&] { return v->output.find("quiet\r\n") != std::string::npos; })) << v->output;
  v->output.clear();
  for (int i = 0; i < 20; ++i) input(10, fmt::format("line {}\n", i));
  // cat's copy of each line, in order.
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += fmt::format("line {}\r\n", i);
  ASSERT_TRUE(v->pump_until([&] { return v->output.find("line 19\r\n") != std::string::npos; })) << v->output;
  EXPECT_EQ(v->output, lines);
  EXPECT_EQ(v->entry.queued_bytes->load(), 0u);
}

TEST_F(LiveSession, ControlInputAndResizeRules) {
  start({"/bin/cat"});
  auto ro = Viewer::make(1, false, "watcher");
  auto rw = Viewer::make(2, true, "bob");
  attach(*ro);
  ASSERT_TRUE(ro->pump_until([&] { return ro->snapshot_seen; }));
  EXPECT_FALSE(ro->hellos[0].controlling);
  EXPECT_FALSE(session_info(handle).controller.has_value());

  // Read-only input is dropped and takes no control.
  input(1, "ignored\n");
  send_command(handle, cmd::TakeControl{1});
  attach(*rw);
  ASSERT_TRUE(rw->pump_until([&] { return rw->snapshot_seen; }));
  EXPECT_TRUE(rw->hellos[0].controlling);
  auto changed = wait_for<event::ControllerChanged>(events, id);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->controller, 2u);
  EXPECT_EQ(changed->name, "bob");

  // Too small sizes are refused; the controller's size applies.
  for (auto [c, r] : {std::pair<uint16_t, uint16_t>{1, 10}, {10, 0}}) send_command(handle, cmd::Resize{2, c, r, 0, 0});
  send_command(handle, cmd::Resize{2, 100, 40, 0, 0});
  auto resized = wait_for<event::Resized>(events, id);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->cols, 100);
  EXPECT_EQ(resized->rows, 40);
  input(2, "stty size\n");  // cat echoes it; the size is checked on the record
  auto info = session_info(handle);
  EXPECT_EQ(info.cols, 100);
  EXPECT_EQ(info.controller_name, "bob");

  // Detaching the controller clears it for everyone.
  send_command(handle, cmd::Detach{2});
  changed = wait_for<event::ControllerChanged>(events, id);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->controller.has_value());
  EXPECT_FALSE(changed->name.has_value());
  EXPECT_TRUE(ro->pump_until([&] {
    return !ro->events.empty() && std::holds_alternative<event::ControllerChanged>(ro->events.back()) &&
           !std::get<event::ControllerChanged>(ro->events.back()).controller;
  }));
  EXPECT_EQ(ro->output.find("ignored"), std::string::npos);
}

TEST_F(LiveSession, RequestedSizeAppliesWhenTheViewerTakesControl) {
  start({"/bin/cat"});
  auto a = Viewer::make(1, true, "a");
  auto b = Viewer::make(2, true, "b");
  attach(*a);
  attach(*b);
  ASSERT_TRUE(b->pump_until([&] { return b->snapshot_seen; }));
  send_command(handle, cmd::Resize{2, 120, 50, 0, 0});
  send_command(handle, cmd::SetTitle{"marker"});
  ASSERT_TRUE(wait_for<event::TitleChanged>(events, id));
  EXPECT_EQ(session_info(handle).cols, 80);
  send_command(handle, cmd::TakeControl{2});
  auto resized = wait_for<event::Resized>(events, id);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->cols, 120);
  EXPECT_EQ(session_info(handle).controller, 2u);
}

// A controller that sends sizes by the thousand has the latest one applied,
// and no more than one every so often: the others are never applied, so
// that the session goes on serving everyone meanwhile.
TEST_F(LiveSession, AResizeStormAppliesTheLatestSizeAtMostSoOften) {
  start({"/bin/cat"});
  auto storm = Viewer::make(1, true, "storm");
  attach(*storm);
  ASSERT_TRUE(storm->pump_until([&] { return storm->snapshot_seen; }));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i)
    send_command(handle, cmd::Resize{1, static_cast<uint16_t>(40 + i % 100), static_cast<uint16_t>(10 + i % 40), 0, 0});
  send_command(handle, cmd::Resize{1, 150, 60, 0, 0});
  auto watcher = Viewer::make(2, false, "watcher");
  attach(*watcher);
  ASSERT_TRUE(watcher->pump_until([&] { return watcher->snapshot_seen; }));
  size_t applied = 0;
  ASSERT_TRUE(storm->pump_until([&] {
    applied = 0;
    for (const SessionEvent& e : storm->events) applied += std::holds_alternative<event::Resized>(e);
    const auto* last = storm->events.empty() ? nullptr : std::get_if<event::Resized>(&storm->events.back());
    return last && last->cols == 150 && last->rows == 60;
  }));
  const auto took = std::chrono::steady_clock::now() - began;
  // The first size at once, then one at most every 50 ms.
  EXPECT_LE(applied, 1 + static_cast<size_t>(took / 50ms)) << "in " << took / 1ms << " ms";
  EXPECT_EQ(session_info(handle).cols, 150);
  EXPECT_EQ(session_info(handle).rows, 60);
}

TEST_F(LiveSession, TitlesFromTheProgramAndRenamesAreCapped) {
  start(sh("printf '\\033]0;from-program\\007'; sleep 30"));
  auto t = wait_for<event::TitleChanged>(events, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "from-program");
  std::string huge(2'000'000, 'x');
  huge += "\xc3\xa9";
  send_command(handle, cmd::SetTitle{huge});
  t = wait_for<event::TitleChanged>(events, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title.size(), kTitleMaxBytes);
  // A viewer can still attach.
  auto v = Viewer::make(3, false);
  attach(*v);
  ASSERT_TRUE(v->pump_until([&] { return v->snapshot_seen; }));
  EXPECT_EQ(v->hellos[0].info.title.size(), kTitleMaxBytes);
  EXPECT_EQ(cap_title(std::string(kTitleMaxBytes - 1, 'a') + "\xc3\xa9").size(), kTitleMaxBytes - 1);
}

TEST(SessionRecord, EveryTextIsCappedSoAViewerCanAlwaysAttach) {
  // Near a megabyte each: the command (over several arguments, since one may
  // not pass 128 KiB), the directory the program reports, the title and the
  // viewer's label. Uncapped, any two would overflow the hello frame.
  Registry reg(text_codec());
  auto events = reg.subscribe();
  std::vector<std::string> argv =
      sh("printf '\\033]7;file://localhost/%s\\007' \"$(head -c 1000000 /dev/zero | tr '\\0' d)\"; exec sleep 30");
  argv.push_back("-");
  for (int i = 0; i < 9; ++i) argv.push_back(std::string(100'000, 'a'));
  auto info = reg.create_session(argv, 80, 24, std::nullopt);
  ASSERT_OK(info);
  EXPECT_EQ(info->command.size(), kCommandMaxBytes);
  auto cwd = wait_for<event::CwdChanged>(events, info->id);
  ASSERT_TRUE(cwd && cwd->cwd);
  EXPECT_EQ(cwd->cwd->size(), kCwdMaxBytes);
  auto h = *reg.get_session(info->id);
  send_command(h, cmd::SetTitle{std::string(1'000'000, 't')});
  auto v = Viewer::make(5, true, std::string(1'000'000, 'l'));
  send_command(h, cmd::AttachViewer{v->attach()});
  ASSERT_TRUE(v->pump_until([&] { return v->snapshot_seen; }));
  const auto& hello = v->hellos.at(0).info;
  EXPECT_EQ(hello.title.size(), kTitleMaxBytes);
  EXPECT_EQ(hello.command.size(), kCommandMaxBytes);
  EXPECT_EQ(hello.cwd->size(), kCwdMaxBytes);
  EXPECT_EQ(hello.controller_name->size(), kLabelMaxBytes);
  auto changed = wait_for<event::ControllerChanged>(events, info->id);
  ASSERT_TRUE(changed && changed->name);
  EXPECT_EQ(changed->name->size(), kLabelMaxBytes);
  reg.kill_session(info->id);
}

TEST(ViewerQueue, LagLimitCountsWeights) {
  struct Case {
    uint64_t already;
    uint64_t weight;
    bool queued;
    uint64_t after;
  } cases[] = {{4'194'300, 4, true, 4'194'304}, {4'194'300, 5, false, 4'194'305}, {0, 64, true, 64}};
  for (const auto& c : cases) {
    auto v = Viewer::make(1, true);
    v->entry.queued_bytes->store(c.already);
    EXPECT_EQ(queue_to_viewer(v->entry, item::Output{0, bytes("x")}, c.weight), c.queued);
    EXPECT_EQ(v->entry.queued_bytes->load(), c.after);
  }
  auto closed = Viewer::make(2, true);
  closed->rx.close();
  EXPECT_FALSE(queue_to_viewer(closed->entry, item::Output{0, bytes("x")}, 1));
}

TEST_F(LiveSession, ViewerThatStopsReadingIsDroppedAndReattachesWithAFreshSnapshot) {
  start(sh("stty raw -echo; read x; head -c 6000000 /dev/zero | tr '\\0' y; echo; sleep 30"));
  auto slow = Viewer::make(5, true);
  attach(*slow);
  ASSERT_TRUE(slow->pump_until([&] { return slow->snapshot_seen; }));
  input(5, "go\n");
  // Never read again until the session has dropped it.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!slow->entry.dropped->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(slow->entry.dropped->load());
  EXPECT_GT(slow->entry.queued_bytes->load(), kLagLimit);
  // The queue holds what was queued before the drop, then ends.
  uint64_t queued = 0;
  while (auto r = slow->rx.recv_blocking_for(1s).value)
    if (auto* o = std::get_if<item::Output>(&*r)) queued += o->bytes->size();
  EXPECT_LE(queued, kLagLimit);
  EXPECT_TRUE(slow->rx.is_closed());
  auto again = Viewer::make(5, true);
  attach(*again);
  ASSERT_TRUE(again->pump_until([&] { return again->snapshot_seen; }));
  EXPECT_TRUE(again->hellos[0].controlling);  // the controller stayed set
}

TEST_F(LiveSession, AViewerThatHasDisconnectedIsNotCalledLagging) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto logger = log::get("marrowquilld::session");
  logger->sinks().push_back(sink);
  start(sh("read x; echo got-$x; sleep 30"));
  // The first viewer's connection ends before its detach arrives; the
  // second types, and what the session then sends goes to both.
  auto gone = Viewer::make(1, false);
  attach(*gone);
  ASSERT_TRUE(gone->pump_until([&] { return gone->snapshot_seen; }));
  gone->rx.close();
  auto typist = Viewer::make(2, true);
  attach(*typist);
  input(2, "in\n");
  ASSERT_TRUE(typist->pump_until([&] { return typist->output.find("got-in") != std::string::npos; }));
  // A reply comes after everything the session did before it.
  auto [tx, rx] = async::oneshot<std::string>();
  send_command(handle, cmd::CaptureText{0, std::make_shared<async::OneshotSender<std::string>>(std::move(tx)), false, std::nullopt});
  ASSERT_OK(rx.recv_blocking());
  std::erase(logger->sinks(), sink);
  for (const auto& line : sink->last_formatted()) EXPECT_EQ(line.find("lagging"), std::string::npos) << line;
}

TEST_F(LiveSession, InputAfterTheExitIsDropped) {
  start(sh("exit 4"));
  auto v = Viewer::make(1, true);
  attach(*v);
  ASSERT_TRUE(wait_for<event::Exited>(events, id));
  input(1, "late");  // must not block or crash; the terminal is gone
  EXPECT_EQ(session_info(handle).exited, 4);
}

TEST(SessionHandOver, FrozenSessionsGoOnInAFreshRegistry) {
  Registry old_reg(text_codec());
  // Subscribed first: the second session may have ended by the time it is
  // created.
  auto old_events = old_reg.subscribe();
  auto a = old_reg.create_session({"/bin/cat"}, 80, 24, std::nullopt);
  auto b = old_reg.create_session(sh("exit 6"), 90, 20, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  {
    auto h = *old_reg.get_session(a->id);
    auto v = Viewer::make(1, true);
    send_command(h, cmd::AttachViewer{v->attach()});
    send_command(h, cmd::Input{bytes("before\n"), 1});
    ASSERT_TRUE(v->pump_until([&] { return v->output.find("before\r\nbefore\r\n") != std::string::npos; }));
  }
  ASSERT_TRUE(wait_for<event::Exited>(old_events, b->id));
  auto frozen = old_reg.freeze_sessions();
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sessions.size(), 2u);
  const auto& fa = frozen->sessions[0];
  EXPECT_EQ(fa.id, a->id);
  EXPECT_FALSE(fa.pty_eof_seen);
  EXPECT_GT(fa.output_offset, 0u);
  EXPECT_EQ(fcntl(fa.master_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fa.snapshot_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(frozen->sessions[1].exit_recorded);
  EXPECT_EQ(frozen->next_id, 3u);

  // The old daemon's sessions still hold their masters but read nothing; the
  // new registry takes over.
  Registry fresh(text_codec());
  auto state = handoff_state(std::move(*frozen));
  ASSERT_OK(fresh.restore_sessions(state));
  EXPECT_TRUE(state.sessions.empty());
  auto list = fresh.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].exited, 6);
  auto h = *fresh.get_session(a->id);
  auto v = Viewer::make(9, true);
  send_command(h, cmd::AttachViewer{v->attach()});
  send_command(h, cmd::Input{bytes("after\n"), 9});
  ASSERT_TRUE(v->pump_until([&] { return v->output.find("after\r\nafter\r\n") != std::string::npos; }));
  auto next = fresh.create_session(sh("sleep 30"), 80, 24, std::nullopt);
  ASSERT_OK(next);
  EXPECT_EQ(next->id, 3u);
  fresh.kill_session(a->id);
  fresh.kill_session(next->id);
  old_reg.kill_session(a->id);
}

TEST(SessionHandOver, ResumeAfterAFreezeReadsAgainAndABadSnapshotRestoresNothing) {
  Registry reg(text_codec());
  auto a = reg.create_session({"/bin/cat"}, 80, 24, std::nullopt);
  ASSERT_OK(a);
  auto frozen = reg.freeze_sessions();
  ASSERT_OK(frozen);
  reg.resume_sessions();
  auto h = *reg.get_session(a->id);
  auto v = Viewer::make(1, true);
  send_command(h, cmd::AttachViewer{v->attach()});
  send_command(h, cmd::Input{bytes("resumed\n"), 1});
  ASSERT_TRUE(v->pump_until([&] { return v->output.find("resumed\r\nresumed\r\n") != std::string::npos; }));

  // An empty snapshot file fails the check; the state keeps its session.
  ASSERT_EQ(ftruncate(frozen->sessions[0].snapshot_fd.get(), 0), 0);
  Registry fresh(text_codec());
  auto state = handoff_state(std::move(*frozen));
  auto st = fresh.restore_sessions(state);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), fmt::format("session {}'s snapshot", a->id));
  EXPECT_EQ(state.sessions.size(), 1u);
  EXPECT_TRUE(fresh.list_sessions().empty());
  reg.kill_session(a->id);
}

TEST(SessionHandOver, KillDuringAFreezeEndsTheSession) {
  Registry reg(text_codec());
  auto a = reg.create_session({"/bin/cat"}, 80, 24, std::nullopt);
  ASSERT_OK(a);
  auto h = *reg.get_session(a->id);
  auto events = reg.subscribe();
  // The kill is queued right behind the freeze, before the reader answers.
  auto [tx, rx] = async::oneshot<Result<FrozenSession>>();
  auto to = std::make_shared<async::OneshotSender<Result<FrozenSession>>>(std::move(tx));
  send_command(h, cmd::Freeze{to});
  to.reset();
  send_command(h, cmd::KillChild{});
  auto answer = rx.recv_blocking();
  ASSERT_OK(answer);
  // Either the freeze finished first, or it was killed while freezing; in
  // both cases the session ends.
  if (!answer->ok()) {
    EXPECT_EQ(answer->error().message(), "killed while freezing");
  }
  EXPECT_TRUE(wait_for<event::Removed>(events, a->id).has_value());
  auto end = std::chrono::steady_clock::now() + 2s;
  while (send_command(h, cmd::ResumeReading{}) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(send_command(h, cmd::ResumeReading{}));
}

}  // namespace
}  // namespace mq::daemon
