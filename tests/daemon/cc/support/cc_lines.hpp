#pragma once
// A tmux control-mode client for the tests: a byte stream to a control-mode
// server (the daemon's control socket after `controlMode`, a socket pair, or
// the pipes of a `marrowquill cc` child), read line by line with time limits
// that end as soon as the line is there.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kLineGuard = 30s;

// One reply block: its number, whether it ended in "%error", and its body.
struct CcBlock {
  uint64_t number = 0;
  bool failed = false;
  std::vector<std::string> body;
};

class CcLines {
 public:
  // The control socket at `socket_path`: hello, then `controlMode` with
  // `name`; throws when the daemon does not answer `controlModeOk`.
  static std::unique_ptr<CcLines> over_control_socket(const std::string& socket_path, const std::string& name = "");
  // Reads from `read_fd` and writes to `write_fd` (the same descriptor for a
  // socket); takes both over.
  CcLines(int read_fd, int write_fd, std::string early = {});
  ~CcLines();
  CcLines(const CcLines&) = delete;
  CcLines& operator=(const CcLines&) = delete;

  void send(std::string_view bytes);
  void send_line(std::string_view line) { send(std::string(line) + "\n"); }
  // Ends our sending side; the server reads the end of its input.
  void close_input();

  // The next line without its line feed; nothing at the end of the stream
  // or when `limit` passed.
  std::optional<std::string> next_line(Millis limit = kLineGuard);
  // Lines up to and including the first for which `match` holds; false
  // when the stream ended or the time ran out first. `seen` gets them all.
  bool wait_for(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen = nullptr,
                Millis limit = kLineGuard);
  bool wait_for_line(const std::string& line, std::vector<std::string>* seen = nullptr, Millis limit = kLineGuard) {
    return wait_for([&](const std::string& l) { return l == line; }, seen, limit);
  }
  // The next reply block, skipping notifications and output lines before
  // its "%begin"; nothing when none came in time.
  std::optional<CcBlock> next_block(std::vector<std::string>* skipped = nullptr, Millis limit = kLineGuard);
  // Sends `line` and gives the reply block of its (only) command.
  std::optional<CcBlock> command(const std::string& line, std::vector<std::string>* skipped = nullptr);
  // True once the stream ended within `limit`; the lines before the end go
  // to `rest`.
  bool ends(std::vector<std::string>* rest = nullptr, Millis limit = kLineGuard);
  // Every line that came within `quiet` of the one before.
  std::vector<std::string> drain(Millis quiet);

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// `%output %{pane} ` lines' payloads for `pane` (both output forms), joined
// and unescaped back into bytes.
std::string pane_bytes(const std::vector<std::string>& lines, uint64_t pane);

// A control-mode program on pipes (`marrowquill cc`, `tmux -C`), its error
// output in a file; killed when dropped.
class CcProcess {
 public:
  CcProcess(std::vector<std::string> argv, const std::string& err_file);
  // `marrowquill --home HOME cc ARGS...`.
  static std::unique_ptr<CcProcess> marrowquill_cc(const std::string& home, const std::vector<std::string>& args,
                                                   const std::string& err_file);
  ~CcProcess();
  CcLines& lines() { return *lines_; }
  pid_t pid() const { return pid_; }
  // The exit status once the process ended within `limit`.
  std::optional<int> wait_exit(Millis limit = kLineGuard);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<CcLines> lines_;
};

}  // namespace mq::testing
