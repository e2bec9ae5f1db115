/*
 * Moves live terminal sessions from one Registry to another within a single process: sessions with
 * real children are created, frozen, packed into a HandoffState and restored in a second Registry,
 * or resumed in the first. Failures are checked by their error texts, by counting descriptors and
 * threads through /proc, and by echoing a word through a session to show that it still reads.
 * After a freeze that succeeds, a test calls resume_sessions before it uses the old sessions
 * again; after a failed one it uses them directly. The last test checks which thread an exec job
 * runs on.
 */
#include "daemon/session/handoff.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "daemon/session/registry.hpp"
#include "platform/base/log.hpp"
#include "tests/daemon/support/session_fixture.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq::daemon {

// Reaches the registry's tables that only a hand-over fills.
struct RegistryTestPeer {
  // Picks the id the next created session gets, so gaps such as 3 and 7 need no sessions in
  // between.
  static void set_next_id(Registry& r, uint64_t id) {
    std::lock_guard lock(r.mu_);
    r.next_id_ = id;
  }
  // Takes over fd and replaces an entry already stored under id. No session with that id has to
  // exist: one test uses 4 while only session 1 is there.
  static void add_socket(Registry& r, uint64_t id, Fd fd, std::vector<uint8_t> data) {
    std::lock_guard lock(r.mu_);
    r.session_sockets_.insert_or_assign(id, SessionSocket{std::move(fd), std::move(data)});
  }
  static void add_handle(Registry& r, SessionHandle h) {
    std::lock_guard lock(r.mu_);
    r.sessions_.insert_or_assign(h.id, std::move(h));
  }
  static size_t sockets(Registry& r) {
    std::lock_guard lock(r.mu_);
    return r.session_sockets_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using namespace fixture;

// A descriptor number far above anything a test opens.
constexpr int kNeverOpen = 100000;

// Descriptors of this process that are session snapshot files.
int open_snapshot_files() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error code, a link that cannot be read, such as that of a descriptor closed since
    // the listing, yields an empty path instead of throwing, and the entry is skipped.
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link of a memfd holds more than the name it was created with, hence a substring search
    // and not equality.
    if (!ec && target.find("memfd:marrowquill-session-") != std::string::npos) ++n;
  }
  return n;
}

// Threads of this process with exactly this name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    // If the thread exits after the listing, the open or the read fails and it is not counted.
    // Linux keeps at most 15 characters of a thread name; "pty-read-901" has 12 and fits.
    std::ifstream comm(e.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Polls every 10 ms. The condition is tried before the clock, so one that already holds succeeds
// whatever the limit, and it gets a last try after the final sleep. It runs many times and must
// tolerate that.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Attaches a writer and checks that the session echoes what it is sent.
bool echoes(const SessionHandle& h, uint64_t viewer, const std::string& word) {
  auto v = Viewer::make(viewer, true);
  send_command(h, cmd::AttachViewer{v->attach()});
  send_command(h, cmd::Input{bytes(word + "\n"), viewer});
  // The word comes back twice, once from the terminal's own echo and once from cat, and the
  // terminal turns each newline into CR LF. Waiting for both copies proves that input reached the
  // child and that its output is being read.
  bool ok = v->pump_until([&] { return v->output.find(word + "\r\n" + word + "\r\n") != std::string::npos; });
  send_command(h, cmd::Detach{viewer});
  return ok;
}

// A codec that refuses to encode a screen whose title is "refuse".
SnapshotCodec refusing_codec() {
  SnapshotCodec c = text_codec();
  // Copied out before c.encode is replaced, so the wrapper calls the real encoder and not itself.
  auto inner = c.encode;
  c.encode = [inner](const vt::Terminal& t, const std::function<bool(std::span<const uint8_t>)>& w) -> Status {
    if (t.state().title == "refuse") return err("the screen refuses");
    return inner(t, w);
  };
  return c;
}

// Owns a registry and the ids to kill when the test ends. The destructor's body runs before the
// members are destroyed, so reg still exists there. Only create() records ids; a test that
// restores sessions has to fill ids itself.
struct Sessions {
  explicit Sessions(SessionSetup setup) : reg(std::move(setup)) {}
  ~Sessions() {
    for (auto id : ids) reg.kill_session(id);
  }
  // On failure it records a test failure, returns 0 and leaves ids unchanged.
  uint64_t create(std::vector<std::string> argv) {
    auto info = reg.create_session(std::move(argv), 80, 24, std::nullopt);
    EXPECT_OK(info);
    if (!info) return 0;
    ids.push_back(info->id);
    return info->id;
  }
  // The lookup is dereferenced unchecked, so id must name a session the registry holds.
  SessionHandle handle(uint64_t id) { return *reg.get_session(id); }
  Registry reg;
  std::vector<uint64_t> ids;
};

// Starts `count` sessions of cat and freezes them into `state`.
void freeze_cats(Sessions& reg, int count, HandoffState& state) {
  for (int i = 0; i < count; ++i) reg.create({"/bin/cat"});
  auto frozen = reg.reg.freeze_sessions();
  // A fatal assertion returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. On success the sessions in reg are still frozen.
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sessions.size(), static_cast<size_t>(count));
  state = handoff_state(std::move(*frozen));
}

