// p2p-nat-peer: one side of the NAT tests, run inside a network namespace.
//   p2p-nat-peer listen --relay-url U    prints "id ID", echoes every stream
//   p2p-nat-peer dial --relay-url U ID
//     dials, prints "connected", keeps one stream open and obeys
//     commands on standard input, one answer line each:
//       pump on|off        a steady flow of numbered bytes (kept across moves)
//       send N             N more numbered bytes at once
//       echoed             waits until everything sent came back in order
//       wait relay|direct  waits up to 30 s until the path is P or has been P
//                          since the previous wait answered; "path P MS" with
//                          the milliseconds from the dial's completion to the
//                          path's first arrival there, or "timeout"
//       hold relay MS      "held" when the path stayed on the relay that long
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAlpn = "marrowquill-nat-test/0";

std::uint8_t pattern(std::uint64_t i) { return std::uint8_t((i * 131) ^ (i >> 11)); }

void say(const std::string& line) { std::cout << line << std::endl; }

Task<void> echo_stream(BiStream s) {
  std::array<std::byte, 65536> buf;
  for (;;) {
    auto n = co_await s.recv.read(buf);
    if (!n || *n == 0) break;
    if (!co_await s.send.write(std::span(buf.data(), *n))) co_return;
  }
  (void)co_await s.send.finish();
}

Task<void> echo_connection(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
  }
}

Task<int> run_listen(BindOptions opts) {
  auto ep = co_await Endpoint::bind(std::move(opts));
  if (!ep) {
    std::cerr << ep.error().report() << "\n";
    co_return 1;
  }
  (void)co_await ep->wait_online();
  say("id " + ep->id().to_hex());
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) break;
    asio::co_spawn(co_await asio::this_coro::executor, echo_connection(std::move(*c)), asio::detached);
  }
  co_return 0;
}

// What the dialler's stream has sent and what came back intact.
struct Flow {
  std::uint64_t sent = 0, echoed = 0;
  bool pumping = false, broken = false;
  std::string error;
};

Task<void> verify_echo(RecvStream r, std::shared_ptr<Flow> f) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n || *n == 0) {
      f->broken = true;
      f->error = n ? "stream ended" : n.error().to_string();
      co_return;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      if (std::uint8_t(buf[i]) != pattern(f->echoed + i)) {
        f->broken = true;
        f->error = "byte " + std::to_string(f->echoed + i) + " differs";
        co_return;
      }
    }
    f->echoed += *n;
  }
}

// When the path first arrived on the relay and on the direct path since the
// previous wait answered. A question may come late (the test reconfigures the
// NATs meanwhile, which a loaded machine takes seconds for), after the path
// went to the relay and back already: it is answered from what happened.
struct PathLog {
  std::optional<Clock::time_point> relay_at, direct_at;
};

Task<void> watch_path(Connection c, std::shared_ptr<PathLog> log) {
  bool now = c.relayed();
  for (;;) {
    bool next = co_await c.relayed_changed(now);
    if (next == now) co_return;  // the connection has ended
    now = next;
    auto& at = now ? log->relay_at : log->direct_at;
    if (!at) at = Clock::now();
  }
}

Task<void> pump(SendStream s, std::shared_ptr<Flow> f) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::vector<std::byte> chunk(16384);
  while (f->pumping && !f->broken) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::byte(pattern(f->sent + i));
    if (auto st = co_await s.write(chunk); !st) {
      f->broken = true;
      f->error = st.error().to_string();
      co_return;
    }
    f->sent += chunk.size();
    pace.expires_after(std::chrono::milliseconds(10));
    co_await pace.async_wait(asio::use_awaitable);
  }
}

