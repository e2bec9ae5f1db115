#pragma once
// A relay and a daemon of the build tree as child processes on loopback, for
// the daemon's end-to-end tests and its benchmarks. Everything started here
// is killed when its owner goes away.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq::viewer {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The whole file ("" when it cannot be read).
std::string read_whole_file(const std::filesystem::path& p);

// How long a wait for something that must happen may take before its caller
// gives up instead of hanging; the waits end as soon as it happens.
inline constexpr Millis kGuard = 30s;

// True once `done` holds, false when `limit` passed first.
bool eventually(const std::function<bool()>& done, Millis limit = kGuard);

// A program of the build tree, e.g. "app/marrowquill": under MQ_BINARY_DIR,
// else under the build tree this program runs from.
std::string built(const std::string& relative);

// A child process whose standard output and error go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + the signal for a killed child) once it ended
  // within `limit`; nothing while it still runs.
  std::optional<int> wait_exit(Millis limit = kGuard);
  bool running() { return !wait_exit(0ms); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `marrowquill-relay --listen 127.0.0.1:PORT` (a free port by default),
// waited for until it listens.
class Relay {
 public:
  explicit Relay(const std::filesystem::path& dir, uint16_t port = 0);
  const std::string& url() const { return url_; }
  std::string log() const { return read_whole_file(err_); }
  Child& child() { return *child_; }

 private:
  std::string err_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// `marrowquill --home HOME start --relay-url URL ARGS...`.
class Daemon {
 public:
  // `program`, when given, runs in place of the executable (a test build of
  // it, with its own leading arguments).
  Daemon(const std::filesystem::path& home, const std::string& relay_url, std::vector<std::string> args = {},
         std::vector<std::string> program = {});

  // Waits for the four banner lines; false when the daemon exited first or
  // the guard passed.
  bool wait_ready();
  std::vector<std::string> banner() const;
  // The ticket of the banner's "open:" line.
  std::string ticket() const;
  const std::filesystem::path& home() const { return home_; }
  std::string socket_path() const { return (home_ / "sock").string(); }
  std::string out() const { return read_whole_file(out_); }
  std::string log() const { return read_whole_file(err_); }
  // Waits until the log holds `text`.
  bool wait_log(std::string_view text, Millis limit = kGuard) const;
  // SIGTERM, then the exit status.
  std::optional<int> stop();
  Child& child() { return *child_; }

 private:
  std::filesystem::path home_;
  std::string out_, err_;
  std::unique_ptr<Child> child_;
};

}  // namespace mq::viewer
