#include "daemon/session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace mq::daemon {

void name_thread(const std::string& name) {
  // PR_SET_NAME truncates to the kernel's 15 bytes instead of refusing.
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

namespace {

// Every disposition back to the default in a freshly forked child, also the
// two real-time signals the C library keeps for itself and refuses to touch
// through signal(): an ignored one would otherwise reach the program.
void reset_signal_dispositions() {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
}

// Closes every descriptor from `first` up. close_range is missing on older
// kernels and in some sandboxes; then the open descriptors are read from
// /proc with raw getdents64 (no allocation, safe after fork), and failing
// that every number below the descriptor limit is closed.
void close_descriptors_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  struct Entry {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    bool closed_any = true, read_failed = false;
    // Closing while reading may skip entries: read again until a pass finds
    // nothing left to close.
    while (closed_any && !read_failed) {
      closed_any = false;
      ::lseek(dir, 0, SEEK_SET);
      long n;
      while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
          const auto* e = reinterpret_cast<const Entry*>(buf + off);
          off += e->reclen;
          int fd = 0;
          bool number = e->name[0] != '\0';
          for (const char* c = e->name; *c && number; ++c) {
            number = *c >= '0' && *c <= '9';
            fd = fd * 10 + (*c - '0');
          }
          if (number && fd >= first && fd != dir) {
            ::close(fd);
            closed_any = true;
          }
        }
      }
      read_failed = n < 0;
    }
    ::close(dir);
    if (!read_failed) return;
  }
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > (1L << 20)) limit = 1L << 20;
  for (long fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

template <typename Body>
Status start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Error::system(e.code().value());
  }
  return ok();
}

// The bytes of the messages a reader has sent that are not yet done with,
// and the event that tells a reader waiting for them that they have shrunk
// to half the limit.
class OutputCredit : public std::enable_shared_from_this<OutputCredit> {
 public:
  explicit OutputCredit(Fd event) : event_(std::move(event)) {}

  int event() const { return event_.get(); }
  bool full() const { return queued_.load(std::memory_order_acquire) >= kPtyQueuedMax; }
  // Counts `n` bytes until the returned hold is destroyed.
  std::shared_ptr<void> hold(std::size_t n) {
    queued_.fetch_add(n, std::memory_order_acq_rel);
    return std::shared_ptr<void>(this, [self = shared_from_this(), n](void*) { self->release(n); });
  }
  void take_event() const {
    uint64_t count;
    while (::read(event_.get(), &count, sizeof count) > 0) {
    }
  }

 private:
  void release(std::size_t n) {
    constexpr std::size_t resume = kPtyQueuedMax / 2;
    const std::size_t before = queued_.fetch_sub(n, std::memory_order_acq_rel);
    if (before >= resume && before - n < resume) {
      const uint64_t one = 1;
      ssize_t w = ::write(event_.get(), &one, sizeof one);
      (void)w;
    }
  }

  Fd event_;
  std::atomic<std::size_t> queued_{0};
};

