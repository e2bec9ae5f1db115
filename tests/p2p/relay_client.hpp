#pragma once
// A raw WebSocket client of the relay, speaking the relay protocol by hand
// so that tests can say what no well-behaved endpoint would.
#include <optional>
#include <string>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/identity.hpp"
#include "platform/p2p/relay_wire.hpp"

namespace mq::p2p::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;

using Socket = ws::stream<beast::tcp_stream>;

inline std::string bytes_of(const EndpointId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

// One WebSocket connection to the relay, as an endpoint would open it.
inline Task<Socket> open(asio::ip::tcp::endpoint relay) {
  Socket s(co_await asio::this_coro::executor);
  beast::get_lowest_layer(s).expires_after(30s);
  co_await beast::get_lowest_layer(s).async_connect(relay, asio::use_awaitable);
  co_await s.async_handshake("127.0.0.1", std::string(relay_wire::kPath), asio::use_awaitable);
  s.binary(true);
  co_return s;
}

// The next message, or nothing when the relay closed the connection.
inline Task<std::optional<std::string>> next(Socket& s) {
  beast::get_lowest_layer(s).expires_after(30s);
  beast::flat_buffer b;
  try {
    co_await s.async_read(b, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) ADD_FAILURE() << "the relay neither answered nor closed";
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(b.data());
}

inline Task<void> send(Socket& s, const std::string& m) {
  beast::get_lowest_layer(s).expires_after(30s);
  co_await s.async_write(asio::buffer(m), asio::use_awaitable);
}

// How a client answers the challenge.
enum class Answer { kHonest, kOtherId, kOldChallenge, kShort };

// Opens a connection and answers the challenge as `key` would, or as an
// impostor would; true when the relay welcomed it.
inline Task<bool> login(Socket& s, const SecretKey& key, Answer how, const SecretKey* other = nullptr,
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

}  // namespace mq::p2p::test
