// Control-mode output through `cc --all` with three machines (three real
// daemons on this machine, reached over SSH on the peer-to-peer endpoint),
// next to one machine's `cc` on its control socket in the same run: each
// machine's session prints the same mixed output, and the time runs from
// the start signal to the last end mark on the control-mode stream. Also
// the identifier rewriting alone, with RE2 (what the merge uses) next to
// std::regex on the same lines.
//
// The merge homes on the build's default relay: the program moves into a
// network namespace of its own with a relay at that address (root needed).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "daemon/cc/output.hpp"
#include "daemon/cc/cc_merge.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/ssh_access.hpp"
#include "tests/support/process.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPerMachine = 16u << 20;
constexpr std::string_view kEndMark = "zz-end-of-output-zz";

// A control-mode program on pipes whose output this program reads as fast
// as it can; its log lines stay off the benchmark's output.
class CcChild {
 public:
  explicit CcChild(std::vector<std::string> argv) : child_(quiet(std::move(argv))) {}
  // Reads until `text` was seen `count` times; false when the guard passed
  // or the stream ended.
  bool read_marks(std::string_view text, int count, std::size_t* bytes = nullptr) {
    std::string tail;
    std::vector<char> buf(1 << 16);
    auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(child_.stdout_fd(), buf.data(), buf.size());
      if (n <= 0) return false;
      if (bytes) *bytes += std::size_t(n);
      tail.append(buf.data(), std::size_t(n));
      for (size_t at = 0; (at = tail.find(text, at)) != std::string::npos; at += text.size())
        if (--count == 0) return true;
      tail.erase(0, tail.size() > text.size() ? tail.size() - text.size() : 0);
    }
    return false;
  }

 private:
  static std::vector<std::string> quiet(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh"});
    return argv;
  }
  PipedChild child_;
};

// A relay at the default address, `machines` daemons with labels of their
// own enrolled into one client home, and the output file their sessions
// print.
class Machines {
 public:
  explicit Machines(int machines) {
    relay_ = std::make_unique<Relay>(dir_.path(), *default_relay_port());
    fs::create_directories(client() / ".ssh");
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {}", quote((client() / ".ssh/id_ed25519").string())));
    bench::write_mixed_output(dir_.file("output.txt"), kPerMachine);
    for (int i = 0; i < machines; ++i) {
      std::string label = fmt::format("m{}", i);
      std::ofstream("/etc/hostname", std::ios::trunc) << label << "\n";
      daemons_.push_back(std::make_unique<Daemon>(dir_.path() / label, relay_->url()));
      if (!daemons_.back()->wait_ready()) throw std::runtime_error("a daemon did not start");
      int status = -1;
      enrol_client_home(dir_.path() / label, (client() / ".ssh/id_ed25519.pub").string(), client(), &status);
      if (status != 0) throw std::runtime_error("enrolment failed");
    }
  }
  fs::path client() const { return dir_.path() / "client"; }
  Daemon& daemon(int i) { return *daemons_[std::size_t(i)]; }
  int count() const { return int(daemons_.size()); }

  // A fresh session on every machine that prints the output once `go`
  // exists, then the end mark on its own.
  void start_printers(int machines) {
    fs::remove(go());
    std::string program = "sh -c " + quote(fmt::format("while [ ! -e {0} ]; do sleep 0.05; done; cat {1}; sleep 0.2; "
                                                       "echo {2}; exec cat",
                                                       quote(go()), quote(dir_.file("output.txt")), kEndMark));
    for (int i = 0; i < machines; ++i)
      shell(fmt::format("{} --home {} new 200 50 -- {}", quote(built("app/marrowquill")),
                        quote(daemon(i).home().string()), program));
  }
  void go_now() { std::ofstream(go()).put('\n'); }

