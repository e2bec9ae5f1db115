#include "platform/p2p/endpoint.hpp"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/p2p/relay_server.hpp"
#include "tests/p2p/endpoint_fixture.hpp"
#include "tests/p2p/relay_client.hpp"
#include "tests/p2p/test_ca.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using namespace mq::p2p::test;
using namespace std::chrono_literals;

namespace {

TEST_F(P2pTest, SecretKeyRoundTripsThroughItsSeed) {
  auto k = SecretKey::generate();
  auto again = SecretKey::from_seed(k.seed());
  ASSERT_OK(again);
  EXPECT_EQ(again->public_key(), k.public_key());
  auto parsed = EndpointId::parse(k.public_key().to_hex());
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, k.public_key());
  for (const char* bad : {"", "00", "ABCDEF0000000000000000000000000000000000000000000000000000000000",
                          "zz00000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(EndpointId::parse(bad).ok()) << bad;
}

TEST_F(P2pTest, RelayUrlsAreNormalisedOrRefused) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:3340/", "http://127.0.0.1:3340/"},
      {"HTTP://Relay.Example:80", "http://relay.example:80/"},
      {"http://relay.example/base/", "http://relay.example/base/"},
      {"HTTPS://Relay.Example:443/base", "https://relay.example:443/base"},
      {"ftp://relay.example/", nullptr},
      {"relay.example:3340", nullptr},
      {"http:///nohost", nullptr},
      {"http://user@relay.example/", nullptr},
      {"not a url", nullptr},
  };
  for (auto& c : cases) {
    auto r = parse_relay_url(c.in);
    if (c.out) {
      ASSERT_OK(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
    }
  }
}

TEST_F(P2pTest, AddressesWithPortsAreParsedStrictly) {
  auto good = parse_ip_port("127.0.0.1:65535");
  ASSERT_OK(good);
  EXPECT_EQ(good->first, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(good->second, 65535);
  auto v6 = parse_ip_port("[::1]:0");
  ASSERT_OK(v6);
  EXPECT_EQ(v6->first, asio::ip::make_address("::1"));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:99999999999", "127.0.0.1:1 2",
                          "127.0.0.1:0x10", "127.0.0.1:+5", "127.0.0.1:-1", "host.example:80", ":80"})
    EXPECT_FALSE(parse_ip_port(bad).ok()) << bad;
}

TEST_F(P2pTest, BindRefusesBadOptions) {
  auto o = options();
  o.alpns.clear();
  EXPECT_FALSE(run(Endpoint::bind(o)).ok());
  o = options(true, std::vector<std::string>{"gopher://x/"});
  auto r = run(Endpoint::bind(o));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("relay url"), std::string::npos) << r.error().to_string();
}

TEST_F(P2pTest, HandshakeChecksIdsAndAlpn) {
  auto server = bind(options());
  struct Case {
    const char* name;
    std::string alpn;
    bool wrong_id;
    bool ok;
  } cases[] = {
      {"viewer protocol", "marrowquill/0", false, true},
      {"ssh protocol", "marrowquill-ssh/0", false, true},
      {"unknown protocol", "h3", false, false},
      {"other endpoint id", "marrowquill/0", true, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = bind(options());
    auto target = direct_addr(server);
    if (tc.wrong_id) target.id = SecretKey::generate().public_key();
    auto c = run(client.connect(target, tc.alpn));
    ASSERT_EQ(c.ok(), tc.ok) << (c.ok() ? "" : c.error().to_string());
    if (tc.wrong_id) {
      EXPECT_NE(c.error().to_string().find("reached endpoint " + server.id().to_hex()), std::string::npos)
          << c.error().to_string();
    }
    if (!tc.ok) continue;
    EXPECT_EQ(c->alpn(), tc.alpn);
    EXPECT_EQ(c->remote_id(), server.id());
    EXPECT_FALSE(c->relayed());
    auto in = run(server.accept());
    ASSERT_OK(in);
    EXPECT_EQ(in->alpn(), tc.alpn);
    EXPECT_EQ(in->remote_id(), client.id());
    c->close(0, "done");
  }
  // Refused handshakes never reach the accept queue: the next accepted
  // connection is a fresh good one.
  auto client = bind(options());
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  auto in = run(server.accept());
  ASSERT_OK(in);
  EXPECT_EQ(in->remote_id(), client.id());
}

TEST_F(P2pTest, StreamsBothWaysAndCloseReason) {
  auto server = bind(options());
  auto client = bind(options());
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  auto in = run(server.accept());
  ASSERT_OK(in);

  // The dialler's stream, seen by the acceptor once data arrives.
  auto s = run(c->open_bi());
  ASSERT_OK(s);
  ASSERT_OK(run(s->send.write("ping")));
  auto peer = run(in->accept_bi());
  ASSERT_OK(peer);
  std::array<std::byte, 16> buf;
  auto n = run(peer->recv.read(buf));
  ASSERT_OK(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "ping");
  ASSERT_OK(run(peer->send.write("pong")));
  ASSERT_OK(run(peer->send.finish()));
  EXPECT_EQ(*run(s->recv.read_to_end(100)), "pong");

  // A second stream, opened by the acceptor.
  auto back = run(in->open_bi());
  ASSERT_OK(back);
  ASSERT_OK(run(back->send.write("from acceptor")));
  ASSERT_OK(run(back->send.finish()));
  auto got = run(c->accept_bi());
  ASSERT_OK(got);
  EXPECT_EQ(*run(got->recv.read_to_end(100)), "from acceptor");

  // A reader limit is an error, not a truncation.
  auto big = run(in->open_bi());
  ASSERT_OK(run(big->send.write(std::string(1000, 'x'))));
  ASSERT_OK(run(big->send.finish()));
  auto got_big = run(c->accept_bi());
  EXPECT_FALSE(run(got_big->recv.read_to_end(999)).ok());

  in->close(1, "rejected: bad ticket");
  auto info = run(c->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 1u);
  EXPECT_EQ(info.reason, "rejected: bad ticket");
  // After the close, stream operations fail with the close as their error.
  auto late = run(c->open_bi());
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().to_string().find("rejected: bad ticket"), std::string::npos)
      << late.error().to_string();
}