TEST(HandOver, EmptyDaemonsCarryOnlyTheNextId) {
  Registry old_reg(text_codec());
  RegistryTestPeer::set_next_id(old_reg, 12);
  auto frozen = old_reg.freeze_sessions();
  ASSERT_OK(frozen);
  EXPECT_TRUE(frozen->sessions.empty() && frozen->extras.empty() && frozen->sockets.empty());
  EXPECT_EQ(frozen->next_id, 12u);

  struct Case {
    // The larger counter wins: own 1 with carried 12 gives 12, while own 20 with carried 12 stays
    // 20, since going back could hand out an id twice.
    uint64_t own_next, carried, expected;
  } cases[] = {{1, 12, 12}, {20, 12, 20}, {12, 12, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own_next);
    Sessions fresh{SessionSetup(text_codec())};
    RegistryTestPeer::set_next_id(fresh.reg, c.own_next);
    HandoffState state;
    state.next_session_id = c.carried;
    ASSERT_OK(fresh.reg.restore_sessions(state));
    EXPECT_TRUE(fresh.reg.list_sessions().empty());
    EXPECT_EQ(fresh.create({"/bin/cat"}), c.expected);
  }
}

TEST(HandOver, CarriedIdsStayAndNewOnesContinueAfterTheOldDaemons) {
  Sessions old_reg{SessionSetup(text_codec())};
  RegistryTestPeer::set_next_id(old_reg.reg, 3);
  old_reg.create({"/bin/cat"});
  RegistryTestPeer::set_next_id(old_reg.reg, 7);
  old_reg.create({"/bin/cat"});
  // With 9 here and 7 as the highest id, a restore that merely continued after the highest session
  // would hand out 8 and fail the last check.
  RegistryTestPeer::set_next_id(old_reg.reg, 9);

  auto frozen = old_reg.reg.freeze_sessions();
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sessions.size(), 2u);
  EXPECT_EQ(frozen->sessions[0].id, 3u);
  EXPECT_EQ(frozen->sessions[1].id, 7u);
  for (const auto& f : frozen->sessions) {
    // An exec closes descriptors that have FD_CLOEXEC set, so the bit must be clear on both. A
    // closed descriptor fails too: fcntl then returns -1, which has every bit set.
    EXPECT_EQ(fcntl(f.master_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(f.snapshot_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  }

  Sessions fresh{SessionSetup(text_codec())};
  auto state = handoff_state(std::move(*frozen));
  ASSERT_OK(fresh.reg.restore_sessions(state));
  EXPECT_TRUE(state.sessions.empty());
  fresh.ids = {3, 7};
  auto list = fresh.reg.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 3u);
  EXPECT_EQ(list[1].id, 7u);
  // The old registry stays frozen: both hold the same terminal, and output read by one would be
  // missing from the other.
  EXPECT_TRUE(echoes(fresh.handle(7), 1, "carried"));
  EXPECT_EQ(fresh.create({"/bin/cat"}), 9u);
}

TEST(HandOver, ASessionThatRefusesFailsTheFreezeAndEverySessionReadsAgain) {
  Sessions reg{SessionSetup(refusing_codec())};
  // The third session refuses while its title says so; once the test has
  // seen the freeze fail it says otherwise, which only a session that reads
  // again can show.
  testing::TempDir dir("mq-refuse");
  const std::string gate = dir.file("go");
  // The loop index 2 becomes session 3, with two sessions on either side, so the failed freeze has
  // to be undone for sessions before and after it.
  for (int i = 0; i < 5; ++i)
    reg.create(i == 2 ? sh("printf '\\033]2;refuse\\007'; until [ -e '" + gate +
                           "' ]; do sleep 0.05; done; printf '\\033]2;fine\\007'; exec cat")
                      : std::vector<std::string>{"/bin/cat"});
  // The title must have reached the session's terminal before the freeze, or the codec would find
  // nothing to refuse.
  ASSERT_TRUE(eventually([&] { return session_info(reg.handle(3)).title == "refuse"; }));
  const int before = open_snapshot_files();

  auto frozen = reg.reg.freeze_sessions();
  ASSERT_FALSE(frozen.ok());
  // Each layer puts its context in front: the session, the step, then the codec's own message.
  EXPECT_EQ(frozen.error().to_string(), "freezing session 3: encoding the snapshot: the screen refuses");
  // The snapshots of sessions 1 and 2 were closed with the failure.
  EXPECT_EQ(open_snapshot_files(), before);
  std::ofstream(gate).close();
  EXPECT_TRUE(eventually([&] { return session_info(reg.handle(3)).title == "fine"; }, 30s));
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_TRUE(echoes(reg.handle(id), 10 + id, "again")) << id;
}

TEST(HandOver, SessionsWhoseActorHasEndedAreLeftOut) {
  Sessions reg{SessionSetup(text_codec())};
  reg.create({"/bin/cat"});
  // Destroying the receiving end while tx lives on imitates a session whose actor has ended: the
  // handle is still listed, but nothing takes its messages.
  auto channel = async::unbounded<SessionMessage>();
  MessageSender tx = channel.first;
  { auto no_actor = std::move(channel.second); }
  SessionInfo gone;
  gone.id = 2;
  RegistryTestPeer::add_handle(reg.reg, SessionHandle{tx, async::watch(gone).second, 2});
  auto frozen = reg.reg.freeze_sessions();
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sessions.size(), 1u);
  EXPECT_EQ(frozen->sessions[0].id, 1u);
  reg.reg.resume_sessions();
  EXPECT_TRUE(echoes(reg.handle(1), 1, "resumed"));
}

