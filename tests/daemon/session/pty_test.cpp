#include "daemon/session/pty.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/async/channel.hpp"
#include "tests/support/ok.hpp"

namespace mq::daemon {
namespace {

using namespace std::chrono_literals;

// A session stand-in: the reader's and waiter's messages land on a channel.
struct Inbox {
  std::pair<async::UnboundedSender<PtyMessage>, async::Receiver<PtyMessage>> ch = async::unbounded<PtyMessage>();
  async::UnboundedSender<PtyMessage>& tx = ch.first;
  async::Receiver<PtyMessage>& rx = ch.second;
  PtySink sink() {
    return [tx = tx](PtyMessage m) { return tx.send(std::move(m)).ok(); };
  }
  std::optional<PtyMessage> next(std::chrono::milliseconds wait = 5000ms) {
    return std::move(rx.recv_blocking_for(wait).value);
  }
};

struct Running {
  SpawnedChild child;
  Inbox inbox;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Fd wake;
  std::string output;
  std::optional<int32_t> status;
  bool eof = false;
  bool exited = false;

  // Asks the reader to stop as the session does; true once it said so, with
  // nothing but output before its answer.
  bool stop_reader() {
    stop->store(true);
    if (write(wake.get(), "x", 1) != 1) return false;
    while (auto m = inbox.next(2000ms)) {
      if (std::holds_alternative<ReaderStopped>(*m)) return true;
      if (!std::holds_alternative<PtyData>(*m)) return false;
    }
    return false;
  }