TEST_F(P2pTest, LargeTransferKeepsEveryByte) {
  auto server = bind(options());
  serve_echo(server);
  auto client = bind(options());
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  expect_whole_round_trip(*c, 6u << 20);
}

// Writes larger than the send buffer, many small writes, reads smaller than
// a packet and reads larger than the whole stream: each keeps every byte.
TEST_F(P2pTest, WritesAndReadsOfAnySizeKeepEveryByte) {
  struct Case {
    std::uint64_t send_buffer;
    std::size_t total, write_size, read_size;
  };
  const Case cases[] = {
      {4u << 20, (5u << 20) + 3, (5u << 20) + 3, 16384},  // one write beyond the send buffer
      {100'000, (3u << 20) + 7, (3u << 20) + 7, 60'001},  // a send buffer below a write's piece
      {4u << 20, 3u << 20, (1u << 20) - 1, 8u << 20},    // reads that could take everything
      {4u << 20, 61'000, 61, 1000},                       // small writes, reads within a packet
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "send buffer " << k.send_buffer << ", " << k.total << " bytes in writes of "
                                    << k.write_size << ", reads of " << k.read_size);
    auto server = bind(options());
    auto client_options = options();
    client_options.limits.send_buffer = k.send_buffer;
    auto client = bind(std::move(client_options));
    const std::string data = patterned(k.total);
    auto received = [](Endpoint server, std::size_t read_size) -> Task<std::string> {
      auto c = co_await server.accept();
      if (!c) co_return "accept: " + c.error().to_string();
      auto s = co_await c->accept_bi();
      if (!s) co_return "accept_bi: " + s.error().to_string();
      std::string got;
      std::vector<std::byte> buf(read_size);
      for (;;) {
        auto n = co_await s->recv.read(buf);
        if (!n) co_return "read: " + n.error().to_string();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)co_await s->send.finish();
      co_return got;
    };
    auto fut = asio::co_spawn(io_, received(server, k.read_size), asio::use_future);
    auto sent = run([](Endpoint client, EndpointAddr to, std::string_view data, std::size_t piece) -> Task<std::string> {
      auto c = co_await client.connect(to, "marrowquill/0");
      if (!c) co_return c.error().to_string();
      auto s = co_await c->open_bi();
      if (!s) co_return s.error().to_string();
      for (std::size_t at = 0; at < data.size(); at += piece)
        if (auto st = co_await s->send.write(data.substr(at, piece)); !st) co_return st.error().to_string();
      if (auto st = co_await s->send.finish(); !st) co_return st.error().to_string();
      auto end = co_await s->recv.read_to_end(16);
      co_return end ? std::string() : end.error().to_string();
    }(client, direct_addr(server), data, k.write_size), 60s);
    EXPECT_EQ(sent, "");
    auto got = run([](std::future<std::string>& f) -> Task<std::string> {
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep(10ms);
      co_return f.get();
    }(fut));
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A UDP hop on loopback between a dialler and one endpoint: it forwards
// every datagram both ways and notes, per connection id, the first byte of
// the last short-header packet the endpoint sent to it.
class UdpTap {
 public:
  explicit UdpTap(std::uint16_t target_port) : target_(asio::ip::address_v4::loopback(), target_port) {
    sock_.open(asio::ip::udp::v4());
    // A burst of handshakes is some hundred datagrams each way, more than a
    // default receive buffer holds while this one thread waits for a core:
    // the losses, retransmitted only after growing timeouts, outlasted the
    // dialler's short idle timeout. The endpoints ask for as much.
    sock_.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    sock_.set_option(asio::socket_base::send_buffer_size(8 << 20));
    sock_.bind({asio::ip::address_v4::loopback(), 0});
    thread_ = std::thread([this] { pump(); });
  }
  ~UdpTap() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return sock_.local_endpoint(); }
  // Holds every QUIC datagram this long before passing it on, as a slow path
  // does; direct-path probes pass at once, within the dialler's short wait.
  void delay(std::chrono::milliseconds d) { delay_ms_ = int(d.count()); }
  // How many connections the endpoint last sent a packet to whose first
  // byte was zero.
  int last_packets_starting_with_zero() {
    std::lock_guard lock(mu_);
    return int(std::count_if(last_first_.begin(), last_first_.end(), [](auto& kv) { return kv.second == 0; }));
  }

 private:
  static constexpr std::size_t kCid = 18;  // the endpoint's connection id length

  void pump() {
    std::array<std::uint8_t, 65536> buf;
    asio::ip::udp::endpoint dialler;
    while (!stop_) {
      pollfd pfd{sock_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n == 0) continue;
      bool probe = n >= 4 && buf[0] == 0 && buf[1] == 'm' && buf[2] == 'q' && buf[3] == 'p';
      if (int d = delay_ms_; d && !probe) std::this_thread::sleep_for(std::chrono::milliseconds(d));
      if (from == target_) {
        if (!(buf[0] & 0x80) && n > 1 + kCid) {
          std::lock_guard lock(mu_);  // noted before it can reach the dialler
          last_first_[std::string(reinterpret_cast<char*>(buf.data() + 1), kCid)] = buf[0];
        }
        sock_.send_to(asio::buffer(buf.data(), n), dialler, 0, ec);
      } else {
        dialler = from;
        sock_.send_to(asio::buffer(buf.data(), n), target_, 0, ec);
      }
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket sock_{io_};
  asio::ip::udp::endpoint target_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> delay_ms_ = 0;
  std::mutex mu_;
  std::map<std::string, std::uint8_t> last_first_;
  std::thread thread_;
};

// Peers grease the fixed bit, so now and then a short-header packet starts
// with a zero byte like a direct-path probe does (about one close in a
// hundred here); such a packet must still reach its connection. Only a
// CONNECTION_CLOSE is never sent again, so the test closes connections until
// a close began with zero, and every close must reach the dialler with its
// code and reason.
TEST_F(P2pTest, QuicPacketsThatStartLikeAProbeStillArrive) {
  // Big batches: a round costs about one handshake and one close period.
  constexpr int kBatch = 64;
  // The idle timeout also ends a handshake that hears nothing for that
  // long, which a batch of them on a loaded machine can: both are far
  // longer than that, and a lost close still shows as an idle timeout
  // before the wait for it gives up.
  constexpr auto kIdle = 30s, kHandshake = 60s, kCloseWait = 60s;
  auto so = options();
  so.limits.accept_backlog = kBatch;
  so.idle_timeout = kIdle;
  so.dial_timeout = kHandshake;
  auto server = bind(so);
  UdpTap tap(server.port());
  auto co = options();
  co.idle_timeout = kIdle;
  co.dial_timeout = kHandshake;
  auto client = bind(co);
  EndpointAddr via_tap{server.id(), {}, {tap.address()}};
  // Every dial's connection, or its error.
  auto dial_all = [](Endpoint ep, EndpointAddr to) -> Task<std::vector<mq::Result<Connection>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<mq::Result<Connection>>> got(kBatch);
    int done = 0;
    asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
    for (auto& slot : got) {
      asio::co_spawn(ex, [](Endpoint ep, EndpointAddr to, std::optional<mq::Result<Connection>>& slot, int& done,
                            asio::steady_timer& w) -> Task<void> {
        slot = co_await ep.connect(to, "marrowquill/0");
        ++done;
        w.cancel();
      }(ep, to, slot, done, wake), asio::detached);
    }
    while (done < kBatch) {
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::vector<mq::Result<Connection>> out;
    for (auto& slot : got) out.push_back(std::move(*slot));
    co_return out;
  };
  for (int round = 0; round < 20 && tap.last_packets_starting_with_zero() == 0; ++round) {
    // A batch of handshakes on a loaded machine (sanitizers, a parallel
    // ctest) can take far longer than the usual guard.
    std::vector<Connection> dialled;
    std::string failures;
    for (auto& c : run(dial_all(client, via_tap), 90s)) {
      if (c)
        dialled.push_back(*c);
      else
        failures += "\n  " + c.error().to_string();
    }
    ASSERT_EQ(dialled.size(), std::size_t(kBatch)) << "round " << round << ", failed dials:" << failures;
    std::vector<Connection> accepted;
    for (int i = 0; i < kBatch; ++i) {
      auto in = run(server.accept());
      ASSERT_OK(in);
      accepted.push_back(*in);
    }
    // Dials and accepts pair up in no known order: each reason must arrive
    // at exactly one dialler.
    std::set<std::string> sent, received;
    for (int i = 0; i < kBatch; ++i) {
      sent.insert("closing " + std::to_string(i));
      accepted[i].close(7, "closing " + std::to_string(i));
    }
    for (auto& c : dialled) {
      auto info = run(c.closed(), kCloseWait);
      ASSERT_EQ(info.kind, CloseInfo::Kind::Application) << "round " << round << ": " << info.to_string();
      EXPECT_EQ(info.code, 7u);
      received.insert(info.reason);
    }
    EXPECT_EQ(received, sent);
  }
  EXPECT_GE(tap.last_packets_starting_with_zero(), 1) << "no close began with a zero byte";
}

// A connection keeps its state for three probe timeouts after a close, to
// meet late packets. On a slow path that is many seconds; the application
// learns of the peer's close when it arrives, not when that period ends.
TEST_F(P2pTest, APeersCloseIsReportedWhenItArrives) {
  auto server = bind(options());
  UdpTap tap(server.port());
  auto client = bind(options());
  // Some 400 ms round trips in the handshake make a close period of seconds.
  tap.delay(200ms);
  auto c = run(client.connect(EndpointAddr{server.id(), {}, {tap.address()}}, "marrowquill/0"));
  ASSERT_OK(c);
  auto in = run(server.accept());
  ASSERT_OK(in);
  in->close(7, "bye");
  auto info = run(c->closed(), 2s);
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application) << info.to_string();
  EXPECT_EQ(info.reason, "bye");
}

TEST_F(P2pTest, IdleTimeoutClosesAndKeepAliveKeepsOpen) {
  auto so = options();
  so.idle_timeout = 800ms;
  so.keep_alive = 60s;
  auto server = bind(so);
  {
    auto co = options();
    co.idle_timeout = 800ms;
    co.keep_alive = 60s;
    auto client = bind(co);
    auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
    ASSERT_OK(c);
    auto in = run(server.accept());
    ASSERT_OK(in);
    auto info = run(c->closed(), 5s);
    EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout) << info.to_string();
    EXPECT_EQ(run(in->closed(), 5s).kind, CloseInfo::Kind::IdleTimeout);
  }
  auto co = options();
  co.idle_timeout = 800ms;
  co.keep_alive = 200ms;
  auto client = bind(co);
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  run(sleep(2000ms));
  auto s = run(c->open_bi());
  ASSERT_OK(s);
}

TEST_F(P2pTest, StreamLimitHoldsBackTheOpener) {
  auto so = options();
  so.limits.max_streams = 2;
  auto server = bind(so);
  auto client = bind(options());
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  auto in = run(server.accept());
  std::vector<BiStream> open;
  for (int i = 0; i < 2; ++i) {
    auto s = run(c->open_bi());
    ASSERT_OK(s);
    open.push_back(*s);
  }
  // The third waits for the acceptor to finish one of the first two.
  auto third = asio::co_spawn(io_, [](Connection c) -> Task<bool> { co_return (co_await c.open_bi()).ok(); }(*c),
                              asio::use_future);
  io_.restart();
  auto work = asio::make_work_guard(io_);
  io_.run_for(300ms);
  EXPECT_NE(third.wait_for(0s), std::future_status::ready);
  ASSERT_OK(run(open[0].send.write("x")));
  ASSERT_OK(run(open[0].send.finish()));
  auto peer = run(in->accept_bi());
  ASSERT_OK(peer);
  EXPECT_EQ(*run(peer->recv.read_to_end(10)), "x");
  ASSERT_OK(run(peer->send.finish()));
  EXPECT_EQ(*run(open[0].recv.read_to_end(10)), "");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (third.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(50ms);
  ASSERT_EQ(third.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

// A dialler's connection to an acceptor whose connections start narrow,
// and the acceptor's side of it.
class NarrowTest : public P2pTest {
 protected:
  void connect(std::uint64_t window) {
    auto so = options();
    so.limits.narrow_alpns = {"marrowquill/0"};
    so.limits.narrow_window = window;
    auto server = bind(so);
    auto client = bind(options());
    auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
    ASSERT_OK(c);
    auto in = run(server.accept());
    ASSERT_OK(in);
    dialler_ = *c;
    acceptor_ = *in;
  }
  // The dialler's next stream, opened while the test goes on.
  std::future<bool> open_later() {
    return asio::co_spawn(io_, [](Connection c) -> Task<bool> { co_return (co_await c.open_bi()).ok(); }(*dialler_),
                          asio::use_future);
  }
  // Runs the test's coroutines until `done` holds or `limit` has passed.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    io_.restart();
    auto work = asio::make_work_guard(io_);
    for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;)
      io_.run_one_for(10ms);
    return done();
  }
  static bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // The handles keep their endpoints' threads.
  void TearDown() override {
    dialler_.reset();
    acceptor_.reset();
    P2pTest::TearDown();
  }

  std::optional<Connection> dialler_, acceptor_;
};

// A narrow connection's peer gets one stream and the narrow window in all,
// however fast the acceptor reads; once widened, the rest of what it sent
// arrives and more streams open.
TEST_F(NarrowTest, OneStreamAndTheWindowUntilWidened) {
  constexpr std::size_t kWindow = 4096, kSent = 64 << 10;
  connect(kWindow);
  auto first = run(dialler_->open_bi());
  ASSERT_OK(first);
  const std::string sent = patterned(kSent);
  ASSERT_OK(run(first->send.write(sent)));  // queued, not yet taken
  auto second = open_later();
  auto peer = run(acceptor_->accept_bi());
  ASSERT_OK(peer);
  std::string got;
  auto read_some = [](RecvStream r, std::string& into) -> Task<bool> {
    std::array<std::byte, 65536> buf;
    auto n = co_await r.read(buf);
    if (!n || *n == 0) co_return false;
    into.append(reinterpret_cast<const char*>(buf.data()), *n);
    co_return true;
  };
  while (got.size() < kWindow) ASSERT_TRUE(run(read_some(peer->recv, got)));
  // Nothing more comes, however long the acceptor waits for it.
  auto more = asio::co_spawn(io_, read_some(peer->recv, got), asio::use_future);
  EXPECT_FALSE(run_until([&] { return ready(more) || ready(second); }, 300ms));
  EXPECT_EQ(got.size(), kWindow);

  acceptor_->widen();
  run_until([&] {
    if (ready(more) && got.size() < kSent && more.get())
      more = asio::co_spawn(io_, read_some(peer->recv, got), asio::use_future);
    return got.size() >= kSent && ready(second);
  }, 10s);
  EXPECT_TRUE(got == sent) << got.size() << " of " << kSent << " bytes";
  ASSERT_TRUE(ready(second));
  EXPECT_TRUE(second.get());
  dialler_->close(0, "done");
  (void)run(acceptor_->closed());
  run_until([&] { return !more.valid() || ready(more); }, 1s);
}

// Nor does a narrow connection's peer get another stream for one that
// ended: streams opened and closed by the thousand would pile up unread.
TEST_F(NarrowTest, AnEndedStreamMakesNoRoomForAnotherUntilWidened) {
  connect(32 << 10);
  auto first = run(dialler_->open_bi());
  ASSERT_OK(first);
  ASSERT_OK(run(first->send.write("x")));
  ASSERT_OK(run(first->send.finish()));
  auto peer = run(acceptor_->accept_bi());
  ASSERT_OK(peer);
  EXPECT_EQ(*run(peer->recv.read_to_end(10)), "x");
  ASSERT_OK(run(peer->send.finish()));
  EXPECT_EQ(*run(first->recv.read_to_end(10)), "");

  auto second = open_later();
  EXPECT_FALSE(run_until([&] { return ready(second); }, 300ms));
  acceptor_->widen();
  ASSERT_TRUE(run_until([&] { return ready(second); }, 5s));
  EXPECT_TRUE(second.get());
}

TEST_F(P2pTest, FullAcceptBacklogRefusesFurtherPeers) {
  auto so = options();
  so.limits.accept_backlog = 1;
  auto server = bind(so);
  auto first = bind(options());
  auto c1 = run(first.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c1);
  // Nobody accepts: the second peer is told so rather than left to time out.
  auto second = bind(options());
  auto c2 = run(second.connect(direct_addr(server), "marrowquill/0"));
  if (c2.ok()) {
    auto info = run(c2->closed(), 5s);
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_EQ(info.reason, "endpoint busy");
  }
  auto in = run(server.accept());
  ASSERT_OK(in);
  EXPECT_EQ(in->remote_id(), first.id());
}

TEST_F(P2pTest, ManyConcurrentConnections) {
  auto server = bind(options());
  serve_echo(server);
  constexpr int kClients = 24;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(bind(options()));
  auto target = direct_addr(server);
  auto all = [](std::vector<Endpoint> clients, EndpointAddr target) -> Task<int> {
    int good = 0, done = 0;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      asio::co_spawn(ex, [](Endpoint ep, EndpointAddr t, int i, int& good, int& done, asio::steady_timer& w) -> Task<void> {
        auto c = co_await ep.connect(t, "marrowquill/0");
        if (c) {
          auto text = "client " + std::to_string(i);
          auto back = co_await round_trip(*c, text);
          if (back && *back == text) ++good;
          c->close(0, "bye");
        }
        ++done;
        w.cancel();
      }(clients[i], target, int(i), good, done, wake), asio::detached);
    }
    while (done < int(clients.size())) {
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return good;
  };
  EXPECT_EQ(run(all(clients, target)), kClients);
}

TEST_F(P2pTest, EndpointCloseTellsPeers) {
  auto server = bind(options());
  auto co = options();
  co.dial_timeout = 1s;
  auto client = bind(co);
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  ASSERT_OK(run(server.accept()));
  run(server.close(std::nullopt));
  auto info = run(c->closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_EQ(info.code, 0u);
  EXPECT_EQ(info.reason, "endpoint closing");
  EXPECT_FALSE(run(server.accept()).ok());
  EXPECT_FALSE(run(server.address_changed(server.address().first)).ok());
  auto again = run(client.connect(direct_addr(server), "marrowquill/0"));
  EXPECT_FALSE(again.ok());
}


// Datagrams too short to be a probe or a QUIC packet, whatever their first
// bytes say; once one empty datagram was enough to stop an endpoint.
std::vector<std::string> short_datagrams() {
  return {std::string(), std::string(1, '\0'), std::string("\0mqp", 4), std::string("\0mqpo\1\2\3\4\5\6\7", 12),
          "\xc0" + std::string(19, '\0'), "\x40" + std::string(19, '\x11')};
}

// A direct-path probe (ping) for `id` and the answer it must get.
std::string probe_ping(const EndpointId& id) { return std::string("\0mqpi", 5) + test::bytes_of(id) + "12345678"; }
std::string probe_pong() { return std::string("\0mqpo", 5) + "12345678"; }

TEST_F(P2pTest, ShortDatagramsAreDropped) {
  auto server = bind(options());
  serve_echo(server);
  asio::ip::udp::socket raw(io_, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), server.port());
  for (auto& d : short_datagrams()) raw.send_to(asio::buffer(d), to);
  // Datagrams from one socket arrive in order: an answered probe shows the
  // endpoint went through all of the above and lives on.
  raw.send_to(asio::buffer(probe_ping(server.id())), to);
  pollfd pfd{raw.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  std::array<char, 64> buf;
  auto n = raw.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), n), probe_pong());
  auto client = bind(options());
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_EQ(*run(round_trip(*c, "still here")), "still here");
}

