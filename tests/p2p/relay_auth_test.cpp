// The relay server speaks to raw WebSocket clients here: only an endpoint
// that signs the relay's fresh challenge with its own key is registered, so a
// client that merely claims an id can neither receive that endpoint's traffic
// nor push the endpoint off the relay.
#include "platform/p2p/relay_server.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "tests/p2p/relay_client.hpp"
#include "tests/support/ok.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using namespace mq::p2p::test;
using namespace std::chrono_literals;

namespace {

class RelayAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = RelayServer::start(io_, {asio::ip::address_v4::loopback(), 0});
    ASSERT_OK(server);
    server_ = *server;
  }
  void TearDown() override {
    if (server_) server_->stop();
    io_.run_for(100ms);
  }
  void run(Task<void> scenario) {
    auto done = asio::co_spawn(io_, std::move(scenario), asio::use_future);
    // A hang guard: the queue scenario moves 36 MB through the relay, which
    // takes the instrumented build 10 s alone and twice that under load.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(50ms);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "scenario timed out";
    done.get();
  }

  asio::io_context io_;
  std::shared_ptr<RelayServer> server_;
};

TEST_F(RelayAuth, OnlyASignedFreshChallengeRegistersAnEndpoint) {
  run([](asio::ip::tcp::endpoint relay) -> Task<void> {
    SecretKey a = SecretKey::generate();
    SecretKey b = SecretKey::generate();
    Socket first = co_await open(relay);
    std::string used;
    bool welcomed = co_await login(first, a, Answer::kHonest, nullptr, nullptr, &used);
    EXPECT_TRUE(welcomed);

    struct Case {
      const char* name;
      Answer how;
    } refusals[] = {
        {"signed by another key", Answer::kOtherId},
        {"a signature of an earlier challenge", Answer::kOldChallenge},
        {"a signature cut short", Answer::kShort},
    };
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.name);
      Socket s = co_await open(relay);
      // The impostor holds b's key and claims a's id, or replays a's answer.
      const SecretKey& signer = c.how == Answer::kOldChallenge ? a : b;
      bool refused_welcomed = co_await login(s, signer, c.how, &a, &used);
      EXPECT_FALSE(refused_welcomed);
      // Refused: the relay says nothing more and closes.
      auto after = co_await next(s);
      EXPECT_FALSE(after.has_value());
    }
    co_return;
  }(server_->local_endpoint()));
}

// The identity point signs anything with R = identity and S = 0: whoever
// claims it would get the traffic of an id nobody holds the key of.
TEST_F(RelayAuth, AKeyOfSmallOrderIsRefusedWithAnyTrivialSignature) {
  run([](asio::ip::tcp::endpoint relay) -> Task<void> {
    EndpointId identity;
    identity.bytes[0] = 1;
    Socket s = co_await open(relay);
    auto challenge = co_await next(s);
    EXPECT_TRUE(challenge.has_value());
    std::string trivial(64, '\0');
    trivial[0] = 1;  // R: the identity point; S: 0
    co_await send(s, std::string(1, char(relay_wire::kAuth)) + bytes_of(identity) + trivial);
    auto answer = co_await next(s);
    EXPECT_FALSE(answer.has_value()) << "the relay welcomed the identity point";
  }(server_->local_endpoint()));
}

TEST(EndpointIds, EveryEncodingOfASmallOrderPointIsKnownAsOne) {
  const char* small[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : small) {
    auto id = EndpointId::parse(hex);
    ASSERT_OK(id) << hex;
    EXPECT_TRUE(id->small_order()) << hex;
    id->bytes[31] ^= 0x80;  // the same point with the other sign of x
    EXPECT_TRUE(id->small_order()) << hex << " with the sign bit flipped";
    id->bytes[31] ^= 0x80;
    id->bytes[7] ^= 0x04;  // a neighbour is an ordinary point, or none
    EXPECT_FALSE(id->small_order()) << hex << " with a bit flipped";
  }
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(SecretKey::generate().public_key().small_order());
}