// Reads what the program has written into one message of at most
// kPtyReadBuffer bytes: after a read, whatever is already waiting on the
// master is read too, without waiting, so that a program writing fast costs
// the session one message (and one wake-up of its thread) per buffer rather
// than per kernel read, while output that trickles in is sent at once.
// Everything read is sent before the stop, end or failure that follows it.
// While kPtyQueuedMax bytes are sent and not done with, the master is left
// unread and the reader waits for the credit event (or the wake pipe).
void pty_read_loop(Fd master, Fd wake, PtySink sink, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<std::atomic<bool>> want_write, std::shared_ptr<OutputCredit> credit) {
  // Taken only while there is output to read and given back before the
  // reader waits with nothing held: the allocator keeps freed blocks of this
  // size, so idle sessions share the same few pages instead of each keeping
  // the pages its last read wrote. Left uninitialised: a read touches only
  // the pages it writes.
  std::unique_ptr<uint8_t[]> buf;
  std::size_t held = 0;
  auto flush = [&] {
    if (held == 0) return true;
    bool delivered = sink(PtyData{std::vector<uint8_t>(buf.get(), buf.get() + held), credit->hold(held)});
    held = 0;
    return delivered;
  };
  auto finish = [&](PtyMessage last) {
    if (flush()) sink(std::move(last));
  };
  for (;;) {
    const bool waiting = held == 0 && credit->full();
    const bool writable_wanted = want_write && want_write->load(std::memory_order_acquire);
    const short master_events = static_cast<short>((waiting ? 0 : POLLIN) | (writable_wanted ? POLLOUT : 0));
    pollfd fds[3] = {{master_events != 0 ? master.get() : -1, master_events, 0},
                     {wake.get(), POLLIN, 0},
                     {waiting ? credit->event() : -1, POLLIN, 0}};
    if (held == 0) buf.reset();
    const int ready = ::poll(fds, 3, held > 0 ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish(PtyEof{});
    }
    // The wake byte is taken before the flag is read: a byte left over from
    // a stop that was called off would otherwise make every poll return at
    // once, and the flag of a stop whose byte is taken here is set by now.
    if (fds[1].revents & POLLIN) {
      char drop[64];
      while (::read(wake.get(), drop, sizeof drop) > 0) {
      }
    }
    if (stop->load(std::memory_order_acquire)) return finish(ReaderStopped{});
    // A master that has hung up answers a write at once too (with its
    // error), so the session learns that its input has nowhere to go.
    if (writable_wanted && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR))) {
      want_write->store(false, std::memory_order_release);
      if (!flush() || !sink(PtyWritable{})) return;
    }
    const bool readable = !waiting && (fds[0].revents & ~POLLOUT) != 0;
    if (!readable) {
      // With the stop flag clear, a wake pipe whose write end is gone would
      // make every poll return at once: nobody is left to stop us, so end.
      if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) return finish(PtyEof{});
      if (waiting) {
        credit->take_event();
        continue;
      }
      // Nothing more waiting: what was read goes out now.
      if (!flush()) return;
      continue;
    }
    if (!buf) buf.reset(new uint8_t[kPtyReadBuffer]);
    ssize_t n = ::read(master.get(), buf.get() + held, kPtyReadBuffer - held);
    if (n == 0) return finish(PtyEof{});
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return finish(PtyEof{});
    }
    held += static_cast<std::size_t>(n);
    if (held == kPtyReadBuffer && !flush()) return;
  }
}

}  // namespace

Result<Fd> start_pty_reader(uint64_t id, Fd master, PtySink sink, std::shared_ptr<std::atomic<bool>> stop,
                            std::shared_ptr<std::atomic<bool>> want_write) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno("wake pipe");
  Fd wake_read(p[0]);
  Fd wake_write(p[1]);
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return Error::from_errno("output credit event");
  auto credit = std::make_shared<OutputCredit>(Fd(ev));
  MQ_TRY(start_detached([id, master = std::move(master), wake = std::move(wake_read), sink = std::move(sink),
                         stop = std::move(stop), want_write = std::move(want_write),
                         credit = std::move(credit)]() mutable {
    name_thread(fmt::format("pty-read-{}", id));
    pty_read_loop(std::move(master), std::move(wake), std::move(sink), std::move(stop), std::move(want_write),
                  std::move(credit));
  }));
  return wake_write;
}

std::optional<int32_t> exit_status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return std::nullopt;
}

namespace {

using WaitClock = std::chrono::steady_clock;

// Reaps `pid`, which has ended, and gives its exit status.
std::optional<int32_t> reap(pid_t pid) {
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid, &st, 0);
  while (r < 0 && errno == EINTR);
  return r == pid ? exit_status_of(st) : std::nullopt;
}

