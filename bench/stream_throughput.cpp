// A session's output to one viewer over the peer-to-peer endpoint, with a
// real daemon and relay on loopback: straight between the two endpoints and
// through the relay. And the time from an attach request to the viewer's
// complete screen for a session with a full history.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/daemon_main.hpp"
#include "bench/mixed_output.hpp"
#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "proto/ticket.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

constexpr std::size_t kTotal = 100u << 20;
using Clock = std::chrono::steady_clock;

// 100 MB of plain lines, colour SGR and some wide characters.
std::string make_output(const std::filesystem::path& dir) {
  auto p = (dir / "output.txt").string();
  bench::write_mixed_output(p, kTotal);
  return p;
}

uint64_t new_session(viewer::Connection& ctl, std::vector<std::string> argv, uint16_t cols, uint16_t rows) {
  for (auto& r : answers(ctl, req::NewSession{cols, rows, std::move(argv), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  throw std::runtime_error("no session");
}

// A viewer by a fresh ticket; through the relay alone when `relayed`.
std::unique_ptr<viewer::Connection> viewer_of(DaemonEnv& env, bool relayed) {
  auto ticket = ticket_from_string(env.mint_ticket());
  if (!ticket) throw std::runtime_error(ticket.error().to_string());
  if (relayed) ticket->direct_addresses.clear();
  auto c = env.dial(ticket_to_string(*ticket));
  if (!c->say_hello(viewer::hello(auth::TicketExchange{c->ticket_token()}))) throw std::runtime_error("hello");
  return c;
}

// Reads until the snapshot is complete; its output offset.
uint64_t read_snapshot(viewer::Connection& s, Bytes* snapshot = nullptr) {
  for (;;) {
    auto f = s.next_frame(kGuard);
    if (!f || !*f) throw std::runtime_error("stream ended");
    if (auto* b = std::get_if<stream::SnapshotBegin>(&**f)) {
      if (snapshot) snapshot->clear();
      if (!snapshot) return b->offset;
      while (snapshot->size() < b->total_len) {
        auto c = s.next_frame(kGuard);
        if (!c || !*c) throw std::runtime_error("stream ended");
        auto& d = std::get<stream::SnapshotChunk>(**c).data;
        snapshot->insert(snapshot->end(), d.begin(), d.end());
      }
      return b->offset;
    }
  }
}

void BM_StreamToViewer(benchmark::State& state) {
  bool relayed = state.range(0) == 1;
  DaemonEnv env;
  std::string file = make_output(env.dir());
  auto ctl = env.local("bench");
  auto v = viewer_of(env, relayed);
  uint64_t resyncs = 0;
  for (auto _ : state) {
    uint64_t id = new_session(*ctl, {"/bin/sh", "-c", "stty raw -echo; read x; exec cat '" + file + "'"}, 80, 24);
    if (!v->send(req::Attach{id, 1})) throw std::runtime_error("attach");
    auto s = v->accept_stream();
    if (!s) throw std::runtime_error(s.error().to_string());
    uint64_t start_offset = read_snapshot(**s);
    auto start = Clock::now();
    (void)(*s)->send_input(stream::Input{Bytes{'\n'}});
    // Offsets, not byte counts: output dropped for a resync is not resent.
    uint64_t reached = start_offset;
    while (reached < start_offset + kTotal) {
      auto f = (*s)->next_frame(kGuard);
      if (!f || !*f) throw std::runtime_error("stream ended early");
      if (auto* o = std::get_if<stream::Output>(&**f)) reached = std::max(reached, o->offset + o->data.size());
      if (auto* b = std::get_if<stream::SnapshotBegin>(&**f)) reached = std::max(reached, b->offset);
      if (std::holds_alternative<stream::Resync>(**f)) ++resyncs;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    s->reset();
    (void)ctl->send(req::KillSession{id});
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.counters["resyncs"] = double(resyncs);
  state.SetLabel(relayed ? "through the relay" : "direct");
}
BENCHMARK(BM_StreamToViewer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_AttachToCompleteScreen(benchmark::State& state) {
  DaemonEnv env;
  auto ctl = env.local("bench");
  // 20,000 lines of history and a full 200x50 screen.
  uint64_t id = new_session(*ctl, {"/bin/sh", "-c", "seq -f '%0150g line' 1 20050; exec cat"}, 200, 50);
  auto v = viewer_of(env, false);
  // Wait for the last line to be on the screen.
  for (auto deadline = Clock::now() + kGuard;;) {
    if (!v->send(req::Attach{id, 1})) throw std::runtime_error("attach");
    auto s = v->accept_stream();
    Bytes snap;
    read_snapshot(**s, &snap);
    auto term = daemon::terminal_from_snapshot(snap);
    if (term && daemon::capture_text(**term, 0, false).find("20050 line") != std::string::npos) break;
    if (Clock::now() > deadline) throw std::runtime_error("the session did not finish its output");
    std::this_thread::sleep_for(100ms);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!v->send(req::Attach{id, 2})) throw std::runtime_error("attach");
    auto s = v->accept_stream();
    Bytes snap;
    read_snapshot(**s, &snap);
    auto term = daemon::terminal_from_snapshot(snap);
    if (!term) throw std::runtime_error(term.error().to_string());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bytes = snap.size();
  }
  state.counters["snapshot_bytes"] = double(bytes);
}
BENCHMARK(BM_AttachToCompleteScreen)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mq::testing

MQ_DAEMON_BENCHMARK_MAIN()
