#pragma once
// tmux as the reference peer of the control-mode suites: one server per test
// on its own -L socket with no configuration file, killed when dropped.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/process.hpp"

namespace mq::testing {

class TmuxServer {
 public:
  TmuxServer();
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  static bool available();

  // "tmux -L <socket> -f /dev/null" ready for arguments, with a time limit.
  std::string command() const;
  // Runs tmux with `args` (already quoted as shell words); its standard output.
  std::string run(const std::string& args, int* status = nullptr) const;
  // Starts a detached session "t" of cols x rows running `shell_command`.
  bool start(const std::string& shell_command, int cols = 80, int rows = 24) const;
  // Waits (at most 30 s) for the pane to signal `channel` with wait-for -S.
  bool wait_for(const std::string& channel) const;
  // The shell command a pane runs to wait for `channel`, or with `signal`
  // to signal it.
  std::string wait_for_command(const std::string& channel, bool signal = false) const;
  // display-message -p of `format` in session t, without the line feed.
  std::string display(const std::string& format) const;
  // Waits (at most 30 s) until `format` displays as `want`.
  bool await_display(const std::string& format, const std::string& want) const;
  const std::string& socket() const { return socket_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"mq-cc-tmux"};
  std::string socket_;
};

// A `tmux -C attach` client on pipes.
class TmuxControlClient {
 public:
  explicit TmuxControlClient(const TmuxServer& server);
  ~TmuxControlClient();
  TmuxControlClient(const TmuxControlClient&) = delete;
  TmuxControlClient& operator=(const TmuxControlClient&) = delete;

  bool send(const std::string& line);
  // Reads lines until `done` holds for one of them (true) or 30 s pass or
  // the client ends (false). Every line read is kept in `lines()`.
  bool read_until(const std::function<bool(const std::string&)>& done);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace mq::testing
