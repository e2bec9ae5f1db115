// The descriptors, threads and resident memory of the daemon or the relay
// under peers that never authenticate, run by hand:
//
//   preauth_load ssh-banners [N [K]]  N SSH connections whose stream sends its banner only (2000), K per key (64)
//   preauth_load ssh-silent [N [K]]   N SSH connections that open no stream (1000), K per key (64)
//   preauth_load hello-less [N]     N viewer connections that never say hello (3884)
//   preauth_load hello-floods [N]   N viewer connections that send an unfinished 1 MiB hello
//                                   and 1 MiB on three more streams (256)
//   preauth_load relay-only [N]     N relay-only viewer connections from N peers (1024)
//   preauth_load relay-readers [N]  N relay clients that never read (500)
//
// The daemon and relay are those of the build tree this program runs from,
// or of MQ_BINARY_DIR (to compare another build). Everything stays on
// loopback. Prints the figures idle, under the load and after it ended; for
// the daemon also whether a legitimate viewer still got in, and for the SSH
// modes whether a certificate holder still gets control mode and how many
// of the connections the daemon still holds open later on.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench/daemon_main.hpp"
#include "daemon/cc/cc_merge.hpp"
#include "daemon/daemon.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_wire.hpp"
#include "proto/ticket.hpp"
#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"
#include "tools/stranger.hpp"

namespace mq::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;

struct Figures {
  std::size_t fds = 0, threads = 0;
  uint64_t rss_kib = 0;
};

Figures figures_of(pid_t pid) {
  return {testing::descriptor_count(pid), testing::thread_count(pid), testing::resident_kib(pid)};
}

void print(const char* when, const Figures& f) {
  fmt::print("{:<14} descriptors {:>6}  threads {:>5}  RSS {:>8} KiB\n", when, f.fds, f.threads, f.rss_kib);
  std::fflush(stdout);
}

// The highest of each figure over `span`.
Figures peak_over(pid_t pid, std::chrono::milliseconds span) {
  Figures peak;
  for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    auto f = figures_of(pid);
    peak.fds = std::max(peak.fds, f.fds);
    peak.threads = std::max(peak.threads, f.threads);
    peak.rss_kib = std::max(peak.rss_kib, f.rss_kib);
    std::this_thread::sleep_for(250ms);
  }
  return peak;
}