  // Collects until both the end of output and the child's end were seen.
  void drain() {
    while (!(eof && exited)) {
      auto m = inbox.next();
      ASSERT_TRUE(m.has_value()) << "timed out; output so far: " << output;
      if (auto* d = std::get_if<PtyData>(&*m)) {
        ASSERT_GE(d->bytes.size(), 1u);
        ASSERT_LE(d->bytes.size(), kPtyReadBuffer);
        output.append(d->bytes.begin(), d->bytes.end());
      } else if (std::holds_alternative<PtyEof>(*m)) {
        eof = true;
      } else if (auto* e = std::get_if<ChildExited>(&*m)) {
        exited = true;
        status = e->status;
      } else {
        FAIL() << "unexpected reader stop";
      }
    }
  }
};

std::unique_ptr<Running> run(const SpawnRequest& req, const EnvList& env = current_environment()) {
  auto r = std::make_unique<Running>();
  auto prepared = prepare_spawn(req, env);
  auto child = spawn_child(prepared.command, req.cols, req.rows);
  EXPECT_OK(child);
  if (!child.ok()) return nullptr;
  r->child = std::move(*child);
  auto copy = dup_cloexec(r->child.master.get());
  EXPECT_OK(copy);
  auto wake = start_pty_reader(req.id, std::move(*copy), r->inbox.sink(), r->stop);
  EXPECT_OK(wake);
  r->wake = std::move(*wake);
  EXPECT_OK(start_pty_waiter(req.id, r->child.pid, r->inbox.sink()));
  return r;
}

SpawnRequest sh(std::string script) {
  SpawnRequest req;
  req.argv = {"/bin/sh", "-c", std::move(script)};
  req.id = 41;
  return req;
}

TEST(PtySpawn, ExitStatusesAndSignals) {
  struct Case {
    const char* script;
    int32_t status;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -KILL $$", 137}, {"kill -HUP $$", 129}, {"exit 255", 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(sh(c.script));
    ASSERT_TRUE(r);
    r->drain();
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(PtySpawn, ChildLeadsItsSessionOnTheTerminalWithNothingElseOpen) {
  // A descriptor of ours without close-on-exec must still not reach the
  // child. The shell lists its own descriptors with a plain command: a
  // pipeline would let the listing race the shell's own pipe ends.
  int leak = dup2(1, 200);
  auto r = run(sh("ls -m /proc/$$/fd; "
                  "[ $(ps -o sid= -p $$) -eq $$ ] && echo leader; "
                  "tty; stty size"));
  close(leak);
  ASSERT_TRUE(r);
  r->drain();
  EXPECT_EQ(r->output.rfind("0, 1, 2\r\n", 0), 0u) << r->output;
  EXPECT_NE(r->output.find("leader"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("/dev/pts/"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("24 80"), std::string::npos) << r->output;
}

TEST(PtySpawn, SignalMaskAndDispositionsAreReset) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto prev = signal(SIGINT, SIG_IGN);
  SpawnRequest req;
  req.argv = {"/bin/grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"};
  auto r = run(req);
  signal(SIGINT, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  r->drain();
  EXPECT_NE(r->output.find("SigBlk:\t0000000000000000"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("SigIgn:\t0000000000000000"), std::string::npos) << r->output;
}

TEST(PtySpawn, LargeOutputArrivesInOrderInBoundedChunks) {
  auto r = run(sh("stty raw -echo; head -c 100000 /dev/zero | tr '\\0' a; printf END"));
  ASSERT_TRUE(r);
  r->drain();
  EXPECT_EQ(r->output, std::string(100000, 'a') + "END");
}

TEST(PtySpawn, WorkingDirectoryRules) {
  auto home = std::filesystem::temp_directory_path() / "mq-pty-home";
  std::filesystem::create_directories(home);
  struct Case {
    std::optional<std::string> cwd;
    std::string expect;
  } cases[] = {{"/usr", "/usr"}, {std::nullopt, home.string()}, {"/nonexistent/dir", home.string()},
               {"/etc/hostname", home.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(none)"));
    auto req = sh("pwd");
    req.cwd = c.cwd;
    req.env = {{"HOME", home.string()}};
    auto r = run(req);
    ASSERT_TRUE(r);
    r->drain();
    EXPECT_EQ(r->output, c.expect + "\r\n");
  }
}

TEST(PtySpawn, FailuresNameTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    EnvList env;
  } cases[] = {{{"/nonexistent/program"}, {}},
               {{"/tmp"}, {}},
               {{"no-such-program-anywhere"}, {}},
               {{}, {{"SHELL", ""}}},
               {{"/etc/hostname"}, {}}};
  for (const auto& c : cases) {
    SpawnRequest req;
    req.argv = c.argv;
    auto prepared = prepare_spawn(req, c.env);
    SCOPED_TRACE(prepared.command.program);
    auto child = spawn_child(prepared.command, 80, 24);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), "spawning " + prepared.command.program);
    EXPECT_FALSE(child.error().causes().empty());
  }
}

TEST(PtySpawn, ProgramIsLookedUpInTheChildsPath) {
  auto dir = std::filesystem::temp_directory_path() / "mq-pty-path";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "mq-hello") << "#!/bin/sh\necho found-in-path\n";
  }
  std::filesystem::permissions(dir / "mq-hello", std::filesystem::perms::owner_all);
  SpawnRequest req;
  req.argv = {"mq-hello"};
  req.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  auto r = run(req);
  ASSERT_TRUE(r);
  r->drain();
  EXPECT_EQ(r->output, "found-in-path\r\n");
  EXPECT_EQ(r->status, 0);
}

TEST(PtyReader, StopFlagAndWakeEndTheReaderWithoutClosingTheTerminal) {
  auto r = run(sh("while :; do echo tick; sleep 0.01; done"));
  ASSERT_TRUE(r);
  auto first = r->inbox.next();
  ASSERT_TRUE(first && std::holds_alternative<PtyData>(*first));
  ASSERT_TRUE(r->stop_reader());
  // Nothing follows the stop, and the child still runs on our master.
  EXPECT_FALSE(r->inbox.next(100ms).has_value());
  EXPECT_EQ(kill(r->child.pid, 0), 0);
  kill(r->child.pid, SIGKILL);
}

TEST(PtyReader, ClosedWakePipeEndsTheReader) {
  auto r = run(sh("sleep 30"));
  ASSERT_TRUE(r);
  r->wake.reset();
  auto m = r->inbox.next(2000ms);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<PtyEof>(*m));
  kill(r->child.pid, SIGKILL);
  auto e = r->inbox.next();
  ASSERT_TRUE(e && std::holds_alternative<ChildExited>(*e));
  EXPECT_EQ(std::get<ChildExited>(*e).status, 137);
}

// The scheduler state letter of our thread named `name` ('S' while it sleeps
// in a system call, 'R' while it runs or waits for a processor), or 0 when
// no such thread is found.
char thread_state(const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::stringstream stat;
    stat << std::ifstream(task.path() / "stat").rdbuf();
    const std::string text = stat.str();
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
  }
  return 0;
}

TEST(PtyReader, OutputWaitingBeforeTheReaderStartsArrivesWholeBeforeTheEnd) {
  // More than one kernel read's worth (but no more than the terminal holds
  // unread) is buffered, and the child is gone, when the reader starts: the
  // reads that find the rest waiting and then the end must still hand over
  // every byte, in order and before PtyEof.
  auto prepared = prepare_spawn(sh("stty raw -echo; head -c 8000 /dev/zero | tr '\\0' b; printf END"),
                                current_environment());
  auto child = spawn_child(prepared.command, 80, 24);
  ASSERT_OK(child);
  int st = 0;
  for (int i = 0; i < 500 && ::waitpid(child->pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  Inbox inbox;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto copy = dup_cloexec(child->master.get());
  ASSERT_OK(copy);
  auto wake = start_pty_reader(42, std::move(*copy), inbox.sink(), stop);
  ASSERT_OK(wake);
  std::string output;
  for (;;) {
    auto m = inbox.next();
    ASSERT_TRUE(m.has_value()) << "timed out after " << output.size() << " bytes";
    if (std::holds_alternative<PtyEof>(*m)) break;
    auto* d = std::get_if<PtyData>(&*m);
    ASSERT_NE(d, nullptr);
    ASSERT_GE(d->bytes.size(), 1u);
    ASSERT_LE(d->bytes.size(), kPtyReadBuffer);
    output.append(d->bytes.begin(), d->bytes.end());
  }
  EXPECT_EQ(output, std::string(8000, 'b') + "END");
  EXPECT_FALSE(inbox.next(100ms).has_value());
  ::waitpid(child->pid, &st, 0);
}

TEST(PtyReader, BurstsAfterIdlePausesArriveWholeAndInOrder) {
  // The reader gives its buffer back whenever it waits with nothing held and
  // takes a new one for the next read: every burst after a pause, from one
  // byte to more than the buffer holds, must still arrive whole, in order.
  struct Burst {
    char letter;
    int bytes;
  } bursts[] = {{'a', 1}, {'b', 4095}, {'c', int(kPtyReadBuffer)}, {'d', int(kPtyReadBuffer) + 7000}, {'e', 2}};
  std::string script = "stty raw -echo; ";
  std::string expected;
  for (const auto& b : bursts) {
    script += fmt::format("head -c {} /dev/zero | tr '\\0' {}; sleep 0.05; ", b.bytes, b.letter);
    expected.append(std::size_t(b.bytes), b.letter);
  }
  auto r = run(sh(script + "printf END"));
  ASSERT_TRUE(r);
  r->drain();
  EXPECT_EQ(r->output.size(), expected.size() + 3);
  EXPECT_TRUE(r->output == expected + "END") << "the bursts came back changed or out of order";
}

TEST(PtyReader, AWakeByteLeftByACalledOffStopNeitherSpinsNorHidesTheNextStop) {
  auto req = sh("while :; do echo tick; sleep 0.2; done");
  req.id = 77;
  auto r = run(req);
  ASSERT_TRUE(r);
  auto first = r->inbox.next();
  ASSERT_TRUE(first && std::holds_alternative<PtyData>(*first));
  // A stop that was called off before the reader saw it: the byte is there,
  // the flag is clear again.
  ASSERT_EQ(write(r->wake.get(), "x", 1), 1);
  // Reading goes on ...
  auto more = r->inbox.next();
  ASSERT_TRUE(more && std::holds_alternative<PtyData>(*more));
  // ... and between ticks the reader sleeps in poll instead of returning
  // from it at once for ever.
  int sleeping = 0;
  for (int i = 0; i < 20; ++i) {
    char state = thread_state("pty-read-77");
    ASSERT_NE(state, 0) << "no reader thread";
    sleeping += state == 'S';
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(sleeping, 10);
  // A real stop still ends it.
  EXPECT_TRUE(r->stop_reader());
  kill(r->child.pid, SIGKILL);
}

TEST(PtyReader, OutputNotDoneWithHoldsTheReaderBackAndAStopStillEndsIt) {
  // A program writing far more than the limit to a session that does not
  // get through it: the reader stops reading at the limit (the program then
  // waits on its terminal) and goes on once the messages are done with; a
  // stop reaches it while it waits.
  constexpr std::size_t kWritten = 3 * kPtyQueuedMax;
  for (bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stop while waiting" : "catch up");
    auto r = run(sh("stty raw -echo; head -c " + std::to_string(kWritten) + " /dev/zero | tr '\\0' c; printf END"));
    ASSERT_TRUE(r);
    std::vector<PtyMessage> kept;
    std::string output;
    auto take = [&](PtyMessage m) {
      auto* d = std::get_if<PtyData>(&m);
      ASSERT_NE(d, nullptr);
      output.append(d->bytes.begin(), d->bytes.end());
      kept.push_back(std::move(m));
    };
    while (output.size() < kPtyQueuedMax) {
      auto m = r->inbox.next();
      ASSERT_TRUE(m.has_value()) << "stalled at " << output.size() << " bytes";
      take(std::move(*m));
    }
    // Whatever else comes in a while stays within one buffer of the limit.
    while (auto m = r->inbox.next(300ms)) take(std::move(*m));
    EXPECT_LE(output.size(), kPtyQueuedMax + kPtyReadBuffer);
    if (stop_while_waiting) {
      r->stop->store(true);
      ASSERT_EQ(write(r->wake.get(), "x", 1), 1);
      auto m = r->inbox.next(2000ms);
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(std::holds_alternative<ReaderStopped>(*m));
      kill(r->child.pid, SIGKILL);
      continue;
    }
    r->output = std::move(output);
    kept.clear();
    r->drain();
    ASSERT_EQ(r->output.size(), kWritten + 3);
    EXPECT_TRUE(r->output == std::string(kWritten, 'c') + "END");
  }
}

// The session never waits on its program: the master is non-blocking, and
// a session whose input no longer fits asks the reader, which answers once
// the program reads again, and only then.
TEST(PtyReader, AFullTerminalIsAnsweredWritableOnceItsProgramReads) {
  char dir_template[] = "/tmp/mq-pty-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path gate = std::filesystem::path(dir_template) / "read";
  auto prepared = prepare_spawn(
      sh("stty raw -echo; printf ready; while [ ! -e " + gate.string() + " ]; do sleep 0.02; done; exec cat > /dev/null"),
      current_environment());
  auto child = spawn_child(prepared.command, 80, 24);
  ASSERT_OK(child);
  const int master = child->master.get();
  ASSERT_TRUE(::fcntl(master, F_GETFL) & O_NONBLOCK);
  // In raw mode before it is filled: a change of mode would make room.
  std::string said;
  while (said.find("ready") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the program never said it was ready: " << said;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    said.append(buf, static_cast<size_t>(n));
  }
  // Fill the terminal until it takes no more, without blocking. The kernel
  // moves what it buffers into the program's input a moment after a write,
  // which makes room once more: full is when a while passes without room.
  const std::string block(4096, 'i');
  size_t written = 0;
  for (pollfd p{master, POLLOUT, 0}; ::poll(&p, 1, 100) == 1; p.revents = 0) {
    for (;;) {
      const ssize_t n = ::write(master, block.data(), block.size());
      if (n < 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        break;
      }
      written += static_cast<size_t>(n);
      ASSERT_LT(written, size_t(64) << 20) << "the terminal never filled";
    }
  }

  Inbox inbox;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto want_write = std::make_shared<std::atomic<bool>>(true);
  auto copy = dup_cloexec(master);
  ASSERT_OK(copy);
  auto wake = start_pty_reader(43, std::move(*copy), inbox.sink(), stop, want_write);
  ASSERT_OK(wake);
  auto writable_seen = [&](std::chrono::milliseconds wait) {
    while (auto m = inbox.next(wait))
      if (std::holds_alternative<PtyWritable>(*m)) return true;
    return false;
  };
  EXPECT_FALSE(writable_seen(200ms)) << "writable while the program reads nothing";
  std::ofstream(gate.string()).put('\n');
  EXPECT_TRUE(writable_seen(5000ms));
  EXPECT_FALSE(want_write->load()) << "the answer clears the request";

  stop->store(true);
  ASSERT_EQ(::write(wake->get(), "x", 1), 1);
  ::kill(child->pid, SIGKILL);
  int st = 0;
  ::waitpid(child->pid, &st, 0);
  std::filesystem::remove_all(dir_template);
}

TEST(PtyReader, GoneSessionEndsTheReaderAtTheNextChunk) {
  auto r = run(sh("sleep 0.2; echo late; sleep 30"));
  ASSERT_TRUE(r);
  // The reader holds its own copy of the master; once it ends, the only other
  // copy is ours, so closing ours hangs the child up.
  r->inbox.rx.close();
  // The reader ends with its end of the wake pipe: the pipe's last reader
  // gone is what our write end then reports.
  pollfd wake{r->wake.get(), 0, 0};
  ASSERT_EQ(::poll(&wake, 1, 10'000), 1) << "the reader did not end";
  EXPECT_TRUE(wake.revents & POLLERR);
  r->child.master.reset();
  // The waiter thread waits for the same child: whichever of us reaps it
  // first sees the status; the other learns the child is gone (ECHILD).
  // A reader that kept its copy would leave the child alive and this wait
  // would never end.
  int st = 0;
  pid_t got = waitpid(r->child.pid, &st, 0);
  if (got == r->child.pid) {
    EXPECT_EQ(exit_status_of(st), 129);
  } else {
    EXPECT_EQ(got, -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(PtyWaiter, NotOurChildGivesNoStatus) {
  Inbox inbox;
  ASSERT_OK(start_pty_waiter(1, 1, inbox.sink()));
  auto m = inbox.next();
  ASSERT_TRUE(m && std::holds_alternative<ChildExited>(*m));
  EXPECT_FALSE(std::get<ChildExited>(*m).status.has_value());
}

TEST(Launcher, JobsRunInOrderOnOneNamedThread) {
  std::vector<int> order;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto name = run_on_launcher([&] {
        char n[16] = {};
        prctl(PR_GET_NAME, n);
        std::lock_guard l(mu);
        order.push_back(i);
        return std::string(n);
      });
      std::lock_guard l(mu);
      names.insert(name);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(order.size(), 8u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(*names.begin(), "session-launche");  // the kernel keeps 15 bytes
}

// ---- environment and title rules ----

std::map<std::string, std::string> as_map(const EnvList& env) { return {env.begin(), env.end()}; }

TEST(SpawnPreparation, ProgramCommandAndTitle) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> display;
    std::optional<std::string> shell;
    std::string program, command, title;
  } cases[] = {
      {{"/usr/bin/htop", "-d", "5"}, {}, "/bin/zsh", "/usr/bin/htop", "/usr/bin/htop -d 5", "htop"},
      {{}, {}, "/bin/zsh", "/bin/zsh", "/bin/zsh", "zsh"},
      {{}, {}, {}, "/bin/sh", "/bin/sh", "sh"},
      {{"x"}, "vim notes.txt", {}, "x", "vim notes.txt", "vim"},
      {{"/bin/bash"}, "   ", {}, "/bin/bash", "   ", "bash"},
      {{"/opt/tools/"}, {}, {}, "/opt/tools/", "/opt/tools/", ""},
      {{"top"}, "\xe3\x80\x80/usr/bin/less\xc2\xa0" "file", {}, "top", "\xe3\x80\x80/usr/bin/less\xc2\xa0" "file",
       "less"},
      {{}, {}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SpawnRequest req;
    req.argv = c.argv;
    req.display_command = c.display;
    EnvList env;
    if (c.shell) env.emplace_back("SHELL", *c.shell);
    auto p = prepare_spawn(req, env);
    EXPECT_EQ(p.command.program, c.program);
    EXPECT_EQ(p.command_text, c.command);
    EXPECT_EQ(p.title, c.title);
  }
}

TEST(SpawnPreparation, EnvironmentRules) {
  const EnvList daemon = {{"TERM", "dumb"}, {"KEEP", "1"}, {"TERMINFO_DIRS", ""}, {"HOME", "/nonexistent"}};
  SpawnRequest req;
  req.id = 12;
  req.env = {{"COLORTERM", "no"}, {"MARROWQUILL_SESSION", "99"}, {"A", "1"}, {"A", "2"}};
  auto env = as_map(prepare_spawn(req, daemon).command.env);
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["MARROWQUILL_SESSION"], "12");
  EXPECT_EQ(env["A"], "2");
  EXPECT_EQ(env["KEEP"], "1");
  EXPECT_NE(env["TERM"], "dumb");

  req.env = {{"TERM", "screen"}};
  EXPECT_EQ(as_map(prepare_spawn(req, daemon).command.env)["TERM"], "screen");

  auto with_term = daemon;
  with_term.emplace_back("MARROWQUILL_TERM", "my-term");
  req.env = {};
  EXPECT_EQ(as_map(prepare_spawn(req, with_term).command.env)["TERM"], "my-term");

  req.clear_env = true;
  req.env = {{"ONLY", "this"}};
  auto cleared = as_map(prepare_spawn(req, daemon).command.env);
  EXPECT_EQ(cleared.size(), 4u);
  EXPECT_EQ(cleared.count("KEEP"), 0u);
  EXPECT_EQ(cleared["ONLY"], "this");
}

TEST(SpawnPreparation, TerminfoSearchFindsEitherLayout) {
  namespace fs = std::filesystem;
  auto base = fs::temp_directory_path() / "mq-terminfo";
  fs::remove_all(base);
  fs::create_directories(base / "a" / "78");
  fs::create_directories(base / "b" / "x");
  std::ofstream(base / "a" / "78" / "xterm-ghostty") << "";
  std::ofstream(base / "b" / "x" / "xterm-ghostty") << "";
  const bool system_has = ghostty_terminfo_present({});
  struct Case {
    EnvList env;
    bool found;
  } cases[] = {
      {{{"TERMINFO_DIRS", "::" + (base / "a").string() + ":"}}, true},
      {{{"TERMINFO", (base / "b").string()}}, true},
      {{{"HOME", (base / "none").string()}}, system_has},
  };
  for (const auto& c : cases) EXPECT_EQ(ghostty_terminfo_present(c.env), c.found);
  const EnvList env = {{"TERMINFO_DIRS", (base / "a").string()}};
  SpawnRequest req;
  EXPECT_EQ(as_map(prepare_spawn(req, env).command.env)["TERM"], "xterm-ghostty");
  auto bare = as_map(prepare_spawn(req, {{"MARROWQUILL_TERM", ""}}).command.env)["TERM"];
  EXPECT_EQ(bare, system_has ? "xterm-ghostty" : "xterm-256color");
  fs::remove_all(base);
}

}  // namespace
}  // namespace mq::daemon
