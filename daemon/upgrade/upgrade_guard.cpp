#include "daemon/upgrade/upgrade_guard.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "daemon/session/handoff.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "proto/messages.hpp"
#include "proto/state_file.hpp"

namespace mq::daemon {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& glog() {
  static const auto logger = log::get("marrowquilld::upgrade");
  return logger;
}

// How long a stopped new process may take to be gone.
constexpr std::chrono::seconds kStopWait{5};
// How often the guard looks again while the new process neither ends nor
// answers (a connection that was closed on it, a kernel without pidfd).
constexpr std::chrono::milliseconds kGuardTick{100};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The fields of /proc/PID/stat after the command name, from the state on
// (the third field); empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// Field N of /proc/PID/stat (counted from 1, as proc(5) does).
std::optional<std::string> stat_field(const std::vector<std::string>& fields, size_t n) {
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  return fields[n - 3];
}

struct Watched {
  pid_t pid = -1;
  Fd pidfd;
  // Its start time, so that a reused process id is never taken for it.
  std::string started;

  bool ended() const {
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    auto fields = stat_fields(pid);
    auto state = stat_field(fields, 3);
    return !state || *state == "Z" || *state == "X" || stat_field(fields, 22) != started;
  }

  // Its wait status while it is still a zombie of its parent.
  std::optional<int> status() const {
    auto fields = stat_fields(pid);
    if (stat_field(fields, 3) != std::optional<std::string>("Z") || stat_field(fields, 22) != started)
      return std::nullopt;
    auto code = stat_field(fields, 52);
    if (!code) return std::nullopt;
    return std::atoi(code->c_str());
  }

  void kill() const {
    if (!pidfd.valid() || ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0)
      if (!ended()) ::kill(pid, SIGKILL);
  }
};

// A connection that has said hello on the control socket and waits for the
// daemon's answer; any daemon that answers has taken over.
class Probe {
 public:
  explicit Probe(fs::path socket) : socket_(std::move(socket)) {}

  int fd() const { return fd_.get(); }

  // Connects when not connected; false while that fails.
  bool connect() {
    if (fd_.valid()) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = socket_.native();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.data(), p.size());
    // Not blocking: a full backlog is tried again later.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    Bytes hello;
    req::Hello h;
    h.client = ClientInfo{std::string(kCliClientName), std::string("upgrade guard")};
    if (!queue_request(hello, h)) return false;
    for (size_t done = 0; done < hello.size();) {
      ssize_t n = ::send(fd.get(), hello.data() + done, hello.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    fd_ = std::move(fd);
    decoder_ = FrameDecoder();
    return true;
  }

  // Reads what arrived: true once a daemon has greeted the probe. A
  // connection closed unanswered is dropped, to be made again.
  bool answered() {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      fd_.reset();
      return false;
    }
    decoder_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    auto frame = decoder_.next();
    if (!frame) return false;
    if (!*frame) {
      fd_.reset();
      return false;
    }
    auto root = (**frame)->root<wire::Reply>();
    if (!root) return false;
    auto reply = read_reply(*root);
    return reply && std::holds_alternative<rep::HelloOk>(*reply);
  }

 private:
  fs::path socket_;
  Fd fd_;
  FrameDecoder decoder_;
};

// Nothing when the new daemon took over; else what happened to it.
std::optional<std::string> watch_new_process(Watched& watched, const fs::path& socket) {
  const auto deadline = Clock::now() + kTakeOverLimit;
  Probe probe(socket);
  for (;;) {
    if (watched.ended()) {
      auto status = watched.status();
      return status ? ended_before_take_over(*status) : std::string("the new executable ended before it took over");
    }
    if (probe.connect() && probe.answered()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{watched.pidfd.get(), POLLIN, 0}, {probe.fd(), POLLIN, 0}};
    (void)::poll(fds, 2, static_cast<int>(std::min(left, kGuardTick).count()));
  }
  watched.kill();
  const auto stop_deadline = Clock::now() + kStopWait;
  while (!watched.ended() && Clock::now() < stop_deadline) {
    pollfd p{watched.pidfd.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(kGuardTick.count()));
  }
  return fmt::format("the new executable did not take over within {} s and was stopped", kTakeOverLimit.count());
}

}  // namespace

// ---- the old daemon's side ----

// The guard is started without copying this process's memory: a large
// daemon's page tables took tens of milliseconds to copy (twice, for a
// grandchild) and as long again to take apart, all inside the upgrade's
// pause. Its processes share this memory until they exec or end instead,
// each on a stack of its own from this block. They share the launcher
// thread's thread-local storage too, so they make bare system calls only,
// none of a library's wrappers (a sanitizer's among them), and only calls
// that succeed in the normal course: a failing one sets that thread's errno.
//
// The middle process ends at once, so that nobody of ours reaps what it
// starts. What it starts, the holder, starts the guard and then keeps the
// memory until the exec: the exec then has no address space to take apart,
// and the holder does it as it ends, beside the new daemon's start.
struct GuardStart {
  static constexpr size_t kStack = 64 * 1024;
  char** argv = nullptr;
  char** envp = nullptr;
  int exec_read = -1;
  int pidfd = -1;
  int program_fd = -1;
  int holder_read = -1;
  // Non-zero from the holder's start; the kernel clears it, and wakes its
  // waiters, when the holder ends while this process goes on.
  pid_t holder_tid = 0;
  alignas(64) unsigned char middle_stack[kStack];
  alignas(64) unsigned char holder_stack[kStack];
  alignas(64) unsigned char guard_stack[kStack];
};

