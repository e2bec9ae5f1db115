// `marrowquill attach` in a terminal: the time from the command to the
// complete screen for a session with a full history, and the output
// throughput to the attached terminal next to tmux with one attached client
// showing the same bytes. The terminal is a pseudo-terminal this program
// reads as fast as it can.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kTotal = 100u << 20;
constexpr const char* kEndMark = "zz-end-of-output-zz";

// A command on a pseudo-terminal of cols x rows; its output read on demand.
class PtyChild {
 public:
  PtyChild(const std::vector<std::string>& argv, uint16_t cols, uint16_t rows) {
    winsize ws{rows, cols, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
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
  // Reads until `seen` holds for what was read since the last call (kept
  // to 64 KiB of tail); false when the guard passed or the child ended.
  bool read_until(const std::function<bool(const std::string&)>& seen, std::size_t* bytes = nullptr) {
    std::string tail;
    char buf[65536];
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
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

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

void BM_AttachToCompleteScreen(benchmark::State& state) {
  DaemonEnv env;
  auto home = env.daemon().home().string();
  auto mq = built("app/marrowquill");
  std::string out = shell(quote(mq) + " --home " + quote(home) +
                          " new 200 50 -- sh -c \"seq -f '%0150g line' 1 20050; exec cat\"");
  std::string id = out.substr(0, out.find('\n'));
  // The session has printed everything once its last line is on screen.
  eventually([&] {
    PtyChild probe({mq, "--home", home, "attach", id}, 200, 50);
    bool done = probe.read_until([](const std::string& s) { return s.find("20050 line") != std::string::npos; });
    probe.type("\x1d");
    return done;
  });
  for (auto _ : state) {
    auto start = Clock::now();
    PtyChild attach({mq, "--home", home, "attach", id}, 200, 50);
    // The paint ends by showing the cursor again, after the last row.
    bool complete = attach.read_until([](const std::string& s) {
      auto last = s.find("20050 line");
      return last != std::string::npos && s.find("\x1b[?25h", last) != std::string::npos;
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!complete) state.SkipWithError("the screen never completed");
    attach.type("\x1d");
  }
}
BENCHMARK(BM_AttachToCompleteScreen)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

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
