#pragma once
// A real relay and a real daemon as child processes on loopback, for the
// end-to-end suites, and the viewers that talk to them. Everything started
// here is killed when its owner goes away, also when a test fails half-way.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"
#include "tools/viewer_client.hpp"

namespace mq::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// How long a wait for something that must happen may take before the test
// fails instead of hanging; the waits end as soon as it happens.
inline constexpr Millis kGuard = 30s;

// True once `done` holds, false when `limit` passed first.
bool eventually(const std::function<bool()>& done, Millis limit = kGuard);

// A program of the build tree (MQ_BINARY_DIR), e.g. "app/marrowquill".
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

// `marrowquill-relay --listen 127.0.0.1:0`, waited for until it listens.
class Relay {
 public:
  explicit Relay(const std::filesystem::path& dir);
  const std::string& url() const { return url_; }
  std::string log() const { return read_file(err_); }

 private:
  std::string err_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// `marrowquill --home HOME start --relay-url URL ARGS...`; `program`, when
// given, runs in place of the executable (a test build of it, with its own
// leading arguments).
class Daemon {
 public:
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
  std::string out() const { return read_file(out_); }
  std::string log() const { return read_file(err_); }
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

// One relay and one ready daemon in a fresh home, and viewers of it.
class DaemonEnv {
 public:
  // `args` and `program` as for Daemon.
  explicit DaemonEnv(std::vector<std::string> args = {}, std::vector<std::string> program = {});
  ~DaemonEnv();

  Daemon& daemon() { return *daemon_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  Relay& relay() { return *relay_; }

  // A control-socket viewer that has said hello (fails the test otherwise).
  std::unique_ptr<viewer::Connection> local(const std::string& label = "");
  // An endpoint viewer of `ticket` (the banner's when empty), not yet
  // greeted.
  std::unique_ptr<viewer::Connection> dial(const std::string& ticket = "");
  // A fresh ticket from the control socket.
  std::string mint_ticket(AccessMode mode = AccessMode::ReadWrite, uint64_t ttl_secs = 600);
  // An endpoint viewer let in by a fresh ticket of `mode` (ticketExchange).
  std::unique_ptr<viewer::Connection> remote(AccessMode mode = AccessMode::ReadWrite);

 private:
  TempDir dir_{"mq-daemon"};
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<viewer::Connection> minter_;
};

// The replies a request brings, session events left out (they come
// whenever a session changes).
std::vector<Reply> answers(viewer::Connection& c, const Request& request);
// The one reply a request must bring, described ("(none)" when there is
// none, every reply joined with " | " when several).
std::string answer(viewer::Connection& c, const Request& request);

}  // namespace mq::testing
