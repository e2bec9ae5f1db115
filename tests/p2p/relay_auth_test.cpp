// The relay server speaks to raw WebSocket clients here: only an endpoint
// that signs the relay's fresh challenge with its own key is registered, so a
// client that merely claims an id can neither receive that endpoint's traffic
// nor push the endpoint off the relay.
#include "platform/p2p/relay_server.hpp"

#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/p2p/identity.hpp"
#include "platform/p2p/relay_wire.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace mq::p2p;
using namespace std::chrono_literals;

namespace {

template <typename T>
using Task = asio::awaitable<T>;
using Socket = ws::stream<beast::tcp_stream>;

std::string bytes_of(const EndpointId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

// One WebSocket connection to the relay, as an endpoint would open it.
Task<Socket> open(asio::ip::tcp::endpoint relay) {
  Socket s(co_await asio::this_coro::executor);
  beast::get_lowest_layer(s).expires_after(5s);
  co_await beast::get_lowest_layer(s).async_connect(relay, asio::use_awaitable);
  co_await s.async_handshake("127.0.0.1", std::string(relay_wire::kPath), asio::use_awaitable);
  s.binary(true);
  co_return s;
}

// The next message, or nothing when the relay closed the connection.
Task<std::optional<std::string>> next(Socket& s) {
  beast::get_lowest_layer(s).expires_after(5s);
  beast::flat_buffer b;
  try {
    co_await s.async_read(b, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) ADD_FAILURE() << "the relay neither answered nor closed";
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(b.data());
}

Task<void> send(Socket& s, const std::string& m) {
  beast::get_lowest_layer(s).expires_after(5s);
  co_await s.async_write(asio::buffer(m), asio::use_awaitable);
}

// How a client answers the challenge.
enum class Answer { kHonest, kOtherId, kOldChallenge, kShort };

// Opens a connection and answers the challenge as `key` would, or as an
// impostor would; true when the relay welcomed it.
Task<bool> login(Socket& s, const SecretKey& key, Answer how, const SecretKey* other = nullptr,
                 const std::string* old_challenge = nullptr, std::string* challenge_out = nullptr) {
  auto challenge = co_await next(s);
  EXPECT_TRUE(challenge && challenge->size() == 1 + relay_wire::kChallengeLen &&
              (*challenge)[0] == char(relay_wire::kChallenge));
  if (!challenge) co_return false;
  std::string fresh = challenge->substr(1);
  if (challenge_out) *challenge_out = fresh;
  std::string signed_text(relay_wire::kAuthContext);
  signed_text += how == Answer::kOldChallenge ? *old_challenge : fresh;
  auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
  std::string auth(1, char(relay_wire::kAuth));
  auth += bytes_of(how == Answer::kOtherId ? other->public_key() : key.public_key());
  auth.append(reinterpret_cast<const char*>(sig.data()), how == Answer::kShort ? 63 : sig.size());
  co_await send(s, auth);
  auto welcome = co_await next(s);
  co_return welcome && *welcome == std::string(1, char(relay_wire::kWelcome));
}

class RelayAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = RelayServer::start(io_, {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(server.ok()) << server.error().to_string();
    server_ = *server;
  }
  void TearDown() override {
    if (server_) server_->stop();
    io_.run_for(100ms);
  }
  void run(Task<void> scenario) {
    auto done = asio::co_spawn(io_, std::move(scenario), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 20s;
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

}  // namespace