// An io_context on a thread of its own, and a way to wait for a task on it.
class Runner {
 public:
  Runner() : thread_([this] { io_.run(); }) {}
  ~Runner() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T run(p2p::Task<T> op) {
    auto wrapped = [](p2p::Task<T> op) -> p2p::Task<std::optional<T>> { co_return co_await std::move(op); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future).get());
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

p2p::EndpointAddr address_of(const std::string& ticket_text) {
  auto ticket = ticket_from_string(ticket_text);
  if (!ticket) throw std::runtime_error(ticket.error().to_string());
  p2p::EndpointAddr addr;
  addr.id.bytes = ticket->endpoint_id;
  addr.relay_urls.assign(ticket->relay_urls.begin(), ticket->relay_urls.end());
  for (const auto& d : ticket->direct_addresses) {
    asio::ip::address ip = d.v6 ? asio::ip::address(asio::ip::address_v6(d.addr))
                                : asio::ip::address(asio::ip::address_v4({d.addr[0], d.addr[1], d.addr[2], d.addr[3]}));
    addr.direct_addresses.emplace_back(ip, d.port);
  }
  return addr;
}

// A dialling endpoint that offers `alpn`; with `relay_only`, one that
// never uses a direct path; with `send_buffer`, one that holds no more than
// that of each stream's unacknowledged bytes.
p2p::Endpoint dialler(Runner& r, const p2p::EndpointAddr& to, const char* alpn, bool relay_only = false,
                      std::optional<std::uint64_t> send_buffer = std::nullopt) {
  p2p::BindOptions opts;
  opts.secret = p2p::SecretKey::generate();
  opts.alpns = {alpn};
  opts.relay_urls = to.relay_urls;
  opts.direct = !relay_only;
  if (send_buffer) opts.limits.send_buffer = *send_buffer;
  auto ep = r.run(p2p::Endpoint::bind(std::move(opts)));
  if (!ep) throw std::runtime_error(ep.error().to_string());
  return std::move(*ep);
}

// Whether a fresh viewer still gets in: a hello answered over the endpoint.
bool viewer_gets_in(const std::string& ticket) {
  auto c = viewer::Connection::open_ticket(ticket);
  if (!c) {
    fmt::print("legitimate viewer: {}\n", c.error().to_string());
    return false;
  }
  auto ok = (*c)->say_hello(viewer::hello(auth::TicketExchange{(*c)->ticket_token()}, "bench"));
  if (!ok) fmt::print("legitimate viewer: {}\n", ok.error().to_string());
  return ok.ok();
}

// A key enrolled with the daemon of `home`, for a certificate holder's
// login: the machine entry the merge's own SSH client logs in with.
std::optional<daemon::cc::EnrolledMachine> enrol_holder(const testing::TempDir& dir, const std::string& home,
                                                        const std::string& endpoint_id) {
  std::string key = dir.file("holder");
  int status = -1;
  testing::shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C holder -f {}", testing::quote(key)), &status);
  if (status != 0) return std::nullopt;
  std::string json = testing::shell(fmt::format("{} --home {} enroll {} --json", testing::quote(viewer::built("app/marrowquill")),
                                                testing::quote(home), testing::quote(key + ".pub")),
                                    &status);
  if (status != 0) return std::nullopt;
  std::ofstream(key + "-cert.pub") << std::string(nlohmann::json::parse(json)["certificate"]) << "\n";
  daemon::cc::EnrolledMachine machine;
  machine.host = "holder";
  machine.hostname = endpoint_id;
  machine.identity_file = key;
  machine.certificate_file = key + "-cert.pub";
  return machine;
}

// Whether the certificate holder gets control mode (its start block's
// first line), and how long that took.
void holder_gets_in(Runner& r, const p2p::Endpoint& from, const daemon::cc::EnrolledMachine& machine,
                    const char* when) {
  auto began = std::chrono::steady_clock::now();
  auto login = [](p2p::Endpoint ep, daemon::cc::EnrolledMachine m) -> p2p::Task<Status> {
    auto backend = co_await daemon::cc::connect_backend(ep, m);
    if (!backend) co_return std::move(backend).error();
    auto won = co_await async::select(backend->lines.recv(), async::sleep_for(20s));
    if (won.index() != 0 || !std::get<0>(won)) co_return Error("no control-mode output");
    co_return ok();
  };
  auto got = r.run(login(from, machine));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (got)
    fmt::print("certificate holder {}: control mode after {} ms\n", when, ms);
  else
    fmt::print("certificate holder {}: FAILED after {} ms: {}\n", when, ms, got.error().to_string());
  std::fflush(stdout);
}

int daemon_load(const std::string& mode, int n, int per_key) {
  testing::TempDir dir("mq-preauth");
  viewer::Relay relay(dir.path());
  viewer::Daemon daemon(dir.path() / "home", relay.url());
  if (!daemon.wait_ready()) {
    fmt::print(stderr, "the daemon did not start:\n{}\n{}\n", daemon.out(), daemon.log());
    return 1;
  }
  pid_t pid = daemon.child().pid();
  std::this_thread::sleep_for(1s);
  print("idle", figures_of(pid));

  Runner r;
  auto to = address_of(daemon.ticket());
  std::vector<p2p::Endpoint> endpoints;
  std::vector<p2p::Connection> conns;
  std::vector<p2p::BiStream> streams;
  int opened = 0, failed = 0;
  // `per_key` connections from each peer (flooding peers as many as let
  // all of their connections wait for a hello); relay-only, each from a
  // peer of its own through the relay alone, so that every one takes a
  // relay route of the daemon's endpoint. An SSH connection carries one
  // stream that says its banner and no more, or none at all; flooding
  // peers send on four streams before any hello and keep little of what
  // they send themselves; the others never say hello.
  const bool banners = mode == "ssh-banners", ssh = banners || mode == "ssh-silent";
  const bool relay_only = mode == "relay-only", flood = mode == "hello-floods";
  const char* alpn = ssh ? daemon::kSshAlpn : daemon::kViewerAlpn;
  auto target = to;
  if (relay_only) target.direct_addresses.clear();
  const int per_peer = flood ? int(daemon::kHellolessPerPeer) : per_key;
  auto flooded = std::make_shared<viewer::FloodCount>();
  const auto send_buffer = flood ? std::optional<std::uint64_t>(64 << 10) : std::nullopt;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (relay_only || i % per_peer == 0) endpoints.push_back(dialler(r, target, alpn, relay_only, send_buffer));
    auto conn = r.run(endpoints.back().connect(target, alpn));
    if (!conn) {
      ++failed;
      continue;
    }
    if (flood)
      for (int s = 0; s < 4; ++s)
        asio::co_spawn(r.io(), viewer::flood_before_hello(*conn, s, 16 << 10, flooded), asio::detached);
    if (banners) {
      auto stream = r.run(conn->open_bi());
      auto banner = [](p2p::SendStream s) -> p2p::Task<Status> { co_return co_await s.write("SSH-2.0-flood\r\n"); };
      if (!stream || !r.run(banner(stream->send)).ok()) {
        ++failed;
        continue;
      }
      streams.push_back(std::move(*stream));
    }
    conns.push_back(std::move(*conn));
    ++opened;
  }
  fmt::print("load: {} connections opened, {} failed\n", opened, failed);
  // Each connection's end, as the daemon closes it.
  std::vector<std::future<bool>> ends;
  for (auto& c : conns) {
    auto ended = [](p2p::Connection c) -> p2p::Task<bool> {
      (void)co_await c.closed();
      co_return true;
    };
    ends.push_back(asio::co_spawn(r.io(), ended(c), asio::use_future));
  }
  auto still_open = [&] {
    return std::count_if(ends.begin(), ends.end(),
                         [](auto& e) { return e.wait_for(0s) != std::future_status::ready; });
  };
  print("under load", peak_over(pid, 5s));
  if (flood)
    fmt::print("flood: {} streams opened, {} KiB written\n", flooded->opened.load(), flooded->written.load() >> 10);
  bool got_in = viewer_gets_in(daemon.ticket());
  fmt::print("legitimate viewer under load: {}\n", got_in ? "got in" : "FAILED");
  if (ssh) {
    auto id = to.id.to_hex();
    if (auto machine = enrol_holder(dir, (dir.path() / "home").string(), id)) {
      auto holder = dialler(r, to, alpn);
      holder_gets_in(r, holder, *machine, "under load");
      endpoints.push_back(std::move(holder));
    } else {
      fmt::print("certificate holder: could not enrol a key\n");
    }
    for (auto at : {10s, 40s}) {
      std::this_thread::sleep_until(began + at);
      fmt::print("{} s after the load began: {} of {} connections still open\n", at.count(), still_open(),
                 ends.size());
      print("", figures_of(pid));
    }
  }
  if (relay_only) {
    auto legit = dialler(r, target, alpn, true);
    auto conn = r.run(legit.connect(target, alpn));
    fmt::print("legitimate relay-only dial under load: {}\n", conn ? "connected" : conn.error().to_string());
    if (conn) conn->close(0, "done");
    endpoints.push_back(std::move(legit));
  }