// Only by id and the shared relay: the direct paths are for hole punching
// to find.
Task<int> run_dial(BindOptions opts, std::string target) {
  auto id = EndpointId::parse(target);
  if (!id) {
    std::cerr << id.error().report() << "\n";
    co_return 2;
  }
  EndpointAddr addr{*id, *opts.relay_urls, {}};
  auto ep = co_await Endpoint::bind(std::move(opts));
  if (!ep) {
    std::cerr << ep.error().report() << "\n";
    co_return 1;
  }
  (void)co_await ep->wait_online();
  auto c = co_await ep->connect(addr, kAlpn);
  if (!c) {
    std::cerr << c.error().report() << "\n";
    co_return 1;
  }
  auto since = Clock::now();
  // Dialled by id, it starts on the relay; it may have moved already.
  say("connected");
  auto s = co_await c->open_bi();
  if (!s) {
    std::cerr << s.error().report() << "\n";
    co_return 1;
  }
  auto ex = co_await asio::this_coro::executor;
  auto path = std::make_shared<PathLog>();
  asio::co_spawn(ex, watch_path(*c, path), asio::detached);
  auto flow = std::make_shared<Flow>();
  asio::co_spawn(ex, verify_echo(s->recv, flow), asio::detached);
  asio::posix::stream_descriptor in(ex, ::dup(0));
  asio::streambuf lines;
  asio::steady_timer timer(ex);
  for (;;) {
    boost::system::error_code ec;
    co_await asio::async_read_until(in, lines, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::istream text(&lines);
    std::string line;
    std::getline(text, line);
    std::istringstream words(line);
    std::string cmd, arg;
    long ms = 0;
    words >> cmd >> arg >> ms;
    if (cmd == "pump") {
      bool on = arg == "on";
      if (on && !flow->pumping) {
        flow->pumping = true;
        asio::co_spawn(ex, pump(s->send, flow), asio::detached);
      }
      if (!on) flow->pumping = false;
      say("pump " + arg);
    } else if (cmd == "send") {
      std::vector<std::byte> chunk(std::stoul(arg));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::byte(pattern(flow->sent + i));
      auto st = co_await s->send.write(chunk);
      if (st) flow->sent += chunk.size();
      say(st ? "sent " + arg : "broken " + st.error().to_string());
    } else if (cmd == "echoed") {
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!flow->broken && flow->echoed < flow->sent && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      say(flow->broken ? "broken " + flow->error
                       : flow->echoed == flow->sent ? "echoed " + std::to_string(flow->sent) : "timeout");
    } else if (cmd == "wait") {
      bool want_relay = arg == "relay";
      auto& reached = want_relay ? path->relay_at : path->direct_at;
      auto deadline = Clock::now() + std::chrono::seconds(30);
      while (!reached && c->relayed() != want_relay && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
      bool there = reached || c->relayed() == want_relay;
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reached.value_or(Clock::now()) - since);
      *path = {};
      say(there ? "path " + arg + " " + std::to_string(took.count()) : "timeout");
    } else if (cmd == "hold") {
      timer.expires_after(std::chrono::milliseconds(ms));
      auto r = co_await (c->relayed_changed(true) || timer.async_wait(asio::use_awaitable));
      say(r.index() == 1 && c->relayed() ? "held" : "moved");
    } else {
      say("unknown " + cmd);
    }
  }
  flow->pumping = false;
  c->close(0, "done");
  co_await ep->close(std::chrono::milliseconds(0));
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One peer of the NAT tests", "p2p-nat-peer"};
  app.require_subcommand(1);
  std::string relay_url, target;
  auto* listen = app.add_subcommand("listen", "Print the address and echo streams");
  auto* dial = app.add_subcommand("dial", "Dial ID through the relay and obey commands on standard input");
  for (auto* sub : {listen, dial}) sub->add_option("--relay-url", relay_url)->required();
  dial->add_option("id", target)->required();
  CLI11_PARSE(app, argc, argv);
  mq::log::init();
  BindOptions opts;
  opts.secret = SecretKey::generate();
  opts.alpns = {kAlpn};
  opts.relay_urls = std::vector<std::string>{relay_url};
  asio::io_context io;
  int rc = 1;
  asio::co_spawn(io, listen->parsed() ? run_listen(std::move(opts)) : run_dial(std::move(opts), target),
                 [&](std::exception_ptr, int r) {
                   rc = r;
                   io.stop();
                 });
  io.run();
  wait_for_endpoint_threads(std::chrono::seconds(5));
  return rc;
}
