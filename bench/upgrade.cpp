// Upgrades under load: many sessions each writing numbered lines without
// pause, one inline viewer per session on the control socket, and the daemon
// replaced by a copy of its own executable again and again. Reports, per
// upgrade, the service gap (the longest time in which no viewer received any
// output) and, over the whole run, whether any viewer's stream had a hole or
// stepped back and whether its rebuilt history lost or repeated a line.
//
//   upgrade_bench [SESSIONS [UPGRADES [HISTORY [STALLED]]]]
//     (defaults: 50 sessions, 100 upgrades, 19,000 lines of history written at
//     once before the steady lines, so that every upgrade carries histories
//     near the scrollback limit, and no control-mode client that has stopped
//     reading; STALLED such clients each have about 2 MB of answers unread
//     when the first upgrade starts, and read nothing until the end, when
//     each must find all of them). Also reports how long the upgrade
//     command took.
//   MQ_BENCH_TRACE=1 also prints, per upgrade, when the longest pause began,
//   when the first repaint began, arrived whole and was painted, and the
//   first output after it, counted from the upgrade command's start.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// What every viewer reports into: the time of the last output any of them
// received, and the longest pause between two such times since the reset.
struct Service {
  std::atomic<int64_t> last_us{0};
  std::atomic<int64_t> longest_us{0};
  std::atomic<int64_t> longest_began_us{0};  // when the longest pause began
  // The first of each step of a repaint after the reset, for the trace.
  std::atomic<uint64_t> snapshot_bytes{0};
  std::atomic<int64_t> reset_us{0}, begin_us{0}, end_us{0}, painted_us{0}, output_us{0};
  static void first(std::atomic<int64_t>& at) {
    int64_t zero = 0;
    at.compare_exchange_strong(zero, micros_now());
  }

  void output_now() {
    const int64_t now = micros_now();
    const int64_t before = last_us.exchange(now);
    if (before == 0) return;
    int64_t gap = now - before;
    int64_t seen = longest_us.load();
    while (gap > seen && !longest_us.compare_exchange_weak(seen, gap)) {
    }
    if (gap > seen) longest_began_us.store(before);
  }
  void reset() {
    const int64_t now = micros_now();
    last_us.store(now);
    longest_us.store(0);
    longest_began_us.store(0);
    reset_us.store(now);
    for (auto* a : {&begin_us, &end_us, &painted_us, &output_us}) a->store(0);
  }
};

// One viewer: it rebuilds its session's screen from what the stream brings.
// The stream's output must run on from each repaint's offset without a hole
// or a step back, and the rebuilt history must hold every numbered line the
// session wrote, once and in order.
struct Viewer {
  std::unique_ptr<viewer::Connection> conn;
  std::thread reader;
  std::atomic<uint64_t> repaints{0};
  std::atomic<uint64_t> stream_end{0};  // where the output received so far ends
  std::unique_ptr<vt::Terminal> term;
  Bytes snapshot;
  uint64_t next_offset = 0;
  uint64_t stream_holes = 0;
  uint64_t reordered = 0;
  uint64_t received = 0;
  int64_t painted_us = 0;  // when the last repaint was painted
  std::vector<std::string> reasons;
  std::atomic<bool> stop{false};

  void run(Service& service) {
    while (!stop.load()) {
      auto frame = conn->next_frame(std::chrono::milliseconds(500));
      if (!frame) {
        if (frame.error().message() == viewer::kTimedOut) continue;
        fmt::print(stderr, "viewer stream failed: {}\n", frame.error().to_string());
        return;
      }
      if (!*frame) return;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, stream::SnapshotBegin>) {
              // A repaint may start later than the last output received (it
              // shows what came meanwhile), never earlier.
              if (term && v.offset < next_offset) ++reordered;
              Service::first(service.begin_us);
              service.snapshot_bytes.store(v.total_len);
              snapshot.clear();
              next_offset = v.offset;
            } else if constexpr (std::is_same_v<T, stream::SnapshotChunk>) {
              snapshot.insert(snapshot.end(), v.data.begin(), v.data.end());
            } else if constexpr (std::is_same_v<T, stream::SnapshotEnd>) {
              Service::first(service.end_us);
              auto fresh = daemon::terminal_from_snapshot(snapshot);
              if (!fresh) {
                fmt::print(stderr, "bad snapshot: {}\n", fresh.error().to_string());
                return;
              }
              daemon::feed_output(**fresh, v.pending);
              term = std::move(*fresh);
              repaints.fetch_add(1);
              Service::first(service.painted_us);
              painted_us = micros_now();
            } else if constexpr (std::is_same_v<T, stream::Resync>) {
              reasons.push_back(v.reason);
            } else if constexpr (std::is_same_v<T, stream::Output>) {
              if (v.offset > next_offset) ++stream_holes;
              if (v.offset < next_offset) ++reordered;
              next_offset = v.offset + v.data.size();
              stream_end.store(next_offset);
              received += v.data.size();
              if (term) daemon::feed_output(*term, v.data);
              service.output_now();
              if (painted_us >= service.reset_us.load()) Service::first(service.output_us);
            }
          },
          **frame);
    }
  }

  // Numbered lines missing from or repeated in the rebuilt history.
  uint64_t history_faults() const {
    if (!term) return 1;
    std::istringstream text(daemon::capture_text(*term, 1'000'000, false));
    std::string line;
    long last = -1;
    uint64_t faults = 0;
    while (std::getline(text, line)) {
      if (line.size() < 2 || line[0] != 'n') continue;
      long n = std::strtol(line.c_str() + 1, nullptr, 10);
      if (last >= 0 && n != last + 1) ++faults;
      last = n;
    }
    return faults;
  }
};

