#include "daemon/upgrade_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/handoff.hpp"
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
  // Without pidfds (older kernels) the guard looks at the process's status.
  g.pidfd_ = Fd(open_pidfd(::getpid()));
  g.program_fd_ = own_executable();
  const EnvOverrides overrides{
      {kHandoffFdEnv, std::to_string(state_fd)},
      {kUpgradeGuardEnv, fmt::format("{} {} {}", ::getpid(), g.pidfd_.get(), g.exec_read_.get())}};
  g.argv_text_.push_back(*path);
  g.argv_text_.insert(g.argv_text_.end(), args.begin(), args.end());
  g.env_text_ = build_child_env(overrides);
  for (const auto& [name, value] : overrides) g.env_text_.push_back(name + "=" + value);
  g.ready_ = true;
  return g;
}

void UpgradeGuard::start() {
  if (!ready_) return;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text_) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text_) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);
    ::fcntl(exec_read_.get(), F_SETFD, 0);
    if (pidfd_.valid()) ::fcntl(pidfd_.get(), F_SETFD, 0);
    if (program_fd_ >= 0)
      ::syscall(SYS_execveat, program_fd_, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (middle > 0) {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Its copies are the guard's; this process passes on none of them.
  exec_read_.reset();
  pidfd_.reset();
}

void UpgradeGuard::stand_down() {
  if (!exec_write_.valid()) return;
  const char failed = 'x';
  while (::write(exec_write_.get(), &failed, 1) < 0 && errno == EINTR) {
  }
  exec_write_.reset();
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
