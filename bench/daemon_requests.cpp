// Requests per second and latency of `ping` and `listSessions` against a
// real daemon and relay that this program starts: over the control socket
// from 1 and from 16 concurrent viewers, and over the peer-to-peer endpoint
// from one viewer. Each viewer sends one request, waits for its reply, and
// sends the next.
//   daemon_requests [SECONDS per case, default 2] [SESSIONS listed, default 8]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "tools/daemon_process.hpp"
#include "tools/viewer_client.hpp"

using namespace mq;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What one viewer's thread brings back from a case. An empty `failure` means it ran to the
// deadline; otherwise the latencies measured before the failure are still there and still count.
struct Outcome {
  size_t count = 0;
  std::vector<double> latencies_us;
  std::string failure;
};

// Encodes the request once, so the loop times only sending and waiting. The deadline is checked
// between requests: one begun just before `until` is still waited for, up to 30 seconds, and
// recorded.
Outcome drive(viewer::Connection& c, const Request& request, Clock::time_point until) {
  Outcome o;
  Bytes frame = viewer::encode(request);
  while (Clock::now() < until) {
    auto start = Clock::now();
    if (auto s = c.send_raw(frame); !s) {
      o.failure = s.error().to_string();
      break;
    }
    auto r = c.next(30s);
    // Two ways to have no reply: `r` itself holds an error, or it succeeded but is empty because
    // the stream ended. Only the first has an error to read.
    if (!r || !r->has_value()) {
      o.failure = r ? "the daemon ended the stream" : r.error().to_string();
      break;
    }
    o.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  o.count = o.latencies_us.size();
  return o;
}

// Picks the value at index p * size without interpolating, and reorders `v` on the way. With 200
// values, 0.99 gives index 198; a `p` of 1 would give 200 and is held to 199.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(i), v.end());
  return v[i];
}

// Runs one thread per viewer against a shared deadline, then pools their latencies into one row of
// the table.
void run_case(const char* name, const char* transport, std::vector<std::unique_ptr<viewer::Connection>>& viewers,
              const Request& request, std::chrono::milliseconds length) {
  // Sized before the threads start, so each writes its own slot without a lock and no slot moves.
  std::vector<Outcome> outcomes(viewers.size());
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto until = start + length;
  for (size_t i = 0; i < viewers.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = drive(*viewers[i], request, until); });
  for (auto& t : threads) t.join();
  // Taken after the joins, so requests that finish past the deadline have their time counted too:
  // 40000 replies over 2.5 s are 16000 per second, even when the case was set to 2 s.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& o : outcomes) {
    if (!o.failure.empty()) fmt::print(stderr, "{} {}: {}\n", name, transport, o.failure);
    all.insert(all.end(), o.latencies_us.begin(), o.latencies_us.end());
  }
  double rps = double(all.size()) / seconds;
  double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  fmt::print("{:<13} {:<9} {:>7} {:>12.0f} {:>10.1f} {:>10.1f}\n", name, transport, viewers.size(), rps, p50, p99);
}

}  // namespace

int main(int argc, char** argv) {
  // Fractions work: 0.5 becomes 500 ms. Text that is no number becomes 0, and the viewers then
  // send nothing.
  auto length = std::chrono::milliseconds(int(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
  int sessions = argc > 2 ? std::atoi(argv[2]) : 8;

  std::string tmpl = (std::filesystem::temp_directory_path() / "mq-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in `tmpl`, so the path is copied only afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    // Declared before the daemon, so it is destroyed after it; the block ends both before their
    // directory is removed.
    viewer::Relay relay(dir);
    viewer::Daemon daemon(dir / "home", relay.url());
    if (!daemon.wait_ready()) {
      fmt::print(stderr, "the daemon did not get ready:\n{}\n", daemon.log());
      rc = 1;
    } else {
      auto open_local = [&] {
        auto c = viewer::Connection::open_socket(daemon.socket_path()).value();
        c->say_hello(viewer::hello(auth::Local{})).value();
        return c;
      };
      auto admin = open_local();
      // The ticket first: after each new session the admin connection also
      // hears of it.
      auto ticket = std::get<rep::Ticket>(admin->call(req::Ticket{AccessMode::ReadWrite, 600}).value()).ticket;
      for (int i = 0; i < sessions; ++i)
        admin->exchange(req::NewSession{80, 24, {"/bin/sh", "-c", "sleep 3600"}, {}, {}}).value();

      std::vector<std::unique_ptr<viewer::Connection>> one, sixteen, remote;
      one.push_back(open_local());
      for (int i = 0; i < 16; ++i) sixteen.push_back(open_local());
      remote.push_back(viewer::Connection::open_ticket(ticket).value());
      remote[0]->say_hello(viewer::hello(auth::TicketExchange{remote[0]->ticket_token()})).value();

      fmt::print("{} s per case, {} sessions listed; latencies in microseconds\n", length.count() / 1000.0,
                 sessions);
      fmt::print("{:<13} {:<9} {:>7} {:>12} {:>10} {:>10}\n", "request", "transport", "viewers", "requests/s",
                 "p50", "p99");
      const std::pair<const char*, Request> requests[] = {{"ping", req::Ping{1}},
                                                          {"listSessions", req::ListSessions{}}};
      for (const auto& [name, request] : requests) {
        run_case(name, "socket", one, request, length);
        run_case(name, "socket", sixteen, request, length);
        run_case(name, "endpoint", remote, request, length);
      }
      // The endpoint connection is closed before the endpoints' threads are finished.
      remote.clear();
      viewer::finish_endpoints();
    }
  }
  std::error_code ec;
  // With `ec`, a failed removal does not throw, and `rc` is still returned.
  std::filesystem::remove_all(dir, ec);
  return rc;
}