TEST(HandOver, ADamagedSnapshotRestoresNothingAndKeepsTheState) {
  Sessions old_reg{SessionSetup(text_codec())};
  HandoffState state;
  ASSERT_NO_FATAL_FAILURE(freeze_cats(old_reg, 3, state));
  // Damages the middle one of three, so the empty list below also shows that the intact session
  // before it was not restored.
  ASSERT_EQ(ftruncate(state.sessions[1].snapshot_fd.get(), 2), 0);

  Registry fresh(text_codec());
  auto st = fresh.restore_sessions(state);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "session 2's snapshot: short snapshot");
  EXPECT_TRUE(fresh.list_sessions().empty());
  ASSERT_EQ(state.sessions.size(), 3u);
  for (const auto& f : state.sessions) {
    // Any result other than -1 means the descriptor is still open, so a failed restore has closed
    // nothing the state owns.
    EXPECT_NE(fcntl(f.master_fd.get(), F_GETFD), -1);
    EXPECT_NE(fcntl(f.snapshot_fd.get(), F_GETFD), -1);
  }
  // Giving the state up closes what it carried; the old sessions go on.
  const int before = open_snapshot_files();
  release_handoff_state(std::move(state));
  EXPECT_EQ(open_snapshot_files(), before - 3);
  old_reg.reg.resume_sessions();
  EXPECT_TRUE(echoes(old_reg.handle(2), 1, "still"));
}

TEST(HandOver, OneSessionThatCannotRestartLeavesTheOthersRestored) {
  Sessions old_reg{SessionSetup(text_codec())};
  HandoffState state;
  ASSERT_NO_FATAL_FAILURE(freeze_cats(old_reg, 3, state));
  // A master that is not open in this process: its snapshot still decodes.
  state.sessions[1].master_fd = Fd(kNeverOpen);
  // Read now, because a successful restore takes the entries out of the state.
  const auto unrestored_child = static_cast<pid_t>(state.sessions[1].pid);

  // Room for 16 lines, so an unexpected second message would be kept and break the count of one
  // below.
  auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = log::get("marrowquilld::registry");
  logger->sinks().push_back(logged);
  Sessions fresh{SessionSetup(text_codec())};
  ASSERT_OK(fresh.reg.restore_sessions(state));
  logger->sinks().pop_back();
  auto lines = logged->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("session 2 not restored: fcntl(F_GETFD) on fd {}: ", kNeverOpen)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("; ending it"), std::string::npos) << lines[0];
  // Nothing would ever read or wait for it again: its child is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(unrestored_child, 0) != 0; }, 30000ms));
  auto list = fresh.reg.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 1u);
  EXPECT_EQ(list[1].id, 3u);
  fresh.ids = {1, 3};
  EXPECT_TRUE(echoes(fresh.handle(3), 1, "three"));
}

