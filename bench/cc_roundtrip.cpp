// Control mode next to tmux 3.3a's: the round trip of one command
// (`display-message -p x` until its "%end"), ours and tmux -C's taken in
// turn so that both meet the same machine load, and the time a pane takes to
// show 100 MB of output (mixed terminal output and `seq`) through either.
// Prints the medians, the 99th percentiles and our time over tmux's.
//
//   cc_roundtrip [ROUNDS]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/cc/support/tmux.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tools/viewer_client.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputBytes = 100u << 20;
constexpr const char* kEndMark = "zz-end-of-output-zz";

struct Times {
  std::vector<double> micros;
  double at(double q) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))];
  }
};

// One command and its reply block; the time in microseconds.
double round_trip(CcLines& cc) {
  auto start = Clock::now();
  cc.send("display-message -p x\n");
  if (!cc.wait_for([](const std::string& l) { return l.starts_with("%end ") || l.starts_with("%error "); }))
    throw std::runtime_error("no reply");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The time from the command that starts `program` in a new window to its
// end mark in the pane's output, in seconds.
double output_time(CcLines& cc, const std::string& program) {
  auto start = Clock::now();
  cc.send("new-window " + program + "\n");
  std::string recent;
  if (!cc.wait_for(
          [&](const std::string& l) {
            if (!l.starts_with("%output ")) return false;
            recent += l.substr(l.size() > 64 ? l.size() - 64 : 0);
            if (recent.size() > 256) recent.erase(0, recent.size() - 256);
            return recent.find(kEndMark) != std::string::npos;
          },
          nullptr, std::chrono::minutes(5)))
    throw std::runtime_error("no end of output: " + recent);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int rounds) {
  DaemonEnv env;
  TempDir dir("mq-cc-bench");
  auto ours = CcProcess::marrowquill_cc(env.daemon().home().string(), {}, dir.file("cc-err"));
  TmuxServer server;
  if (!server.start("sleep 600")) throw std::runtime_error("tmux did not start");
  CcProcess tmux({"tmux", "-L", server.socket(), "-f", "/dev/null", "-C", "attach"}, dir.file("tmux-err"));
  if (!ours->lines().wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }) ||
      !tmux.lines().wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }))
    throw std::runtime_error("no start block");

  for (int i = 0; i < 200; ++i) {
    round_trip(ours->lines());
    round_trip(tmux.lines());
  }
  Times mq, tm;
  for (int i = 0; i < rounds; ++i) {
    mq.micros.push_back(round_trip(ours->lines()));
    tm.micros.push_back(round_trip(tmux.lines()));
  }
  fmt::print("round trip of display-message -p, {} rounds each, interleaved\n", rounds);
  fmt::print("  marrowquill cc   median {:8.1f} us   p99 {:8.1f} us\n", mq.at(0.5), mq.at(0.99));
  fmt::print("  tmux -C          median {:8.1f} us   p99 {:8.1f} us\n", tm.at(0.5), tm.at(0.99));
  fmt::print("  ratio            median {:8.2f}x     p99 {:8.2f}x\n", mq.at(0.5) / tm.at(0.5),
             mq.at(0.99) / tm.at(0.99));
  std::fflush(stdout);

  const std::string mixed = dir.file("mixed");
  bench::write_mixed_output(mixed, kOutputBytes);
  struct Program {
    const char* name;
    std::string command;
  } programs[] = {
      {"mixed output", fmt::format("'cat {}; echo {}; exec sleep 600'", mixed, kEndMark)},
      {"seq", fmt::format("'seq 1 13000000 | head -c {}; echo {}; exec sleep 600'", kOutputBytes, kEndMark)},
  };
  fmt::print("100 MB of output to one pane, time to its last line\n");
  for (const auto& p : programs) {
    const double tmux_s = output_time(tmux.lines(), p.command);
    const double ours_s = output_time(ours->lines(), p.command);
    fmt::print("  {:<13} marrowquill {:6.2f} s ({:6.1f} MB/s)   tmux {:6.2f} s ({:6.1f} MB/s)   ratio {:5.2f}x\n",
               p.name, ours_s, 100.0 / ours_s, tmux_s, 100.0 / tmux_s, ours_s / tmux_s);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace mq::testing

int main(int argc, char** argv) {
  mq::bench::find_built_programs();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  int status = mq::testing::run(rounds > 0 ? rounds : 2000);
  mq::viewer::finish_endpoints();
  return status;
}
