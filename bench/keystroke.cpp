// A key typed into an attached terminal until its echo is on that terminal:
// `marrowquill attach` and `tmux attach` (3.3a) side by side, each in a
// pseudo-terminal this program holds as the user's terminal, each showing a
// session that runs `cat`. Keys go to either in turn, so both meet the same
// machine load; quiet, and again while a second session of each floods its
// own terminal with `yes`. Prints the medians and 99th percentiles, our time
// over tmux's, and per key the context switches of every process on the way
// and the exceptions ours raised.
//
//   keystroke_echo [KEYS]        (run it pinned: taskset -c 0-3 keystroke_echo)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/daemon_main.hpp"
#include "bench/proc_counts.hpp"
#include "bench/times.hpp"
#include "bench/pty_child.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;
using bench::PtyChild;
using bench::Watched;

using bench::Times;

// What a terminal shows of its output as text: escape sequences, controls
// and spaces left out, so that a key's echo is told from the repaint around it.
class Shown {
 public:
  bool has(char key, const std::string& bytes) {
    for (; at_ < bytes.size(); ++at_) {
      const char c = bytes[at_];
      switch (state_) {
        case State::Ground:
          if (c == '\x1b') state_ = State::Escape;
          else if (c == key) return true;
          break;
        case State::Escape:
          state_ = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Ground;
          break;
        case State::Csi:
          if (c >= 0x40 && c <= 0x7e) state_ = State::Ground;
          break;
        case State::Osc:
          if (c == '\x07' || c == '\x1b') state_ = c == '\x1b' ? State::Escape : State::Ground;
          break;
      }
    }
    return false;
  }
  void reset() { at_ = 0; }

 private:
  enum class State { Ground, Escape, Csi, Osc } state_ = State::Ground;
  std::size_t at_ = 0;
};

// One terminal with a `cat` session behind it.
struct Side {
  std::unique_ptr<PtyChild> terminal;
  Shown shown;
  Times times;
  int keys = 0;

  // Types the next letter, waits for it on the terminal; the time in
  // microseconds. A backspace after each keeps `cat`'s line short; its echo
  // is not waited for, the next letter shows after it.
  double key() {
    const char letter = char('a' + keys++ % 26);
    shown = Shown();
    auto start = Clock::now();
    terminal->type(std::string(1, letter));
    if (!terminal->read_until([&](const std::string& s) { return shown.has(letter, s); }, nullptr,
                              std::chrono::seconds(30)))
      throw std::runtime_error("a key's echo never reached the terminal");
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    terminal->type("\x7f");
    return us;
  }
};

// Waits until the terminal shows `marker`, typed into `cat`: attached and
// painted.
void wait_attached(Side& side, const std::string& marker) {
  side.terminal->type(marker);
  if (!side.terminal->read_until([&](const std::string& s) { return s.find(marker) != std::string::npos; }, nullptr,
                                 std::chrono::seconds(60)))
    throw std::runtime_error("the terminal never showed what was typed");
  side.terminal->type("\r");
}

int run(int keys) {
  TempDir dir("mq-key-bench");
  viewer::UnwindCounts unwinds(dir.file("unwinds"));
  std::unique_ptr<DaemonEnv> env;
  {
    viewer::UnwindCounts::Scope counting(unwinds);
    env = std::make_unique<DaemonEnv>();
  }
  const std::string mq = built("app/marrowquill");
  const std::string home = env->daemon().home().string();
  auto new_session = [&](const std::string& program) {
    std::string out = shell(quote(mq) + " --home " + quote(home) + " new 80 24 -- " + program);
    return out.substr(0, out.find('\n'));
  };
  const std::string cat = new_session("cat");
  const std::string sock = dir.file("tmux.sock");
  shell("tmux -S " + quote(sock) + " -f /dev/null new-session -d -x 80 -y 24 -s cat cat \\; set -g status off");

  Side ours, theirs;
  auto ours_env = unwinds.env();
  ours_env.emplace_back("TERM", "xterm-256color");
  ours.terminal = std::make_unique<PtyChild>(std::vector<std::string>{mq, "--home", home, "attach", cat}, 80, 24,
                                             ours_env);
  theirs.terminal = std::make_unique<PtyChild>(std::vector<std::string>{"tmux", "-S", sock, "attach", "-t", "cat"},
                                               80, 24, std::vector<std::pair<std::string, std::string>>{
                                                           {"TERM", "xterm-256color"}});
  wait_attached(ours, "ready");
  wait_attached(theirs, "ready");
  const pid_t daemon_pid = env->daemon().child().pid();
  const pid_t tmux_server = pid_t(std::atoi(shell("tmux -S " + quote(sock) + " display-message -p '#{pid}'").c_str()));

  for (bool flood : {false, true}) {
    if (flood) {
      new_session("yes");
      shell("tmux -S " + quote(sock) + " new-session -d -x 80 -y 24 -s yes yes");
    }
    ours.times = {};
    theirs.times = {};
    for (int i = 0; i < 200; ++i) {
      ours.key();
      theirs.key();
    }
    std::vector<Watched> watched{{"marrowquill daemon", daemon_pid, &unwinds},
                                 {"marrowquill attach", ours.terminal->pid(), &unwinds},
                                 {"tmux server", tmux_server},
                                 {"tmux client", theirs.terminal->pid()}};
    for (auto& w : watched) w.start();
    for (int i = 0; i < keys; ++i) {
      // The order alternates, so neither side always follows the other.
      if (i % 2 == 0) {
        ours.times.micros.push_back(ours.key());
        theirs.times.micros.push_back(theirs.key());
      } else {
        theirs.times.micros.push_back(theirs.key());
        ours.times.micros.push_back(ours.key());
      }
    }
    fmt::print("keystroke echo through an attached terminal, session running cat, {} keys each, interleaved{}\n",
               keys, flood ? ", while a second session floods `yes`" : "");
    fmt::print("  marrowquill attach  p50 {:8.1f} us   p99 {:8.1f} us\n", ours.times.at(0.5), ours.times.at(0.99));
    fmt::print("  tmux attach         p50 {:8.1f} us   p99 {:8.1f} us\n", theirs.times.at(0.5),
               theirs.times.at(0.99));
    fmt::print("  ratio               p50 {:8.2f}x     p99 {:8.2f}x\n", ours.times.at(0.5) / theirs.times.at(0.5),
               ours.times.at(0.99) / theirs.times.at(0.99));
    for (auto& w : watched) fmt::print("{}\n{}", w.per(double(keys), "key"), w.per_thread(double(keys), "key"));
    std::fflush(stdout);
  }
  ours.terminal.reset();
  theirs.terminal.reset();
  shell("tmux -S " + quote(sock) + " kill-server");
  return 0;
}

}  // namespace
}  // namespace mq::testing

int main(int argc, char** argv) {
  mq::bench::find_built_programs();
  int keys = argc > 1 ? std::atoi(argv[1]) : 1000;
  int status = mq::testing::run(keys > 0 ? keys : 1000);
  mq::viewer::finish_endpoints();
  return status;
}