  streams.clear();
  for (auto& c : conns) c.close(0, "done");
  conns.clear();
  auto close = [](p2p::Endpoint ep) -> p2p::Task<bool> {
    co_await ep.close(0ms);
    co_return true;
  };
  for (auto& ep : endpoints) (void)r.run(close(ep));
  endpoints.clear();
  std::this_thread::sleep_for(5s);
  print("after", figures_of(pid));
  return 0;
}

// ---- relay clients that never read ----

using Socket = ws::stream<beast::tcp_stream>;

p2p::Task<Socket> relay_login(asio::ip::tcp::endpoint relay, const p2p::SecretKey& key, bool small_window) {
  Socket s(co_await asio::this_coro::executor);
  auto& tcp = beast::get_lowest_layer(s).socket();
  tcp.open(relay.protocol());
  // A tiny receive window keeps the kernel from taking what the relay would
  // otherwise queue.
  if (small_window) tcp.set_option(asio::socket_base::receive_buffer_size(4096));
  co_await tcp.async_connect(relay, asio::use_awaitable);
  co_await s.async_handshake("127.0.0.1", std::string(p2p::relay_wire::kPath), asio::use_awaitable);
  s.binary(true);
  beast::flat_buffer b;
  co_await s.async_read(b, asio::use_awaitable);
  std::string challenge = beast::buffers_to_string(b.data()).substr(1);
  std::string signed_text(p2p::relay_wire::kAuthContext);
  signed_text += challenge;
  auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
  std::string auth(1, char(p2p::relay_wire::kAuth));
  auth.append(reinterpret_cast<const char*>(key.public_key().bytes.data()), key.public_key().bytes.size());
  auth.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  co_await s.async_write(asio::buffer(auth), asio::use_awaitable);
  b.clear();
  co_await s.async_read(b, asio::use_awaitable);  // the welcome
  co_return s;
}