TEST_F(RelayAuth, AnImpostorNeitherReceivesTheTrafficNorDisplacesTheEndpoint) {
  run([](asio::ip::tcp::endpoint relay) -> Task<void> {
    SecretKey a = SecretKey::generate();
    SecretKey b = SecretKey::generate();
    SecretKey mallory = SecretKey::generate();
    Socket sa = co_await open(relay);
    bool a_in = co_await login(sa, a, Answer::kHonest);
    EXPECT_TRUE(a_in);
    Socket sm = co_await open(relay);
    bool mallory_in = co_await login(sm, mallory, Answer::kOtherId, &a);
    EXPECT_FALSE(mallory_in);
    Socket sb = co_await open(relay);
    bool b_in = co_await login(sb, b, Answer::kHonest);
    EXPECT_TRUE(b_in);

    // b sends to a: the datagram reaches a, tagged with b's id.
    std::string datagram = "quic bytes";
    co_await send(sb, std::string(1, char(relay_wire::kSend)) + bytes_of(a.public_key()) + datagram);
    auto got = co_await next(sa);
    EXPECT_EQ(got, std::string(1, char(relay_wire::kRecv)) + bytes_of(b.public_key()) + datagram);

    // The impostor's id was never registered: sending to it is answered
    // with "not here".
    co_await send(sb, std::string(1, char(relay_wire::kSend)) + bytes_of(mallory.public_key()) + "x");
    auto absent = co_await next(sb);
    EXPECT_EQ(absent, std::string(1, char(relay_wire::kNotHere)) + bytes_of(mallory.public_key()));
    co_return;
  }(server_->local_endpoint()));
}

// Readers that never read fill their queues; past the relay's total the
// slowest of them is closed, and endpoints that do read go on being served.
class RelayQueuesTest : public RelayAuth {
 protected:
  void SetUp() override {
    auto server = RelayServer::start(io_, {asio::ip::address_v4::loopback(), 0}, std::nullopt,
                                     RelayQueues{256u << 10, 1u << 20});
    ASSERT_OK(server);
    server_ = *server;
  }
};

TEST_F(RelayQueuesTest, TheSlowestReadersAreClosedOnceTheTotalIsFull) {
  run([](asio::ip::tcp::endpoint relay) -> Task<void> {
    // A tiny receive window keeps the kernel from taking what the relay
    // would otherwise queue.
    auto open_small = [](asio::ip::tcp::endpoint at) -> Task<Socket> {
      Socket s(co_await asio::this_coro::executor);
      auto& tcp = beast::get_lowest_layer(s).socket();
      tcp.open(at.protocol());
      tcp.set_option(asio::socket_base::receive_buffer_size(4096));
      co_await tcp.async_connect(at, asio::use_awaitable);
      co_await s.async_handshake("127.0.0.1", std::string(relay_wire::kPath), asio::use_awaitable);
      s.binary(true);
      co_return s;
    };
    constexpr int kSlow = 6;
    std::vector<SecretKey> slow_keys;
    std::vector<Socket> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow_keys.push_back(SecretKey::generate());
      slow.push_back(co_await open_small(relay));
      bool in = co_await login(slow.back(), slow_keys.back(), Answer::kHonest);
      EXPECT_TRUE(in);
    }
    SecretKey sender_key = SecretKey::generate(), reader_key = SecretKey::generate();
    Socket sender = co_await open(relay), reader = co_await open(relay);
    bool sender_in = co_await login(sender, sender_key, Answer::kHonest);
    bool reader_in = co_await login(reader, reader_key, Answer::kHonest);
    EXPECT_TRUE(sender_in && reader_in);
    // 6 MB to each slow reader: what the kernel takes (up to its 4 MiB send
    // buffer) and eight times what one may have queued.
    std::string payload(60000, 'q');
    for (int round = 0; round < 100; ++round)
      for (auto& k : slow_keys)
        co_await send(sender, std::string(1, char(relay_wire::kSend)) + bytes_of(k.public_key()) + payload);
    // A reader that reads is still served.
    co_await send(sender, std::string(1, char(relay_wire::kSend)) + bytes_of(reader_key.public_key()) + "still here");
    auto got = co_await next(reader);
    EXPECT_EQ(got, std::string(1, char(relay_wire::kRecv)) + bytes_of(sender_key.public_key()) + "still here");
    // Read now, the slowest have ended; the others hold their share.
    int closed = 0;
    for (auto& s : slow) {
      beast::get_lowest_layer(s).expires_after(1s);
      beast::flat_buffer b;
      bool ended = false;
      for (;;) {
        b.clear();
        boost::system::error_code ec;
        co_await s.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == beast::error::timeout) break;
        if (ec) {
          ended = true;
          break;
        }
      }
      closed += ended;
    }
    EXPECT_GE(closed, 2) << "slow readers closed";
  }(server_->local_endpoint()));
}

}  // namespace