TEST(HandOver, ExtrasFollowTheirSessionsAndSocketsStayWithTheHandOver) {
  Sessions old_reg{SessionSetup(text_codec())};
  old_reg.create({"/bin/cat"});
  old_reg.create({"/bin/cat"});
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd peer(pair[1]);
  RegistryTestPeer::add_socket(old_reg.reg, 2, Fd(pair[0]), {1, 2, 3});
  auto frozen = old_reg.reg.freeze_sessions();
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sockets.size(), 1u);
  const auto& sock = frozen->sockets[0];
  EXPECT_EQ(sock.session_id, 2u);
  EXPECT_EQ(sock.data, (std::vector<uint8_t>{1, 2, 3}));
  // The frozen socket is a duplicate: another descriptor number, but the same inode as pair[0],
  // which the registry still holds open.
  EXPECT_NE(sock.fd.get(), pair[0]);
  EXPECT_EQ(fcntl(sock.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  struct stat a, b;
  ASSERT_EQ(fstat(sock.fd.get(), &a), 0);
  ASSERT_EQ(fstat(pair[0], &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  auto state = handoff_state(std::move(*frozen));
  SessionExtra kept{7, {{"k", "v"}}, {1}, {2}, true, "label"};
  SessionExtra orphan{8, {}, {}, {}, false, std::nullopt};
  // Session 1 exists and keeps its extra; no session 5 is restored, so the orphan must not turn up
  // in the later freeze.
  state.session_extras = {{1, kept}, {5, orphan}};
  Sessions fresh{SessionSetup(text_codec())};
  ASSERT_OK(fresh.reg.restore_sessions(state));
  fresh.ids = {1, 2};
  EXPECT_TRUE(state.session_extras.empty());
  EXPECT_EQ(state.session_sockets.size(), 1u);  // the hand-over's, not the registry's
  EXPECT_EQ(RegistryTestPeer::sockets(fresh.reg), 0u);

  // A later freeze carries the extra of the restored session, and a killed
  // session takes its extra with it.
  auto again = fresh.reg.freeze_sessions();
  ASSERT_OK(again);
  ASSERT_EQ(again->extras.size(), 1u);
  EXPECT_EQ(again->extras[0].first, 1u);
  EXPECT_EQ(again->extras[0].second, kept);
  EXPECT_TRUE(again->sockets.empty());
  fresh.reg.resume_sessions();
  EXPECT_TRUE(fresh.reg.kill_session(1));
  // Session 2 is still alive, so this freeze is not empty; only the extra of the killed session is
  // gone.
  auto after_kill = fresh.reg.freeze_sessions();
  ASSERT_OK(after_kill);
  EXPECT_TRUE(after_kill->extras.empty());
  fresh.reg.resume_sessions();
}

TEST(HandOver, ASocketThatCannotBeDuplicatedFailsTheFreeze) {
  Sessions reg{SessionSetup(text_codec())};
  reg.create({"/bin/cat"});
  RegistryTestPeer::add_socket(reg.reg, 4, Fd(kNeverOpen + 1), {});
  const int before = open_snapshot_files();
  auto frozen = reg.reg.freeze_sessions();
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().message(), "session 4's socket");
  EXPECT_EQ(open_snapshot_files(), before);
  // There is no resume_sessions call here: the failed freeze itself has to set session 1 reading
  // again.
  EXPECT_TRUE(echoes(reg.handle(1), 1, "resumed"));
}

// A reader that does not stop within the freeze's wait: the freeze fails,
// no second reader starts while the first may still run, and reading goes on
// once the first has stopped.
TEST(HandOver, AReaderThatStopsLateIsNeverJoinedByASecond) {
  // InOutput blocks the reader while it delivers data, before it can act on a stop. InAnswer
  // delays the ReaderStopped message, so the stop is reported too late.
  enum class Stall { InOutput, InAnswer };
  for (Stall stall : {Stall::InOutput, Stall::InAnswer}) {
    SCOPED_TRACE(stall == Stall::InOutput ? "stuck while handing over output" : "late answer");
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    SessionSetup setup(text_codec());
    // Far below the 1500 ms stall, so the freeze gives up with over a second of the stall left,
    // during which the threads can be counted.
    setup.freeze_reader_wait = 200ms;
    setup.wrap_reader_sink = [armed, stalled, stall](PtySink inner) -> PtySink {
      return [armed, stalled, stall, inner = std::move(inner)](PtyMessage m) {
        bool hit = stall == Stall::InOutput ? std::holds_alternative<PtyData>(m)
                                            : std::holds_alternative<ReaderStopped>(m);
        // The exchange tests and disarms in one step, so one arming stalls one message. Testing
        // hit first keeps messages of the other kind from using it up.
        if (hit && armed->exchange(false)) {
          stalled->store(true);
          std::this_thread::sleep_for(1500ms);
        }
        // The stalled message is delayed, not dropped; the check for "held" at the end relies on
        // that.
        return inner(std::move(m));
      };
    };
    Sessions reg{std::move(setup)};
    // A separate id for each round gives its reader a separate thread name, so one left over from
    // the first round is not counted in the second.
    RegistryTestPeer::set_next_id(reg.reg, stall == Stall::InOutput ? 901 : 902);
    const uint64_t id = reg.create({"/bin/cat"});
    const std::string reader = fmt::format("pty-read-{}", id);
    ASSERT_TRUE(eventually([&] { return threads_named(reader) == 1; }));
    auto h = reg.handle(id);
    auto v = Viewer::make(1, true);
    send_command(h, cmd::AttachViewer{v->attach()});
    ASSERT_TRUE(v->pump_until([&] { return v->snapshot_seen; }));
    armed->store(true);
    // Output has to be stuck before the freeze begins. The late answer needs no input, since the
    // freeze itself makes the reader stop and so triggers the stall.
    if (stall == Stall::InOutput) {
      send_command(h, cmd::Input{bytes("held\n"), 1});
      ASSERT_TRUE(eventually([&] { return stalled->load(); }));
    }

    auto frozen = reg.reg.freeze_sessions();
    ASSERT_FALSE(frozen.ok());
    EXPECT_EQ(frozen.error().to_string(), fmt::format("freezing session {}: the PTY reader did not stop in time", id));
    // The first reader is still in its stall: nothing may read beside it.
    EXPECT_EQ(threads_named(reader), 1);
    // Sent during the stall, so its echo shows up only once reading goes on; the 6000 ms limit
    // leaves room for the rest of the 1500 ms.
    send_command(h, cmd::Input{bytes("after\n"), 1});
    ASSERT_TRUE(v->pump_until([&] { return v->output.find("after\r\nafter\r\n") != std::string::npos; }, 6000ms))
        << v->output;
    if (stall == Stall::InOutput) {
      EXPECT_NE(v->output.find("held\r\nheld\r\n"), std::string::npos);
    }
    // Polled, because an old reader may still be ending while its successor starts.
    EXPECT_TRUE(eventually([&] { return threads_named(reader) == 1; }));
  }
}

TEST(LauncherExec, RunsOnTheLauncherAndAnswersWithTheExecsError) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  std::thread::id ran_on;
  std::optional<Error> answer;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // An exec that works does not return, so the job's only possible answer is an error.
        answer = co_await exec_on_launcher_task(pool.get_executor(), [&] {
          ran_on = std::this_thread::get_id();
          return err("execve: no such file");
        });
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference outlive it and
  // answer is set.
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->to_string(), "execve: no such file");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The job ran where every spawn runs, so the same thread serves the next.
  std::thread::id spawn_thread = run_on_launcher([] { return std::this_thread::get_id(); });
  // Compared before pool.join(), while the pool's thread still exists and its id cannot be reused;
  // equality therefore also rules out that the job ran on the pool.
  EXPECT_EQ(ran_on, spawn_thread);
  pool.join();
}

}  // namespace
}  // namespace mq::daemon
