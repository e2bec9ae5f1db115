/*
 * Runs tmux for tests in two ways: single commands through the shell, and a control-mode client as
 * a child process on a pair of pipes. The server methods build on one command prefix that names
 * the private socket, so they reach the same server. A client attaches to session "t", so `start`
 * has to succeed first. What the client prints gathers in a buffer, is split into lines and stays
 * in the line list across calls.
 */
#include "tests/daemon/cc/support/tmux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace mq::testing {

namespace {
constexpr auto kGuard = std::chrono::seconds(30);
}

TmuxServer::TmuxServer() {
  static std::atomic<int> counter{0};
  // The process id separates test processes and the counter separates servers within one: process
  // 4242 gets mq-cc-4242-0, then mq-cc-4242-1.
  socket_ = "mq-cc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TmuxServer::~TmuxServer() { run("kill-server 2>/dev/null"); }

bool TmuxServer::available() { return !shell("command -v tmux").empty(); }

std::string TmuxServer::command() const { return "timeout 40 tmux -L " + quote(socket_) + " -f /dev/null"; }

std::string TmuxServer::run(const std::string& args, int* status) const {
  return shell(command() + " " + args, status);
}

bool TmuxServer::start(const std::string& shell_command, int cols, int rows) const {
  int status = -1;
  run("new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + quote(shell_command),
      &status);
  return status == 0;
}

bool TmuxServer::wait_for(const std::string& channel) const {
  int status = -1;
  // The wait command carries no time limit of its own, so the 30 s one here applies, not the 40 s
  // of `command`.
  shell("timeout 30 " + wait_for_command(channel), &status);
  return status == 0;
}

std::string TmuxServer::display(const std::string& format) const {
  std::string out = run("display -p -t t " + quote(format));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxServer::await_display(const std::string& format, const std::string& want) const {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (display(format) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string TmuxServer::wait_for_command(const std::string& channel, bool signal) const {
  return "tmux -L " + quote(socket_) + " wait-for " + (signal ? "-S " : "") + quote(channel);
}

TmuxControlClient::TmuxControlClient(const TmuxServer& server) {
  int to_child[2], from_child[2];
  // The copies dup2 makes on 0 and 1 lose the close-on-exec flag, so tmux keeps just those two and
  // not the write end of its own input.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  const std::string socket = server.socket();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execlp("tmux", "tmux", "-L", socket.c_str(), "-f", "/dev/null", "-C", "attach", "-t", "t", nullptr);
    _exit(127);
  }
  // With the child's ends closed here, a read reports the end of output once the child is gone.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

TmuxControlClient::~TmuxControlClient() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool TmuxControlClient::send(const std::string& line) {
  std::string data = line + "\n";
  return in_ >= 0 && write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

bool TmuxControlClient::read_until(const std::function<bool(const std::string&)>& done) {
  if (out_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    // Buffered lines come before any read: if "a\nb\nc" matched at "a", the next call tests "b" at
    // once, while "c" waits for its line feed.
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      if (done(line)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace mq::testing
