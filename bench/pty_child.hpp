#pragma once
// A command on a pseudo-terminal that the benchmark holds as the user's
// terminal: it types into the master and reads what the command shows.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mq::bench {

class PtyChild {
 public:
  // `env`: variables set for the command alone.
  PtyChild(const std::vector<std::string>& argv, uint16_t cols, uint16_t rows,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
    winsize ws{rows, cols, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PtyChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads until `seen` holds for what was read since the last call (kept
  // to 64 KiB of tail); false when the guard passed or the child ended.
  bool read_until(const std::function<bool(const std::string&)>& seen, std::size_t* bytes = nullptr,
                  std::chrono::steady_clock::duration guard = std::chrono::seconds(120)) {
    std::string tail;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      if (bytes) *bytes += std::size_t(n);
      tail.append(buf, std::size_t(n));
      if (seen(tail)) return true;
      if (tail.size() > 131072) tail.erase(0, tail.size() - 65536);
    }
    return false;
  }
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

}  // namespace mq::bench
