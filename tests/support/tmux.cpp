/*
 * Drives a private tmux server entirely through shell command lines: each operation becomes
 * arguments for tmux(), which runs them against one socket and returns what was printed. The
 * temporary folder holds the config, the socket and the paste file, and base_ carries the options
 * that select them. The constructor must start the session before anything else can work. Since
 * tmux is only queried, waiting means polling every 50 ms until a deadline.
 */
#include "tests/support/tmux.hpp"

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mq::testing {

TmuxPane::TmuxPane(const std::string& command, int cols, int rows, const std::string& prefix) {
  // remain-on-exit keeps the pane after its command ends; without it the last screen and the exit
  // status could not be read. The temporary stream closes at the semicolon, so the file is
  // complete before tmux starts.
  std::ofstream(dir_.file("conf")) << "set -g status off\nset -g remain-on-exit on\nset -g history-limit 100\n";
  base_ = (prefix.empty() ? "" : prefix + " ") + "tmux -S " + quote(dir_.file("sock")) + " -f " +
          quote(dir_.file("conf"));
  int st = -1;
  tmux("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + quote(command), &st);
  if (st != 0) throw std::runtime_error("tmux did not start");
}

TmuxPane::~TmuxPane() { tmux("kill-server 2>/dev/null"); }

// args goes to the shell unquoted so that callers can use redirections, && and \;, which means
// they must quote any free text themselves.
std::string TmuxPane::tmux(const std::string& args, int* status) const {
  return shell("timeout 20 " + base_ + " " + args, status);
}

void TmuxPane::type(const std::string& text) const { tmux("send-keys -l " + quote(text)); }
void TmuxPane::press(const std::string& keys) const { tmux("send-keys " + keys); }
void TmuxPane::send_hex(const std::string& hex) const { tmux("send-keys -H " + hex); }
void TmuxPane::paste(const std::string& bytes) const {
  // Going through a file keeps arbitrary bytes out of the shell's quoting.
  std::ofstream(dir_.file("paste"), std::ios::binary) << bytes;
  tmux("load-buffer -b mq-paste " + quote(dir_.file("paste")) + " && " + base_ + " paste-buffer -d -b mq-paste");
}
void TmuxPane::resize(int cols, int rows) const {
  tmux("resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

std::string TmuxPane::screen() const {
  // Blank rows at the bottom come back as bare line feeds and are dropped too: "a" on a three-row
  // pane reads as "a", not "a\n\n".
  std::string out = tmux("capture-pane -p");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TmuxPane::screen_and_history() const {
  std::string out = tmux("capture-pane -p -S -");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TmuxPane::styled_screen() const {
  // Both commands go in one tmux invocation, so the cursor belongs to the captured screen. Nothing
  // is trimmed, which keeps blank rows.
  return tmux("capture-pane -p -e \\; display -p '#{cursor_x},#{cursor_y}'");
}

bool TmuxPane::wait_screen(const std::function<bool(const std::string&)>& ready,
                           std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes before the clock, so even a zero limit looks at the screen once.
  do {
    if (ready(screen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool TmuxPane::wait_text(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

std::string TmuxPane::format(const std::string& text) const {
  std::string out = tmux("display-message -p " + quote(text));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool TmuxPane::dead() const { return tmux("display-message -p '#{pane_dead}'") == "1\n"; }

bool TmuxPane::wait_dead(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (dead()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int TmuxPane::pane_pid() const {
  try {
    // stoi stops at the line feed and throws on empty output, which becomes -1; exit_status() then
    // skips the zombie lookup.
    return std::stoi(tmux("display-message -p '#{pane_pid}'"));
  } catch (...) {
    return -1;
  }
}

namespace {

// The wait status of a zombie, from the exit_code field (the last one) of
// /proc/PID/stat; nullopt while the process has not ended.
std::optional<int> zombie_wait_status(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name may itself contain spaces and parentheses, so the last ')' is the reliable
  // anchor; the state letter is two characters after it.
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z') return std::nullopt;
  auto last = stat.find_last_not_of(" \n");
  auto field = stat.rfind(' ', last);
  if (last == std::string::npos || field == std::string::npos) return std::nullopt;
  try {
    return std::stoi(stat.substr(field + 1, last - field));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int TmuxPane::exit_status() const {
  // tmux may report the pane dead a moment before it has the status, and
  // now and then, on a loaded machine, it leaves the process unreaped for
  // longer than any test waits; the zombie still holds its status then.
  int pid = pane_pid();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // tmux gets one second to report the status itself before /proc is consulted.
  auto zombie_after = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  do {
    // A process ended by a signal has no status: report it the way a shell
    // does, 128 + the signal, so that a crash shows in the failure.
    std::string s = tmux("display-message -p '#{pane_dead_status} #{pane_dead_signal}'");
    try {
      // "3 " gives 3 and " 11" gives 139. While neither value is known, stoi throws and the loop
      // goes on.
      if (!s.empty() && s.front() != ' ') return std::stoi(s);
      return 128 + std::stoi(s.substr(1));
    } catch (...) {
    }
    if (pid > 0 && std::chrono::steady_clock::now() >= zombie_after) {
      if (auto status = zombie_wait_status(pid)) {
        // The raw wait status needs decoding: 256 is exit status 1, while 11 is signal 11 and
        // gives 139.
        return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

}  // namespace mq::testing