int relay_load(int n) {
  testing::TempDir dir("mq-preauth");
  viewer::Relay relay(dir.path());
  // The relay's own pid, found by the port it listens on.
  auto url = relay.url();
  auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  int status = -1;
  std::string pid_text =
      testing::shell(fmt::format("ss -Htlnp 'sport = :{}' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2", port), &status);
  pid_t pid = static_cast<pid_t>(std::stoi(pid_text));
  std::this_thread::sleep_for(500ms);
  print("idle", figures_of(pid));

  Runner r;
  asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  std::vector<p2p::SecretKey> keys;
  std::vector<Socket> readers;
  for (int i = 0; i < n; ++i) {
    keys.push_back(p2p::SecretKey::generate());
    readers.push_back(r.run(relay_login(at, keys.back(), true)));
  }
  // 6 MB for each: more than the kernel takes and than one queue may hold.
  auto sender_key = p2p::SecretKey::generate();
  Socket sender = r.run(relay_login(at, sender_key, false));
  std::string payload(60000, 'q');
  auto send_all = [&](Socket& s) -> p2p::Task<int> {
    int sent = 0;
    for (int round = 0; round < 100; ++round)
      for (auto& k : keys) {
        std::string m(1, char(p2p::relay_wire::kSend));
        m.append(reinterpret_cast<const char*>(k.public_key().bytes.data()), 32);
        m += payload;
        boost::system::error_code ec;
        co_await s.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return sent;
        ++sent;
      }
    co_return sent;
  };
  auto sending = asio::co_spawn(r.io(), send_all(sender), asio::use_future);
  Figures peak;
  while (sending.wait_for(250ms) != std::future_status::ready) {
    auto f = figures_of(pid);
    peak.fds = std::max(peak.fds, f.fds);
    peak.threads = std::max(peak.threads, f.threads);
    peak.rss_kib = std::max(peak.rss_kib, f.rss_kib);
  }
  fmt::print("load: {} readers, {} messages of 60 kB sent\n", n, sending.get());
  // What the relay did about them (the relay of an older build may say
  // nothing).
  std::string log = relay.log();
  std::size_t closed = 0;
  for (std::size_t at = 0; (at = log.find("the slowest reader", at)) != std::string::npos; ++at) ++closed;
  fmt::print("readers closed as the slowest: {}; the sender among them: {}\n", closed,
             log.find(sender_key.public_key().to_hex() + " closed") != std::string::npos ? "yes" : "no");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(sender_key.public_key().to_hex()) != std::string::npos) fmt::print("relay: {}\n", line);
  auto after_send = peak_over(pid, 3s);
  peak.fds = std::max(peak.fds, after_send.fds);
  peak.threads = std::max(peak.threads, after_send.threads);
  peak.rss_kib = std::max(peak.rss_kib, after_send.rss_kib);
  print("under load", peak);
  auto closing = [](std::vector<Socket>& all) -> p2p::Task<bool> {
    for (auto& s : all) {
      boost::system::error_code ec;
      beast::get_lowest_layer(s).socket().close(ec);
    }
    co_return true;
  };
  readers.push_back(std::move(sender));
  (void)r.run(closing(readers));
  std::this_thread::sleep_for(5s);
  print("after", figures_of(pid));
  return 0;
}

}  // namespace
}  // namespace mq::bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: preauth_load ssh-banners|ssh-silent|hello-less|hello-floods|relay-only|relay-readers [N "
                 "[PER_KEY]]\n");
    return 2;
  }
  mq::bench::find_built_programs();
  // The load needs more descriptors than a shell's default gives.
  rlimit lim{65536, 65536};
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  std::string mode = argv[1];
  int rc = 2;
  const int per_key = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
  if (mode == "ssh-banners")
    rc = mq::bench::daemon_load(mode, argc > 2 ? std::atoi(argv[2]) : 2000, per_key);
  else if (mode == "ssh-silent")
    rc = mq::bench::daemon_load(mode, argc > 2 ? std::atoi(argv[2]) : 1000, per_key);
  else if (mode == "hello-less")
    rc = mq::bench::daemon_load(mode, argc > 2 ? std::atoi(argv[2]) : 3884, per_key);
  else if (mode == "hello-floods")
    rc = mq::bench::daemon_load(mode, argc > 2 ? std::atoi(argv[2]) : 256, per_key);
  else if (mode == "relay-only")
    rc = mq::bench::daemon_load(mode, argc > 2 ? std::atoi(argv[2]) : 1024, per_key);
  else if (mode == "relay-readers")
    rc = mq::bench::relay_load(argc > 2 ? std::atoi(argv[2]) : 500);
  mq::viewer::finish_endpoints();
  return rc;
}
