// Program output through a whole session (pty reader, session thread,
// terminal, fan-out) to in-process viewers, next to the same program's
// output drained straight from a pseudo-terminal by a trivial loop and shown
// by a tmux pane. Two programs, both with their terminal in raw mode so that
// the bytes pass unchanged: `cat` of 100 MB of mixed output (plain lines,
// colour SGR, some wide characters), and `seq` writing 200 MB of numbers
// with bare line feeds.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/mixed_output.hpp"
#include "daemon/session/registry.hpp"
#include "daemon/session/session.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/support/process.hpp"

namespace mq::daemon {
namespace {

constexpr std::size_t kMixedTotal = 100u << 20;
constexpr uint64_t kSeqLast = 24'000'000;

// 100 MB of plain lines, colour SGR and some wide characters, made once.
const std::string& output_file() {
  static const std::string path = [] {
    auto p = (std::filesystem::temp_directory_path() / fmt::format("mq-session-bench-{}.txt", ::getpid())).string();
    bench::write_mixed_output(p, kMixedTotal);
    return p;
  }();
  return path;
}

// The bytes `seq 1 last` writes.
std::size_t seq_bytes(uint64_t last) {
  std::size_t total = 0;
  for (uint64_t from = 1, digits = 1; from <= last; from *= 10, ++digits)
    total += static_cast<std::size_t>((std::min(last, from * 10 - 1) - from + 1) * (digits + 1));
  return total;
}

// A program and the bytes it writes.
struct Stream {
  std::string command;  // a shell command
  std::size_t bytes;
};
Stream mixed() { return {"cat '" + output_file() + "'", kMixedTotal}; }
Stream seq() { return {fmt::format("seq 1 {}", kSeqLast), seq_bytes(kSeqLast)}; }

// The child: raw mode so that the bytes pass unchanged, then wait for a
// line so that every viewer is attached before the output starts.
std::vector<std::string> child_argv(const Stream& s) {
  return {"/bin/sh", "-c", "stty raw -echo; read x; exec " + s.command};
}

SnapshotCodec empty_codec() {
  SnapshotCodec c;
  c.encode = [](const vt::Terminal&, const std::function<bool(std::span<const uint8_t>)>&) -> Status { return ok(); };
  c.decode = [](std::span<const uint8_t>) -> Result<std::unique_ptr<vt::Terminal>> { return create_terminal(80, 24); };
  return c;
}

void BM_SessionToViewers(benchmark::State& state, Stream (*make)()) {
  const Stream stream = make();
  const std::size_t total = stream.bytes;
  const int viewers = static_cast<int>(state.range(0));
  // The viewers' queues outlive the sessions, so that the frames a session
  // sends as it ends find them open rather than count as lagging.
  std::deque<async::Receiver<ViewerItem>> queues;
  Registry reg(empty_codec());
  double chunks = 0;
  for (auto _ : state) {
    auto info = reg.create_session(child_argv(stream), 120, 40, std::nullopt);
    if (!info) {
      state.SkipWithError(info.error().to_string().c_str());
      return;
    }
    auto h = *reg.get_session(info->id);
    std::vector<std::thread> drains;
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> outputs{0};
    for (int v = 0; v < viewers; ++v) {
      auto [tx, rx] = async::unbounded<ViewerItem>();
      ViewerEntry e;
      e.queue = std::move(tx);
      e.viewer_id = static_cast<uint64_t>(v + 1);
      e.may_write = v == 0;
      auto counter = e.queued_bytes;
      auto dropped = e.dropped;
      send_command(h, cmd::AttachViewer{std::move(e)});
      queues.push_back(std::move(rx));
      drains.emplace_back([&queue = queues.back(), counter, dropped, &failed, &outputs, total] {
        std::size_t got = 0, items = 0;
        while (got < total) {
          auto item = queue.recv_blocking();
          if (!item) break;
          if (auto* o = std::get_if<item::Output>(&*item)) {
            got += o->bytes->size();
            ++items;
            counter->fetch_sub(o->bytes->size());
          } else if (std::holds_alternative<item::FrameBytes>(*item)) {
            counter->fetch_sub(kFrameWeight);
          }
        }
        if (got < total || dropped->load()) failed = true;
        outputs += items;
      });
    }
    auto start = std::chrono::steady_clock::now();
    send_command(h, cmd::Input{std::make_shared<const std::vector<uint8_t>>(1, uint8_t('\n')), 1});
    for (auto& t : drains) t.join();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    reg.kill_session(info->id);
    // The kill is asynchronous: the next round starts once this session's
    // thread is gone.
    for (int i = 0; i < 500 && !h.sender.is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (failed) {
      state.SkipWithError("a viewer was dropped or missed output");
      return;
    }
    chunks += static_cast<double>(outputs.load()) / viewers;
  }
  // How much output one chunk of the session carries.
  state.counters["bytes_per_chunk"] = chunks > 0 ? static_cast<double>(state.iterations() * total) / chunks : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK_CAPTURE(BM_SessionToViewers, mixed, mixed)
    ->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SessionToViewers, seq, seq)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RawPty(benchmark::State& state, Stream (*make)()) {
  const Stream stream = make();
  const auto argv = child_argv(stream);
  PtyCommand cmd{argv[0], {argv.begin() + 1, argv.end()}, current_environment(), std::nullopt};
  std::vector<uint8_t> buf(kPtyReadBuffer);
  double reads = 0;
  for (auto _ : state) {
    auto child = spawn_child(cmd, 120, 40);
    if (!child) {
      state.SkipWithError(child.error().to_string().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    if (::write(child->master.get(), "\n", 1) != 1) state.SkipWithError("write");
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(child->master.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      ++reads;
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    int st;
    ::waitpid(child->pid, &st, 0);
    if (got < stream.bytes) state.SkipWithError("short read");
  }
  // What one read gives: the reader of a session sees the same sizes.
  state.counters["bytes_per_read"] = reads > 0 ? static_cast<double>(state.iterations() * stream.bytes) / reads : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
}
BENCHMARK_CAPTURE(BM_RawPty, mixed, mixed)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawPty, seq, seq)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A detached tmux pane of the same size running the same program: from the
// moment the program may start to the moment it has written everything
// (tmux has then read all but what the pty still buffers).
void BM_Tmux(benchmark::State& state, Stream (*make)()) {
  using mq::testing::quote;
  using mq::testing::shell;
  if (shell("command -v tmux").empty()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  const Stream stream = make();
  for (auto _ : state) {
    mq::testing::TempDir dir{"mq-session-bench-tmux"};
    std::ofstream(dir.file("conf")) << "set -g status off\nset -g history-limit 20000\n";
    const std::string tmux = "tmux -S " + quote(dir.file("sock")) + " -f " + quote(dir.file("conf"));
    const std::string inner = "stty raw -echo; tmux wait-for go; " + stream.command + "; tmux wait-for -S done";
    int st = -1;
    shell(tmux + " new-session -d -x 120 -y 40 " + quote(inner), &st);
    if (st != 0) {
      state.SkipWithError("tmux did not start");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    shell(tmux + " wait-for -S go \\; wait-for done", &st);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    shell(tmux + " kill-server");
    if (st != 0) state.SkipWithError("tmux wait-for failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes));
}
BENCHMARK_CAPTURE(BM_Tmux, mixed, mixed)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tmux, seq, seq)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The session's terminal alone on the same bytes, in chunks of the given
// size, on this thread: the most a session can move whatever the plumbing.
void BM_TerminalFeed(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::string bytes;
  {
    std::ifstream in(output_file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : state) {
    auto term = create_terminal(120, 40);
    if (!term || !set_terminal_limits(**term)) {
      state.SkipWithError("terminal");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (std::size_t off = 0; off < bytes.size(); off += chunk)
      feed_output(**term, {p + off, std::min(chunk, bytes.size() - off)});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TerminalFeed)->Arg(4096)->Arg(32768)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mq::daemon

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(mq::daemon::output_file());
  return 0;
}