// Waits for the child to end, which a pidfd reports without a poll of its
// own (without one, where the kernel has none, the child is looked at every
// 100 ms), and for a request to end it. The child is reaped only after its
// end has been seen and, when it was asked to end, its process group killed:
// until it is reaped its pid, and so its process group's id, cannot name any
// other process.
//
// A program that is not our child (`own` false) cannot be reaped by us: its
// end is only seen, and its process group is killed only while it is still
// there, since once it has gone its parent may reap it at any moment.
void pty_wait_loop(pid_t pid, const PtySink& sink, int request, bool own) {
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ending = false, killed = false;
  WaitClock::time_point deadline{};
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
  };
  // Whether the program has ended; nullopt when it cannot be told (it is
  // not our child, or already reaped).
  auto ended = [&]() -> std::optional<bool> {
    if (!own) {
      if (pidfd.valid()) {
        pollfd p{pidfd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
      }
      return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    siginfo_t info{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
    }
    if (r != 0) return std::nullopt;
    return info.si_pid == pid;
  };
  for (;;) {
    const auto done = ended();
    if (!done) {
      sink(ChildExited{std::nullopt});  // not our child, or already reaped
      return;
    }
    if (*done) {
      if (!own) {
        sink(ChildExited{std::nullopt});
        return;
      }
      // What it leaves in its process group goes with it.
      if (ending && !killed) kill_group();
      sink(ChildExited{reap(pid)});
      return;
    }
    int timeout = -1;
    if (ending && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
      if (left <= 0) {
        kill_group();
        continue;
      }
      timeout = static_cast<int>(left);
    }
    if (!pidfd.valid()) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {ending ? -1 : request, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      // Cannot happen with two valid descriptors; wait the plain way.
      sink(ChildExited{own ? reap(pid) : std::nullopt});
      return;
    }
    if (fds[1].revents & POLLIN) {
      ending = true;
      deadline = WaitClock::now() + kHangupGrace;
      ::kill(pid, SIGHUP);
    }
  }
}

}  // namespace

Result<ChildEnd> ChildEnd::create() {
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) return Error::from_errno("child end request");
  auto request = std::make_shared<Request>();
  request->fd = Fd(ev);
  return ChildEnd(std::move(request));
}

void ChildEnd::end() const {
  if (!request_) return;
  std::lock_guard lock(request_->mu);
  if (!request_->fd.valid()) return;
  const uint64_t one = 1;
  ssize_t w = ::write(request_->fd.get(), &one, sizeof one);
  (void)w;
}

int ChildEnd::request_fd() const {
  if (!request_) return -1;
  std::lock_guard lock(request_->mu);
  return request_->fd.get();
}

void ChildEnd::retire() const {
  if (!request_) return;
  std::lock_guard lock(request_->mu);
  request_->fd.reset();
}

Result<ChildEnd> start_pty_waiter(uint64_t id, pid_t pid, PtySink sink, ChildEnd end) {
  if (!end.valid()) end = MQ_TRY(ChildEnd::create());
  MQ_TRY(start_detached([id, pid, sink = std::move(sink), end] {
    name_thread(fmt::format("pty-wait-{}", id));
    pty_wait_loop(pid, sink, end.request_fd(), true);
    end.retire();
  }));
  return end;
}

void end_child_now(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  (void)reap(pid);
}

bool is_own_child(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  return r == 0;
}

Status start_adopted_child_watcher(uint64_t id, pid_t pid, PtySink sink, ChildEnd end) {
  if (!end.valid()) end = MQ_TRY(ChildEnd::create());
  return start_detached([id, pid, sink = std::move(sink), end] {
    name_thread(fmt::format("pty-wait-{}", id));
    pty_wait_loop(pid, sink, end.request_fd(), false);
    end.retire();
  });
}

// ---- launcher ----

void start_launcher() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (launcher::slot()) return;
  auto [tx, rx] = launcher::job_queue();
  try {
    std::thread([rx = std::move(rx)]() mutable {
      name_thread("session-launcher");
      launcher::serve(rx, [] { return false; });
    }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("spawning the launcher thread");
  }
  launcher::fill_slot(std::move(tx));
}

// ---- environment ----

namespace {

const std::string* env_get(const EnvList& env, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : env)
    if (k == key) found = &v;
  return found;
}