void UpgradeGuard::Unmap::operator()(GuardStart* s) const { ::munmap(s, sizeof *s); }

namespace {

void* stack_top(unsigned char* stack) { return stack + GuardStart::kStack; }

// The kernel's sigaction: the handler comes first on every architecture.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[gnu::no_sanitize_address]] int exec_guard(void* arg) {
  const auto& s = *static_cast<const GuardStart*>(arg);
  // Its own copy of the handlers: none of ours may run in it once signals
  // are let through.
  for (long sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) continue;
    if (current.handler == reinterpret_cast<void*>(SIG_DFL) || current.handler == reinterpret_cast<void*>(SIG_IGN))
      continue;
    KernelSigaction dfl{};
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  (void)::syscall(SYS_fcntl, s.exec_read, F_SETFD, 0);
  if (s.pidfd >= 0) (void)::syscall(SYS_fcntl, s.pidfd, F_SETFD, 0);
  const uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (s.program_fd >= 0) (void)::syscall(SYS_execveat, s.program_fd, "", s.argv, s.envp, AT_EMPTY_PATH);
  (void)::syscall(SYS_execve, s.argv[0], s.argv, s.envp);
  return 127;
}

[[gnu::no_sanitize_address]] int hold_memory(void* arg) {
  auto& s = *static_cast<GuardStart*>(arg);
  // Back once the guard has exec'd (or failed to).
  (void)::clone(exec_guard, stack_top(s.guard_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  // Only the memory is held: the copies of this process's descriptors go
  // at once, so that no pipe's end or socket stays open through it.
  const unsigned keep = static_cast<unsigned>(s.holder_read);
  if (keep > 0) (void)::syscall(SYS_close_range, 0u, keep - 1, 0u);
  (void)::syscall(SYS_close_range, keep + 1, ~0u, 0u);
  // Until the end of the file: the exec closed the other end, or the old
  // process did when the exec failed.
  char byte = 0;
  while (::syscall(SYS_read, s.holder_read, &byte, 1) > 0) {
  }
  return 0;
}

[[gnu::no_sanitize_address]] int start_holder(void* arg) {
  auto& s = *static_cast<GuardStart*>(arg);
  if (::clone(hold_memory, stack_top(s.holder_stack), CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, arg, nullptr,
              nullptr, &s.holder_tid) < 0)
    __atomic_store_n(&s.holder_tid, 0, __ATOMIC_RELEASE);
  return 0;
}

bool holder_running(const GuardStart& s) { return __atomic_load_n(&s.holder_tid, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

UpgradeGuard::UpgradeGuard() = default;
UpgradeGuard::UpgradeGuard(UpgradeGuard&&) noexcept = default;
UpgradeGuard& UpgradeGuard::operator=(UpgradeGuard&&) noexcept = default;

UpgradeGuard::~UpgradeGuard() {
  // Its stacks are in use while the holder runs: rather kept for good.
  if (start_ && holder_running(*start_)) (void)start_.release();
}

UpgradeGuard UpgradeGuard::prepare(const std::vector<std::string>& args, int state_fd) {
  UpgradeGuard g;
  auto refuse = [&](const Error& why) {
    glog()->warn("this upgrade has no guard: {}", why.to_string());
    return UpgradeGuard();
  };
  auto path = running_executable_path();
  if (!path) return refuse(path.error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return refuse(Error::from_errno("a pipe for the guard"));
  g.exec_read_ = Fd(p[0]);
  g.exec_write_ = Fd(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return refuse(Error::from_errno("a pipe for the guard's start"));
  g.holder_read_ = Fd(p[0]);
  g.holder_write_ = Fd(p[1]);
  void* block = ::mmap(nullptr, sizeof(GuardStart), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (block == MAP_FAILED) return refuse(Error::from_errno("stacks for the guard's start"));
  g.start_.reset(new (block) GuardStart);
  // Without pidfds (older kernels) the guard looks at the process's status.
  g.pidfd_ = Fd(open_pidfd(::getpid()));
  const EnvOverrides overrides{
      {kHandoffFdEnv, std::to_string(state_fd)},
      {kUpgradeGuardEnv, fmt::format("{} {} {}", ::getpid(), g.pidfd_.get(), g.exec_read_.get())}};
  g.argv_text_.push_back(*path);
  g.argv_text_.insert(g.argv_text_.end(), args.begin(), args.end());
  g.env_text_ = build_child_env(overrides);
  for (const auto& [name, value] : overrides) g.env_text_.push_back(name + "=" + value);
  for (auto& a : g.argv_text_) g.argv_.push_back(a.data());
  g.argv_.push_back(nullptr);
  for (auto& e : g.env_text_) g.envp_.push_back(e.data());
  g.envp_.push_back(nullptr);
  GuardStart& s = *g.start_;
  s.argv = g.argv_.data();
  s.envp = g.envp_.data();
  s.exec_read = g.exec_read_.get();
  s.pidfd = g.pidfd_.get();
  s.program_fd = own_executable();
  s.holder_read = g.holder_read_.get();
  g.ready_ = true;
  return g;
}

void UpgradeGuard::start() {
  if (!ready_) return;
  // No handler of ours may run in the processes that share this memory:
  // the guard puts them back to their defaults before it lets signals in.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  __atomic_store_n(&start_->holder_tid, -1, __ATOMIC_RELEASE);
  const pid_t middle =
      ::clone(start_holder, stack_top(start_->middle_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, start_.get());
  if (middle > 0) {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    __atomic_store_n(&start_->holder_tid, 0, __ATOMIC_RELEASE);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Their copies are the guard's; this process passes on none of them.
  exec_read_.reset();
  pidfd_.reset();
  holder_read_.reset();
}

void UpgradeGuard::stand_down() {
  if (exec_write_.valid()) {
    const char failed = 'x';
    while (::write(exec_write_.get(), &failed, 1) < 0 && errno == EINTR) {
    }
    exec_write_.reset();
  }
  // The holder ends with its pipe, and its stacks are free once it has.
  holder_write_.reset();
  if (!start_) return;
  const auto deadline = Clock::now() + kStopWait;
  while (holder_running(*start_) && Clock::now() < deadline) {
    const pid_t tid = __atomic_load_n(&start_->holder_tid, __ATOMIC_ACQUIRE);
    timespec tick{0, 10'000'000};
    (void)::syscall(SYS_futex, &start_->holder_tid, FUTEX_WAIT, tid, &tick, nullptr, 0);
  }
}

Error exec_upgrade_job(const std::string& path, const std::vector<std::string>& args, int state_fd,
                       std::vector<int> inherit) {
  inherit.push_back(state_fd);
  UpgradeGuard guard = UpgradeGuard::prepare(args, state_fd);
  Error failed =
      exec_with_env(path, args, {{kHandoffFdEnv, std::to_string(state_fd)}}, inherit, -1, [&] { guard.start(); });
  guard.stand_down();
  return failed;
}

// ---- the guard ----

std::string ended_before_take_over(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("the new executable was killed by signal {} ({}) before it took over", WTERMSIG(status),
                       ::strsignal(WTERMSIG(status)));
  if (WIFEXITED(status))
    return fmt::format("the new executable exited with status {} before it took over", WEXITSTATUS(status));
  return "the new executable ended before it took over";
}

GuardVerdict stand_guard(const StateLocation& location) {
  const char* value = std::getenv(kUpgradeGuardEnv);
  if (!value) return GuardVerdict::NotAGuard;
  const std::string text = value;
  ::unsetenv(kUpgradeGuardEnv);
  Watched watched;
  int pidfd = -1, exec_read = -1;
  std::istringstream fields(text);
  if (!(fields >> watched.pid >> pidfd >> exec_read) || exec_read < 0) {
    glog()->error("{} does not name a process and descriptors: {}", kUpgradeGuardEnv, text);
    return GuardVerdict::Done;
  }
  if (pidfd >= 0) {
    (void)set_cloexec(pidfd, true);
    watched.pidfd = Fd(pidfd);
  }
  {
    Fd pipe(exec_read);
    (void)set_cloexec(exec_read, true);
    // The old process writes here only when its exec failed; the exec
    // itself closes the pipe.
    char byte = 0;
    ssize_t n;
    while ((n = ::read(pipe.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) return GuardVerdict::Done;
  }
  watched.started = stat_field(stat_fields(watched.pid), 22).value_or("");
  auto outcome = watch_new_process(watched, control_socket_path(location));
  if (!outcome) return GuardVerdict::Done;
  glog()->warn("{}; the previous executable takes the sessions back", *outcome);
  record_upgrade_outcome(location.dir, *outcome);
  ::setenv(kHandoffFallbackEnv, "1", 1);
  return GuardVerdict::FallBack;
}

void record_upgrade_outcome(const fs::path& dir, const std::string& text) {
  const fs::path path = dir / kUpgradeOutcomeFile;
  auto opened = open_state_file(path, O_WRONLY | O_TRUNC, true);
  if (!opened || !*opened) {
    glog()->warn("writing {}: {}", path.string(), opened ? "not created" : opened.error().to_string());
    return;
  }
  Fd fd(**opened);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> take_upgrade_outcome(const fs::path& dir) {
  const fs::path path = dir / kUpgradeOutcomeFile;
  auto opened = open_state_file(path, O_RDONLY);
  if (!opened || !*opened) return std::nullopt;
  Fd fd(**opened);
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::error_code ec;
  fs::remove(path, ec);
  return utf8::lossy(text, utf8::Replace::EachByte);
}

}  // namespace mq::daemon
