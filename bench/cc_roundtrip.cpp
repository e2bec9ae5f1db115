// Control mode next to tmux 3.3a's: the round trip of one command
// (`display-message -p x` until its "%end"), ours and tmux -C's taken in
// turn so that both meet the same machine load, and the time a pane takes to
// show 100 MB of output (mixed terminal output and `seq`) through either.
// Prints the medians, the 99th percentiles and our time over tmux's, and the
// context switches each process made per round trip: every one is a thread
// put to sleep and woken again on the way.
//
//   cc_roundtrip [ROUNDS [--round-trips-only]]   (the latter leaves the 100 MB out)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "bench/proc_counts.hpp"
#include "bench/times.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/cc/support/tmux.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tools/viewer_client.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputBytes = 100u << 20;
constexpr const char* kEndMark = "zz-end-of-output-zz";

using bench::Times;

// One command and its reply block; the time in microseconds.
double round_trip(CcLines& cc) {
  auto start = Clock::now();
  cc.send("display-message -p x\n");
  if (!cc.wait_for([](const std::string& l) { return l.starts_with("%end ") || l.starts_with("%error "); }))
    throw std::runtime_error("no reply");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What a pane's output line carries, still escaped; nothing for any other
// line.
std::string_view output_payload(std::string_view line) {
  if (!line.starts_with("%output %")) return {};
  const auto space = line.find(' ', 9);
  return space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
}

struct OutputRun {
  double seconds = 0;
  // The escaped output that arrived: less on one side than on the other
  // means that side dropped output and repainted the pane instead.
  std::size_t payload_bytes = 0;
};

// The time from the command that starts `script` in a new window to its end
// mark in the pane's output. The mark is looked for in the whole
// of every output line, with the end of the line before it: a chunk may end
// inside the mark, and after a repaint the mark is anywhere in its line.
OutputRun output_time(CcLines& cc, const std::string& script) {
  auto start = Clock::now();
  OutputRun run;
  // One word each for our `new-window`, which runs the words it is given,
  // and a shell command for tmux's, which hands them to a shell.
  cc.send("new-window 'sh " + script + "'\n");
  const std::string_view mark = kEndMark;
  std::string recent;
  if (!cc.wait_for(
          [&](const std::string& l) {
            const std::string_view payload = output_payload(l);
            if (payload.empty()) return false;
            run.payload_bytes += payload.size();
            recent += payload;
            if (recent.find(mark) != std::string::npos) return true;
            recent.erase(0, recent.size() - std::min(recent.size(), mark.size() - 1));
            return false;
          },
          nullptr, std::chrono::minutes(5)))
    throw std::runtime_error("no end of output: " + recent);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// The process id that a control-mode server reports for itself.
pid_t server_pid(CcLines& cc) {
  auto block = cc.command("display-message -p '#{pid}'");
  if (!block || block->failed || block->body.empty()) throw std::runtime_error("no server pid");
  return pid_t(std::atoi(block->body.front().c_str()));
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A shell script that writes `output` (a shell command), then the end mark,
// and stays.
std::string output_script(TempDir& dir, const std::string& name, const std::string& output) {
  const std::string path = dir.file(name);
  std::ofstream(path) << fmt::format("{}\necho {}\nexec sleep 600\n", output, kEndMark);
  return path;
}

int run(int rounds, bool output) {
  TempDir dir("mq-cc-bench");
  viewer::UnwindCounts unwinds(dir.file("unwinds"));
  std::unique_ptr<DaemonEnv> env;
  std::unique_ptr<CcProcess> ours;
  {
    viewer::UnwindCounts::Scope counting(unwinds);
    env = std::make_unique<DaemonEnv>();
    ours = CcProcess::marrowquill_cc(env->daemon().home().string(), {}, dir.file("cc-err"));
  }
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
  // Each side's processes are idle while the other side's round trip runs.
  std::vector<bench::Watched> watched{{"marrowquill daemon", server_pid(ours->lines()), &unwinds},
                                      {"marrowquill cc", ours->pid(), &unwinds},
                                      {"tmux server", server_pid(tmux.lines())},
                                      {"tmux -C", tmux.pid()}};
  for (auto& w : watched) w.start();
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
  fmt::print("per round trip\n");
  for (auto& w : watched)
    fmt::print("{}\n{}", w.per(double(rounds), "round trip"), w.per_thread(double(rounds), "round trip"));
  std::fflush(stdout);
  if (!output) return 0;

  const std::string mixed = dir.file("mixed");
  bench::write_mixed_output(mixed, kOutputBytes);
  struct Program {
    const char* name;
    std::string script;
  } programs[] = {
      {"mixed output", output_script(dir, "mixed.sh", fmt::format("cat {}", mixed))},
      {"seq", output_script(dir, "seq.sh", fmt::format("seq 1 13000000 | head -c {}", kOutputBytes))},
  };
  fmt::print("100 MB of output to one pane, time to its last line\n");
  for (const auto& p : programs) {
    const OutputRun theirs = output_time(tmux.lines(), p.script);
    const OutputRun ours_run = output_time(ours->lines(), p.script);
    fmt::print("  {:<13} marrowquill {:6.2f} s ({:6.1f} MB/s)   tmux {:6.2f} s ({:6.1f} MB/s)   ratio {:5.2f}x\n",
               p.name, ours_run.seconds, 100.0 / ours_run.seconds, theirs.seconds, 100.0 / theirs.seconds,
               ours_run.seconds / theirs.seconds);
    fmt::print("  {:<13} escaped output received: marrowquill {:.1f} MB, tmux {:.1f} MB\n", "",
               double(ours_run.payload_bytes) / 1e6, double(theirs.payload_bytes) / 1e6);
    std::fflush(stdout);
  }
  // Dropped output is repainted from the screen: fewer bytes to show, so
  // the figures above are only comparable when nothing was dropped.
  const std::string log = env->daemon().log();
  fmt::print("daemon: {} pane repaints for a client behind, {} viewers dropped by a session\n",
             count_of(log, "repainted (client behind)"), count_of(log, "lagging, dropped for resync"));
  return 0;
}

}  // namespace
}  // namespace mq::testing

int main(int argc, char** argv) {
  mq::bench::find_built_programs();
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const bool output = !(argc > 2 && std::string_view(argv[2]) == "--round-trips-only");
  int status = mq::testing::run(rounds > 0 ? rounds : 2000, output);
  mq::viewer::finish_endpoints();
  return status;
}