void env_set(EnvList& env, const std::string& key, const std::string& value) {
  for (auto& [k, v] : env)
    if (k == key) {
      v = value;
      return;
    }
  env.emplace_back(key, value);
}

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Unicode White_Space as UTF-8 sequences.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  static constexpr std::string_view multi[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (auto m : multi)
    if (s.substr(i, m.size()) == m) return m.size();
  return 0;
}

std::optional<std::string> first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = white_space_len(s, i);
    if (w == 0) break;
    i += w;
  }
  if (i >= s.size()) return std::nullopt;
  std::size_t j = i;
  while (j < s.size() && white_space_len(s, j) == 0) ++j;
  return std::string(s.substr(i, j - i));
}

}  // namespace

EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

bool ghostty_terminfo_present(const EnvList& env) {
  std::vector<std::string> dirs;
  if (auto* t = env_get(env, "TERMINFO")) dirs.push_back(*t);
  if (auto* h = env_get(env, "HOME")) dirs.push_back(*h + "/.terminfo");
  if (auto* d = env_get(env, "TERMINFO_DIRS")) {
    std::string_view rest = *d;
    for (;;) {
      auto c = rest.find(':');
      auto piece = rest.substr(0, c);
      if (!piece.empty()) dirs.emplace_back(piece);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  for (const char* d : {"/usr/share/terminfo", "/usr/lib/terminfo", "/lib/terminfo", "/etc/terminfo",
                        "/usr/local/share/terminfo", "/opt/homebrew/share/terminfo"})
    dirs.emplace_back(d);
  for (const auto& d : dirs) {
    // An empty TERMINFO names the working directory.
    std::string base = d.empty() ? "." : d;
    if (path_exists(base + "/x/xterm-ghostty") || path_exists(base + "/78/xterm-ghostty")) return true;
  }
  return false;
}

PreparedSpawn prepare_spawn(const SpawnRequest& req, const EnvList& daemon_env) {
  PreparedSpawn out;
  PtyCommand& cmd = out.command;
  if (!req.argv.empty()) {
    cmd.program = req.argv.front();
    cmd.args.assign(req.argv.begin() + 1, req.argv.end());
  } else if (auto* shell = env_get(daemon_env, "SHELL")) {
    cmd.program = *shell;
  } else {
    cmd.program = "/bin/sh";
  }
  if (!req.clear_env) cmd.env = daemon_env;
  for (const auto& [k, v] : req.env) env_set(cmd.env, k, v);
  if (!env_get(req.env, "TERM")) {
    std::string term = "xterm-256color";
    if (auto* t = env_get(daemon_env, "MARROWQUILL_TERM"); t && !t->empty())
      term = *t;
    else if (ghostty_terminfo_present(daemon_env))
      term = "xterm-ghostty";
    env_set(cmd.env, "TERM", term);
  }
  env_set(cmd.env, "COLORTERM", "truecolor");
  env_set(cmd.env, "MARROWQUILL_SESSION", std::to_string(req.id));
  cmd.cwd = req.cwd;

  if (req.display_command) {
    out.command_text = *req.display_command;
  } else if (!req.argv.empty()) {
    for (std::size_t i = 0; i < req.argv.size(); ++i) out.command_text += (i ? " " : "") + req.argv[i];
  } else {
    out.command_text = cmd.program;
  }
  std::string word = cmd.program;
  if (req.display_command)
    if (auto w = first_word(*req.display_command)) word = *w;
  auto slash = word.rfind('/');
  out.title = slash == std::string::npos ? word : word.substr(slash + 1);
  return out;
}

// ---- the pseudo-terminal facility ----

Result<PtyPair> open_pty(uint16_t cols, uint16_t rows) {
  if (auto room = keep_descriptor_reserve(); !room) return std::move(room).error().context("openpty");
  int m = -1, s = -1;
  winsize ws{rows, cols, 0, 0};
  if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) return Error::from_errno("openpty");
  PtyPair p{Fd(m), Fd(s)};
  if (auto st = set_cloexec(m, true); !st) return std::move(st).error().context("openpty");
  if (auto st = set_nonblocking(m); !st) return std::move(st).error().context("openpty");
  if (auto st = set_cloexec(s, true); !st) return std::move(st).error().context("openpty");
  return p;
}

namespace {

bool is_executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Result<std::string> resolve_program(const std::string& program, const EnvList& env) {
  if (program.empty()) return Error::system(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const std::string* path = env_get(env, "PATH");
  std::string_view rest = path ? std::string_view(*path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
  for (;;) {
    auto c = rest.find(':');
    std::string dir(rest.substr(0, c));
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(cand)) return cand;
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return err("{} not found in PATH", program);
}

std::string start_directory(const PtyCommand& cmd) {
  struct stat st;
  if (cmd.cwd && ::stat(cmd.cwd->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *cmd.cwd;
  if (auto* h = env_get(cmd.env, "HOME")) return *h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The child's side of a spawn, between the vfork and the exec: it shares the
// daemon's memory, so it runs only system calls on what the parent built
// beforehand, and ends in execve or _exit. A failure's errno goes to the
// status pipe.
[[noreturn]] __attribute__((noinline)) void exec_on_slave(int slave, int status_pipe, const char* dir,
                                                          const char* path, char* const* argv, char* const* envp) {
  int fail = 0;
  ::setsid();
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) fail = errno;
  if (!fail && (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)) fail = errno;
  if (fail) {
    ssize_t w = ::write(status_pipe, &fail, sizeof fail);
    (void)w;
    _exit(127);
  }
  // Move the status pipe above the standard streams, then close every other
  // descriptor.
  int moved = ::fcntl(status_pipe, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) _exit(127);
  if (moved > 3) ::dup3(moved, 3, O_CLOEXEC);
  close_descriptors_from(4);
  reset_signal_dispositions();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(dir) != 0) (void)::chdir("/");
  ::execve(path, argv, envp);
  fail = errno;
  ssize_t w = ::write(3, &fail, sizeof fail);
  (void)w;
  _exit(127);
}

}  // namespace

Result<pid_t> spawn_on_slave(const PtyCommand& cmd, int slave) {
  const std::string path = MQ_TRY(resolve_program(cmd.program, cmd.env));
  const std::string dir = start_directory(cmd);
  // Everything the child needs is built before the vfork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  env_strings.reserve(cmd.env.size());
  for (const auto& [k, v] : cmd.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return Error::from_errno("status pipe");
  Fd err_read(errp[0]), err_write(errp[1]);

  // vfork, not fork: a fork copies the daemon's page tables, which grow with
  // every session (its threads' stacks, its screen), so the Nth spawn cost
  // time in proportion to N; the child of a vfork borrows the daemon's memory
  // until its exec. This thread was going to wait for that exec on the status
  // pipe anyway. Every signal stays blocked across it, so that none of the
  // daemon's handlers runs in the child on the memory the two share; the
  // child sets its dispositions back to the defaults before it unblocks.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::vfork();
  if (pid == 0) exec_on_slave(slave, err_write.get(), dir.c_str(), path.c_str(), argv.data(), envp.data());
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Error::from_errno("vfork", vfork_errno);
  err_write.reset();
  int child_errno = 0;
  ssize_t n;
  do n = ::read(err_read.get(), &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error::system(child_errno);
  }
  return pid;
}

Result<SpawnedChild> spawn_child(const PtyCommand& cmd, uint16_t cols, uint16_t rows) {
  PtyPair pair = MQ_TRY(open_pty(cols, rows));
  Fd slave = std::move(pair.slave);
  auto spawned = run_on_launcher([&cmd, s = slave.get()] { return spawn_on_slave(cmd, s); });
  slave.reset();
  if (!spawned) return std::move(spawned).error().context(fmt::format("spawning {}", cmd.program));
  // Nothing may fail from here on: the child runs.
  SpawnedChild out;
  out.pid = *spawned;
  out.master = std::move(pair.master);
  return out;
}

}  // namespace mq::daemon
