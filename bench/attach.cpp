// `marrowquill attach` in a terminal: the time from the command to the
// complete screen for a session with no, some and a full history, beside
// `tmux attach` to the same output, and the output
// throughput to the attached terminal next to tmux with one attached client
// showing the same bytes. The terminal is a pseudo-terminal this program
// reads as fast as it can.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "bench/pty_child.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;
using bench::PtyChild;
constexpr std::size_t kTotal = 100u << 20;
constexpr const char* kEndMark = "zz-end-of-output-zz";

// The program whose output fills a session: `lines` lines of history, plain
// (`seq`) or in 200 columns of 20 colours each, then the line the complete
// screen ends with.
constexpr const char* kLastLine = "zz-last-line-of-the-screen";
std::string history_program(int lines, bool coloured) {
  std::string fill;
  if (lines > 0 && coloured)
    fill = "awk 'BEGIN{for(i=1;i<=" + std::to_string(lines) +
           ";i++){s=\"\";for(j=0;j<20;j++)s=s sprintf(\"\\033[38;5;%dm%09d \",(i+j)%256,i);print s \"\\033[0m\"}}'; ";
  else if (lines > 0)
    fill = "seq -f '%0150g line' 1 " + std::to_string(lines) + "; ";
  return "sh -c " + quote(fill + "echo " + kLastLine + "; exec cat");
}

// From the command to the complete screen: the last line painted and then
// the cursor shown again, which both paints end with.
double attach_ms(const std::vector<std::string>& argv, bool* complete) {
  auto start = Clock::now();
  PtyChild attach(argv, 200, 50);
  *complete = attach.read_until([](const std::string& s) {
    auto last = s.find(kLastLine);
    return last != std::string::npos && s.find("\x1b[?25h", last) != std::string::npos;
  });
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  attach.type("\x1d");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours and tmux 3.3a (one server, status line off, history as long as
// ours) attached to the same output, in interleaved runs, the order
// alternating. The time is ours; the counters give both medians and their
// ratio. Args: history lines, coloured.
void BM_AttachToCompleteScreen(benchmark::State& state) {
  const int lines = int(state.range(0));
  const bool coloured = state.range(1) == 1;
  const std::string program = history_program(lines, coloured);
  DaemonEnv env;
  auto home = env.daemon().home().string();
  auto mq = built("app/marrowquill");
  std::string out = shell(quote(mq) + " --home " + quote(home) + " new 200 50 -- " + program);
  std::string id = out.substr(0, out.find('\n'));
  TempDir dir("mq-bench-attach");
  std::string sock = dir.file("tmux.sock");
  shell("tmux -S " + quote(sock) + " -f /dev/null start-server \\; set -g history-limit 20050 \\; set -g status off \\; "
        "new-session -d -x 200 -y 50 " + quote(program));
  const std::vector<std::string> ours{mq, "--home", home, "attach", id};
  const std::vector<std::string> theirs{"tmux", "-S", sock, "attach"};
  // Both have printed everything once an attach shows the last line.
  for (const auto* argv : {&ours, &theirs})
    eventually([&] {
      bool complete = false;
      attach_ms(*argv, &complete);
      return complete;
    });
  std::vector<double> ours_ms, tmux_ms;
  for (auto _ : state) {
    bool a = false, b = false;
    double mine, tmux;
    if (ours_ms.size() % 2 == 0) {
      mine = attach_ms(ours, &a);
      tmux = attach_ms(theirs, &b);
    } else {
      tmux = attach_ms(theirs, &b);
      mine = attach_ms(ours, &a);
    }
    if (!a || !b) state.SkipWithError(a ? "tmux's screen never completed" : "the screen never completed");
    ours_ms.push_back(mine);
    tmux_ms.push_back(tmux);
    state.SetIterationTime(mine / 1000);
  }
  shell("tmux -S " + quote(sock) + " kill-server");
  state.counters["ours_median_ms"] = median(ours_ms);
  state.counters["tmux_median_ms"] = median(tmux_ms);
  state.counters["ratio"] = median(ours_ms) / std::max(median(tmux_ms), 1e-9);
  state.SetLabel(std::to_string(lines) + (coloured ? " coloured lines" : " plain lines"));
}
BENCHMARK(BM_AttachToCompleteScreen)
    ->ArgsProduct({{0, 2000, 20000}, {0, 1}})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The same 100 MB, printed by a session while a terminal is attached: ours
// (arg 0) or tmux's (arg 1).
void BM_OutputToAttachedTerminal(benchmark::State& state) {
  bool tmux = state.range(0) == 1;
  TempDir dir("mq-bench-attach");
  std::string file = dir.file("output.txt");
  bench::write_mixed_output(file, kTotal);
  std::string go = dir.file("go");
  // Prints once the terminal is attached and `go` exists.
  std::string program = "sh -c " + quote("while [ ! -e " + quote(go) + " ]; do sleep 0.05; done; cat " + quote(file) +
                                         "; echo; echo " + kEndMark + "; exec cat");
  std::unique_ptr<DaemonEnv> env;
  std::string tmux_sock = dir.file("tmux.sock");
  for (auto _ : state) {
    std::filesystem::remove(go);
    std::unique_ptr<PtyChild> terminal;
    if (tmux) {
      shell("tmux -S " + quote(tmux_sock) + " -f /dev/null new-session -d -x 200 -y 50 " + quote(program));
      shell("tmux -S " + quote(tmux_sock) + " set -g status off");
      terminal = std::make_unique<PtyChild>(std::vector<std::string>{"tmux", "-S", tmux_sock, "attach"}, 200, 50);
    } else {
      if (!env) env = std::make_unique<DaemonEnv>();
      auto home = env->daemon().home().string();
      auto mq = built("app/marrowquill");
      std::string out = shell(quote(mq) + " --home " + quote(home) + " new 200 50 -- " + program);
      std::string id = out.substr(0, out.find('\n'));
      terminal = std::make_unique<PtyChild>(std::vector<std::string>{mq, "--home", home, "attach", id}, 200, 50);
    }
    // Attached once the first paint is through.
    terminal->read_until([](const std::string& s) { return s.find("\x1b[?25h") != std::string::npos; });
    auto start = Clock::now();
    std::ofstream(go).put('\n');
    std::size_t bytes = 0;
    bool done =
        terminal->read_until([](const std::string& s) { return s.find(kEndMark) != std::string::npos; }, &bytes);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!done) state.SkipWithError("the end of the output never reached the terminal");
    state.counters["terminal_bytes"] = double(bytes);
    if (tmux) shell("tmux -S " + quote(tmux_sock) + " kill-server");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.SetLabel(tmux ? "tmux 3.3a, one attached client" : "marrowquill attach");
}
BENCHMARK(BM_OutputToAttachedTerminal)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mq::testing

MQ_DAEMON_BENCHMARK_MAIN()