 private:
  std::string go() const { return dir_.file("go"); }
  TempDir dir_{"mq-bench-merge"};
  std::unique_ptr<Relay> relay_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

bool private_setup() {
  static bool entered = default_relay_port() && enter_private_network() && enter_private_hostname();
  return entered;
}

// Arg 0: one machine's `cc` on its control socket; arg 1: `cc --all` over
// three machines.
void BM_ControlModeOutput(benchmark::State& state) {
  if (!private_setup()) {
    state.SkipWithError("needs root for network and mount namespaces and a loopback default relay");
    return;
  }
  const bool merged = state.range(0) == 1;
  const int machines = merged ? 3 : 1;
  Machines setup(machines);
  const std::string mq = built("app/marrowquill");
  for (auto _ : state) {
    std::unique_ptr<CcChild> cc;
    if (merged)
      cc = std::make_unique<CcChild>(
          std::vector<std::string>{"env", "HOME=" + setup.client().string(), mq, "cc", "--all"});
    else
      cc = std::make_unique<CcChild>(std::vector<std::string>{mq, "--home", setup.daemon(0).home().string(), "cc"});
    // Connected once the session line of the start block is through.
    if (!cc->read_marks("%session-changed", 1)) state.SkipWithError("control mode did not start");
    setup.start_printers(machines);
    std::size_t bytes = 0;
    auto start = Clock::now();
    setup.go_now();
    bool done = cc->read_marks(kEndMark, machines, &bytes);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!done) state.SkipWithError("not every end mark arrived");
    state.counters["stream_bytes"] = double(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerMachine) * machines);
  state.SetLabel(merged ? "cc --all, three machines (pane bytes of all three)" : "cc, one machine");
}
BENCHMARK(BM_ControlModeOutput)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Lines a machine prints that go through the patterns: layouts, window
// notifications, and reply lines of captured text with identifiers in it.
std::vector<std::string> rewrite_sample() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(fmt::format("%layout-change @{0} {1} {1} *", i % 50, daemon::cc::layout_string(200, 50, i % 50)));
    lines.push_back(fmt::format("%window-renamed @{} build #{} on %{}", i % 50, i, i % 50));
    lines.push_back(fmt::format("plain line {} the quick brown fox jumps over the lazy dog, ref @{} and %{} done", i,
                                i, i % 7));
    lines.push_back(fmt::format("%output %{} some escaped payload\\015\\012 with @1 inside", i % 50));
  }
  return lines;
}

// The same rewrite with std::regex, for comparison only.
std::string std_regex_rewrite(std::size_t index, const std::string& line) {
  static const std::regex id("([@%])(\\d+)");
  static const std::regex layout("([0-9a-f]{4}),(\\d+x\\d+,\\d+,\\d+,)(\\d+)");
  const uint64_t offset = index * daemon::cc::kMachineIdRange;
  if (auto out = daemon::cc::offset_prefixed_id(line, "%output %", offset)) return *out;
  std::string text;
  auto replace = [](const std::regex& re, const std::string& in, auto&& f) {
    std::string out;
    auto last = in.cbegin();
    for (std::sregex_iterator it(in.begin(), in.end(), re), end; it != end; ++it) {
      out.append(last, (*it)[0].first);
      f(*it, out);
      last = (*it)[0].second;
    }
    out.append(last, in.cend());
    return out;
  };
  text = replace(layout, line, [&](const std::smatch& m, std::string& out) {
    std::string body = m[2].str() + std::to_string(std::stoull(m[3].str()) + offset);
    out += fmt::format("{:04x},{}", daemon::cc::layout_checksum(body), body);
  });
  return replace(id, text, [&](const std::smatch& m, std::string& out) {
    out += m[1].str() + std::to_string(std::stoull(m[2].str()) + offset);
  });
}

// Arg 0: RE2 (the merge's own rewrite); arg 1: std::regex.
void BM_RewriteBackendLines(benchmark::State& state) {
  const bool std_regex = state.range(0) == 1;
  const auto lines = rewrite_sample();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) {
      std::string out = std_regex ? std_regex_rewrite(2, l) : daemon::cc::rewrite_backend_line(2, l);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetLabel(std_regex ? "std::regex" : "RE2");
}
BENCHMARK(BM_RewriteBackendLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mq::testing

MQ_DAEMON_BENCHMARK_MAIN()