TEST_F(P2pTest, RelayOnlyDialById) {
  RelayThread relay;
  auto server = bind(options(false, std::vector<std::string>{relay.url()}));
  serve_echo(server);
  auto online = run(server.wait_online());
  ASSERT_OK(online);
  EXPECT_EQ(online->relay_urls, std::vector<std::string>{relay.url()});
  EXPECT_TRUE(online->direct_addresses.empty());

  auto client = bind(options(false, std::vector<std::string>{relay.url()}));
  ASSERT_OK(run(client.wait_online()));
  auto c = run(client.connect(server.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_TRUE(c->relayed());
  EXPECT_EQ(c->remote_id(), server.id());
  std::string data(300000, 'r');
  auto back = run(round_trip(*c, data));
  ASSERT_OK(back);
  EXPECT_TRUE(*back == data);

  // An id the relay does not know fails at once rather than at the timeout.
  auto start = std::chrono::steady_clock::now();
  auto none = run(client.connect(SecretKey::generate().public_key(), "marrowquill/0"));
  ASSERT_FALSE(none.ok());
  // Said as what it is: the peer is away, not this machine.
  EXPECT_NE(none.error().to_string().find("the peer could not be reached through the relay: it is not connected to "
                                          "relay "),
            std::string::npos)
      << none.error().to_string();
  EXPECT_EQ(none.error().to_string().find("transport error"), std::string::npos) << none.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Through a relay, packets are many times larger than on a network; a
// transfer that fills the windows many times over keeps every byte in order.
TEST_F(P2pTest, LargeTransferThroughARelayKeepsEveryByte) {
  RelayThread relay;
  auto server = bind(options(false, std::vector<std::string>{relay.url()}));
  serve_echo(server);
  ASSERT_OK(run(server.wait_online()));
  auto client = bind(options(false, std::vector<std::string>{relay.url()}));
  ASSERT_OK(run(client.wait_online()));
  auto c = run(client.connect(server.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_TRUE(c->relayed());
  expect_whole_round_trip(*c, 6u << 20);
}

// On a path that is not loopback, packets are path-sized and leave the
// socket in batches of equal-sized packets. The test gives itself such an
// address in a network namespace of its own (gone with the process).
TEST_F(P2pTest, BatchedPacketsOnANetworkPathKeepEveryByte) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of our own (needs root)";
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo"), 0);
  auto at = asio::ip::make_address("10.77.0.1");
  auto server_options = options();
  server_options.bind_address = {at, 0};
  auto server = bind(std::move(server_options));
  serve_echo(server);
  auto client_options = options();
  client_options.bind_address = {at, 0};
  auto client = bind(std::move(client_options));
  auto c = run(client.connect(direct_addr(server), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_FALSE(c->relayed());
  expect_whole_round_trip(*c, 6u << 20);
}

// Anyone who knows an endpoint's id can send it datagrams through a relay.
TEST_F(P2pTest, ShortDatagramsThroughARelayAreDropped) {
  RelayThread relay;
  auto server = bind(options(true, std::vector<std::string>{relay.url()}));
  serve_echo(server);
  ASSERT_OK(run(server.wait_online()));
  run([](asio::ip::tcp::endpoint at, EndpointId target) -> Task<void> {
    auto s = co_await test::open(at);
    bool in = co_await test::login(s, SecretKey::generate(), test::Answer::kHonest);
    EXPECT_TRUE(in);
    auto to = std::string(1, char(relay_wire::kSend)) + test::bytes_of(target);
    for (auto& d : short_datagrams()) co_await test::send(s, to + d);
    // The relay keeps the order of one sender's messages: the answer to a
    // probe comes after the endpoint went through all of the above.
    co_await test::send(s, to + probe_ping(target));
    auto back = co_await test::next(s);
    EXPECT_EQ(back, std::string(1, char(relay_wire::kRecv)) + test::bytes_of(target) + probe_pong());
  }({asio::ip::address_v4::loopback(), relay.port()}, server.id()), 30s);
  auto client = bind(options(false, std::vector<std::string>{relay.url()}));
  auto c = run(client.connect(server.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_EQ(*run(round_trip(*c, "still here")), "still here");
}

// Every peer that reaches an endpoint through a relay takes a route in its
// table; routes without a connection go when idle, or make room for new
// peers when the table is full, so a crowd of throwaway keys cannot grow
// it without bound. A route that a connection uses stays.
TEST_F(P2pTest, RelayedPeerTableIsBounded) {
  RelayThread relay;
  auto so = options(true, std::vector<std::string>{relay.url()});
  so.limits.relay_peers = 3;
  so.limits.relay_peer_idle = 400ms;
  auto server = bind(so);
  serve_echo(server);
  ASSERT_OK(run(server.wait_online()));
  auto co = options(false, std::vector<std::string>{relay.url()});
  co.keep_alive = 100ms;
  auto client = bind(co);
  auto c = run(client.connect(server.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_EQ(run(server.relayed_peers()), 1u);
  // Five more peers, one after another, each answered; the table holds at
  // most three routes beside the connection's.
  auto crowd = [](asio::ip::tcp::endpoint at, EndpointId target, Endpoint server) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto s = co_await test::open(at);
      bool in = co_await test::login(s, SecretKey::generate(), test::Answer::kHonest);
      EXPECT_TRUE(in);
      co_await test::send(s, std::string(1, char(relay_wire::kSend)) + test::bytes_of(target) + probe_ping(target));
      auto back = co_await test::next(s);
      EXPECT_EQ(back, std::string(1, char(relay_wire::kRecv)) + test::bytes_of(target) + probe_pong()) << i;
      EXPECT_LE(co_await server.relayed_peers(), 4u);
    }
  };
  run(crowd({asio::ip::address_v4::loopback(), relay.port()}, server.id(), server), 60s);
  EXPECT_EQ(*run(round_trip(*c, "kept")), "kept");
  // Idle routes expire; the connection's stays.
  auto only_connection = [](Endpoint server) -> Task<bool> {
    for (int i = 0; i < 300; ++i) {
      if (co_await server.relayed_peers() == 1) co_return true;
      co_await sleep(100ms);
    }
    co_return false;
  };
  EXPECT_TRUE(run(only_connection(server), 40s));
  EXPECT_EQ(*run(round_trip(*c, "still kept")), "still kept");
}

// Peers that hold connections open through the relay, as many as the table
// keeps routes for, leave a new peer's dial its route all the same.
TEST_F(P2pTest, ConnectionsHoldingEveryRelayRouteLeaveRoomForANewDial) {
  constexpr int kHolders = 4;
  RelayThread relay;
  auto so = options(false, std::vector<std::string>{relay.url()});
  so.limits.relay_peers = kHolders;
  auto server = bind(so);
  ASSERT_OK(run(server.wait_online()));
  auto relay_only = [&] { return bind(options(false, std::vector<std::string>{relay.url()})); };
  std::vector<Connection> held;
  for (int i = 0; i < kHolders; ++i) {
    auto c = run(relay_only().connect(server.id(), "marrowquill/0"));
    ASSERT_OK(c) << i;
    auto in = run(server.accept());
    ASSERT_OK(in);
    held.push_back(*c);
    held.push_back(*in);
  }
  EXPECT_EQ(run(server.relayed_peers()), std::size_t(kHolders));
  auto c = run(relay_only().connect(server.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_OK(run(server.accept()));
}

// An https relay is trusted only with a certificate for its host from a
// trusted CA; anything else is refused with the certificate's fault.
TEST_F(P2pTest, HttpsRelayChecksItsCertificate) {
  mq::testing::TempDir dir("p2p-tls");
  test::TestCa ca, other_ca("another test ca");
  ca.write_cert(dir.file("ca.pem"));
  other_ca.write_cert(dir.file("other-ca.pem"));
  ca.issue("IP:127.0.0.1", dir.file("relay.pem"), dir.file("relay.key"));
  RelayThread relay(0, RelayTls{dir.file("relay.pem"), dir.file("relay.key")});
  auto tls_options = [&](bool direct, const std::string& url, std::optional<std::string> ca_file) {
    auto o = options(direct, std::vector<std::string>{url});
    o.relay_ca_file = std::move(ca_file);
    return o;
  };
  auto server = bind(tls_options(false, relay.url(), dir.file("ca.pem")));
  serve_echo(server);
  auto online = run(server.wait_online(), 30s);
  ASSERT_OK(online);
  EXPECT_EQ(online->relay_urls, std::vector<std::string>{relay.url()});
  auto client = bind(tls_options(false, relay.url(), dir.file("ca.pem")));
  auto c = run(client.connect(server.id(), "marrowquill/0"), 30s);
  ASSERT_OK(c);
  EXPECT_TRUE(c->relayed());
  std::string data(200000, 't');
  EXPECT_TRUE(*run(round_trip(*c, data)) == data);

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca_file;
    std::string error;
  } refusals[] = {
      {"a CA we do not trust", relay.url(), dir.file("other-ca.pem"), "unable to get local issuer certificate"},
      {"the system trust store", relay.url(), std::nullopt, "unable to get local issuer certificate"},
      {"another host name", relay.url("localhost"), dir.file("ca.pem"), "hostname mismatch"},
      {"a CA file that is missing", relay.url(), dir.file("missing.pem"), "relay ca file"},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto o = tls_options(false, r.url, r.ca_file);
    o.dial_timeout = 2s;
    auto refused = bind(o);
    auto none = run(refused.connect(EndpointAddr{server.id(), {r.url}, {}}, "marrowquill/0"), 30s);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().to_string().find(r.error), std::string::npos) << none.error().to_string();
    EXPECT_TRUE(refused.address().second.relay_urls.empty());
  }
}

TEST_F(P2pTest, FullAddressPrefersTheDirectPath) {
  RelayThread relay;
  auto server = bind(options(true, std::vector<std::string>{relay.url()}));
  serve_echo(server);
  auto addr = run(server.wait_online());
  ASSERT_OK(addr);
  auto client = bind(options(true, std::vector<std::string>{relay.url()}));
  auto c = run(client.connect(*addr, "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_FALSE(c->relayed());
  // Without direct paths on the dialling side the same address goes through
  // the relay.
  auto relayed_client = bind(options(false, std::vector<std::string>{relay.url()}));
  auto r = run(relayed_client.connect(*addr, "marrowquill/0"));
  ASSERT_OK(r);
  EXPECT_TRUE(r->relayed());
  EXPECT_EQ(*run(round_trip(*r, "via relay")), "via relay");
}

TEST_F(P2pTest, AddressWatchFollowsRelayRestart) {
  RelayThread relay;
  auto port = relay.port();
  auto ep = bind(options(false, std::vector<std::string>{relay.url()}));
  auto online = run(ep.wait_online());
  ASSERT_OK(online);
  auto [v1, a1] = ep.address();
  ASSERT_EQ(a1.relay_urls.size(), 1u);

  relay.stop();
  auto lost = run(ep.address_changed(v1));
  ASSERT_OK(lost);
  EXPECT_TRUE(lost->second.relay_urls.empty());

  relay.start(port);
  auto back = run(ep.wait_online());
  ASSERT_OK(back);
  EXPECT_EQ(back->relay_urls, a1.relay_urls);

  // And the endpoint is reachable through the restarted relay.
  serve_echo(ep);
  auto client = bind(options(false, std::vector<std::string>{relay.url()}));
  auto c = run(client.connect(ep.id(), "marrowquill/0"));
  ASSERT_OK(c);
  EXPECT_EQ(*run(round_trip(*c, "after restart")), "after restart");
}

}  // namespace