uint64_t new_session(viewer::Connection& ctl, std::vector<std::string> command) {
  for (auto& r : answers(ctl, req::NewSession{80, 24, std::move(command), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  throw std::runtime_error("no session created");
}

// The answer to `request`: the daemon pushes session news to local
// connections whenever a session changes, and any of it may come first.
Reply answer_past_news(viewer::Connection& c, const Request& request) {
  auto sent = c.send(request);
  if (!sent) throw std::runtime_error(sent.error().to_string());
  for (;;) {
    auto reply = c.next();
    if (!reply) throw std::runtime_error(reply.error().to_string());
    if (!*reply) throw std::runtime_error("the daemon ended the stream without a reply");
    const Reply& r = **reply;
    if (!std::holds_alternative<rep::Sessions>(r) && !is_event_reply(r)) return std::move(**reply);
  }
}

// A control-mode client that asks for `answers` long answers and then stops
// reading, as a terminal application the system has put to sleep does.
struct StalledClient {
  static constexpr int kAnswers = 2'000;
  std::unique_ptr<CcLines> cc;
  std::string name = std::string(1'000, 'n');
  uint64_t first = 0;

  explicit StalledClient(const std::string& socket) : cc(CcLines::over_control_socket(socket, "stalled")) {
    auto renamed = cc->command("rename-session " + name);
    if (!renamed || renamed->failed) throw std::runtime_error("rename-session failed");
    first = renamed->number + 1;
    std::string batch;
    for (int k = 0; k < kAnswers; ++k) batch += "display-message -p '#{session_name}'\n";
    cc->send(batch);
  }
  // Every answer, in order, once it reads again.
  bool answered_all() {
    for (int k = 0; k < kAnswers; ++k) {
      auto block = cc->next_block(nullptr, std::chrono::seconds(30));
      if (!block || block->number != first + uint64_t(k) || block->body != std::vector<std::string>{name}) return false;
    }
    return true;
  }
};

int run(int sessions, int upgrades, long history, int stalled_clients) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("bench");
  Service service;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < sessions; ++i) {
    // HISTORY numbered lines at once, then one about every 10 ms, without
    // end, from one process.
    const uint64_t id = new_session(
        *ctl, {"/usr/bin/perl", "-e",
               fmt::format("$| = 1; for (my $i = 1;; $i++) {{ print \"n$i\\n\"; select(undef, undef, undef, 0.01) "
                           "if $i > {} }}",
                           history)});
    auto v = std::make_unique<Viewer>();
    v->conn = env.local(fmt::format("viewer-{}", i));
    Reply attached = answer_past_news(*v->conn, req::AttachInline{id, uint32_t(i + 1)});
    if (!std::holds_alternative<rep::AttachInlineOk>(attached))
      throw std::runtime_error("attach failed: " + viewer::describe(attached));
    viewers.push_back(std::move(v));
  }
  // A connection nobody reads fills up with session events and is then not
  // carried: each upgrade would wait its full limit for it.
  ctl.reset();
  for (auto& v : viewers) v->reader = std::thread([&v = *v, &service] { v.run(service); });
  // The histories are written before the first upgrade.
  uint64_t history_bytes = 0;
  for (long n = 1; n <= history; ++n) history_bytes += fmt::formatted_size("n{}\n", n);
  auto short_of_history = [&] {
    return std::count_if(viewers.begin(), viewers.end(), [&](auto& v) { return v->stream_end.load() < history_bytes; });
  };
  auto filled = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < filled && short_of_history() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The figures would otherwise claim histories the sessions never held.
  if (auto n = short_of_history()) fmt::print(stderr, "{} viewer(s) had not received the whole history after 60 s\n", n);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < stalled_clients; ++i)
    stalled.push_back(std::make_unique<StalledClient>(env.daemon().socket_path()));
  // Their answers are queued by the time the first upgrade starts.
  std::this_thread::sleep_for(std::chrono::seconds(stalled_clients > 0 ? 2 : 0));

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  std::vector<double> gaps_ms, took_ms;
  for (int k = 1; k <= upgrades; ++k) {
    service.reset();
    const std::string out = fmt::format("{}.up{}.out", home.string(), k);
    const std::string err = fmt::format("{}.up{}.err", home.string(), k);
    const auto started = Clock::now();
    Child cli({built("app/marrowquill"), "--home", home.string(), "upgrade", "--exe", copy.string()}, out, err);
    auto status = cli.wait_exit(std::chrono::seconds(120));
    took_ms.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()) /
                      1000.0);
    if (status != std::optional<int>(0)) {
      fmt::print(stderr, "upgrade {} failed: {}{}\n", k, viewer::read_whole_file(out), viewer::read_whole_file(err));
      upgrades = k - 1;
      break;
    }
    // Every viewer has repainted once more, and output flows again.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline &&
           std::any_of(viewers.begin(), viewers.end(), [&](auto& v) { return v->repaints.load() < uint64_t(k) + 1; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gaps_ms.push_back(double(service.longest_us.load()) / 1000.0);
    if (std::getenv("MQ_BENCH_TRACE")) {
      auto since = [&](const std::atomic<int64_t>& at) { return double(at.load() - service.reset_us.load()) / 1000.0; };
      fmt::print(stderr,
                 "upgrade {}: gap {:.1f} ms from {:.1f}; after the start: first repaint begins {:.1f}, ends {:.1f}, "
                 "painted {:.1f}, output {:.1f} ms; a repaint of {} bytes\n",
                 k, gaps_ms.back(), since(service.longest_began_us), since(service.begin_us), since(service.end_us),
                 since(service.painted_us), since(service.output_us), service.snapshot_bytes.load());
    }
    fs::remove(out);
    fs::remove(err);
  }
  for (auto& v : viewers) v->stop.store(true);
  for (auto& v : viewers) v->reader.join();
  const auto answered = std::count_if(stalled.begin(), stalled.end(), [](auto& c) { return c->answered_all(); });

  if (gaps_ms.empty()) return 1;
  std::vector<double> sorted = gaps_ms;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, std::size_t(q * double(sorted.size())))]; };
  std::sort(took_ms.begin(), took_ms.end());
  uint64_t holes = 0, reordered = 0, received = 0, faults = 0, short_repaints = 0;
  for (auto& v : viewers) {
    holes += v->stream_holes;
    reordered += v->reordered;
    received += v->received;
    faults += v->history_faults();
    if (v->repaints.load() < uint64_t(upgrades) + 1) {
      ++short_repaints;
      if (std::getenv("MQ_BENCH_LOG"))
        fmt::print(stderr, "viewer with {} repaints, {} bytes, reasons {}\n", v->repaints.load(), v->received,
                   fmt::join(v->reasons, ","));
    }
  }
  fmt::print("{} sessions, {} upgrades, {} lines of history at the start\n", sessions, upgrades, history);
  fmt::print("service gap per upgrade: median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms\n", at(0.5), at(0.9),
             sorted.back());
  fmt::print("upgrade command: median {:.1f} ms, max {:.1f} ms\n", took_ms[took_ms.size() / 2], took_ms.back());
  if (stalled_clients > 0)
    fmt::print("control-mode clients that had stopped reading and then found every answer: {} of {}\n", answered,
               stalled_clients);
  fmt::print("output received: {} bytes; holes in the stream: {}; steps back: {}; lines lost or repeated: {}\n",
             received, holes, reordered, faults);
  if (short_repaints) fmt::print("viewers that missed a repaint: {}\n", short_repaints);
  if (std::getenv("MQ_BENCH_LOG")) fmt::print(stderr, "{}\n", env.daemon().log());
  return holes == 0 && reordered == 0 && faults == 0 && answered == stalled_clients ? 0 : 2;
}

}  // namespace
}  // namespace mq::testing

int main(int argc, char** argv) {
  if (!std::getenv("MQ_BINARY_DIR")) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("MQ_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const int upgrades = argc > 2 ? std::atoi(argv[2]) : 100;
  const long history = argc > 3 ? std::atol(argv[3]) : 19'000;
  const int stalled = argc > 4 ? std::atoi(argv[4]) : 0;
  int rc = mq::testing::run(sessions, upgrades, history, stalled);
  mq::viewer::finish_endpoints();
  return rc;
}
