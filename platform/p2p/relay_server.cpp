/*
 * Accepts WebSocket connections, over TLS when certificates are given, and forwards datagrams
 * between endpoints that have proved they hold their key. A connection passes from accept_loop()
 * through session() to serve(), which upgrades it, checks the login, enters it in clients_ and
 * then reads until the connection fails. What it reads for another endpoint goes through deliver()
 * into that client's queue, and a writer() coroutine per logged-in client sends it. Queued bytes
 * are counted per client and in one shared total, and deliver() keeps both within their limits.
 */
#include "platform/p2p/relay_server.hpp"

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/rand.h>

#include "platform/base/log.hpp"
#include "platform/p2p/identity.hpp"
#include "platform/p2p/relay_reflector.hpp"
#include "platform/p2p/relay_wire.hpp"

namespace mq::p2p {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
template <typename T>
using Task = asio::awaitable<T>;

auto logger() {
  static auto l = log::get("marrowquilld::relay");
  return l;
}

// Request headers beyond this are answered with 431; an upgrade request
// needs a fraction of it.
constexpr std::size_t kMaxHeader = 8192;
// Out of descriptors or memory, accepting again at once fails again at
// once: wait a little for connections to end.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(250);

// no_descriptors is the process's own limit, too_many_files_open_in_system that of the whole
// machine.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// One registered (or registering) endpoint; its connection is plain TCP or
// TLS, known only to the coroutines that serve it. A message counts as
// queued until its write has completed.
struct Client {
  Client(asio::any_io_executor ex, std::shared_ptr<std::size_t> total) : wake(ex), all_queued(std::move(total)) {
    // The timer serves as a signal: it is set too far off to expire by itself, and cancel() ends
    // the writer's wait. A cancel with nobody waiting is not lost, because the writer looks at
    // `out` before it waits.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  std::deque<std::string> out;
  std::size_t queued = 0;
  // Shared because a writer does not hold the Server, may outlive it, and still has to give its
  // bytes back.
  std::shared_ptr<std::size_t> all_queued;  // of every client of the relay
  bool gone = false;
  std::function<void()> cut;  // closes the connection
  std::optional<EndpointId> id;
  void push(std::string m) {
    queued += m.size();
    *all_queued += m.size();
    out.push_back(std::move(m));
    wake.cancel();
  }
  void written(std::size_t n) {
    // finish() has subtracted the whole of `queued`, the message being written included;
    // subtracting it again would wrap the unsigned counters.
    if (gone) return;  // already given back
    queued -= n;
    *all_queued -= n;
  }
  // Gives back what it queued; nothing more is written.
  void finish() {
    // serve(), writer() and drop() may each get here for the same client, so a second call must do
    // nothing.
    if (gone) return;
    gone = true;
    *all_queued -= queued;
    queued = 0;
    out.clear();
    wake.cancel();
  }
  // Closing makes the pending read in serve() fail, and serve() then removes the client from
  // clients_. The map is left alone here, so stop() can drop clients while iterating over it.
  void drop() {
    finish();
    if (cut) cut();
  }
};

using PlainSocket = ws::stream<beast::tcp_stream>;
using TlsSocket = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

class Server final : public RelayServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, RelayQueues queues) : io_(io), acceptor_(io), limits_(queues) {}

  // Builds the context aside and stores it once both files have loaded, so a failure leaves tls_
  // null. session() takes a null tls_ to mean plain TCP.
  Status use_tls(const RelayTls& files) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1, ec);
    ctx->use_certificate_chain_file(files.certificate_file, ec);
    if (ec) return err("relay certificate {}: {}", files.certificate_file, ec.message());
    // Loaded after the certificate, so that OpenSSL can refuse a key that does not belong to it.
    ctx->use_private_key_file(files.key_file, asio::ssl::context::pem, ec);
    if (ec) return err("relay key {}: {}", files.key_file, ec.message());
    tls_ = std::move(ctx);
    return ok();
  }

  Status listen(tcp::endpoint at) {
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    // Must come before bind: it lets a restarted relay take the port while old connections linger
    // in TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("listening on {}:{}: {}", at.address().to_string(), at.port(), ec.message());
    // When asked for port 0 the system picks one; reading it back gives the UDP socket the same
    // number as the TCP one.
    auto bound = acceptor_.local_endpoint();
    // Without it endpoints only lose their public address for hole
    // punching; relaying works on.
    if (auto r = AddressReflector::start(io_, {bound.address(), bound.port()}))
      reflector_ = *r;
    else
      logger()->warn("no address reflector: {}", r.error().to_string());
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    return ok();
  }
  tcp::endpoint local_endpoint() const override { return acceptor_.local_endpoint(); }
  // Closing the acceptor ends accept_loop(), and dropping the clients makes their coroutines
  // finish later on their own; nothing is waited for here.
  void stop() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (reflector_) reflector_->stop();
    for (auto& [_, c] : clients_) c->drop();
  }

 private:
  // Holds a reference to the server, which therefore lives at least until stop() closes the
  // acceptor. `warned` limits the log to one line per run of failures; the next accepted
  // connection clears it.
  static Task<void> accept_loop(std::shared_ptr<Server> self) {
    asio::steady_timer pause(self->acceptor_.get_executor());
    bool warned = false;
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) co_return;
      if (out_of_resources(ec)) {
        if (!warned) logger()->warn("accepting connections: {}; pausing", ec.message());
        warned = true;
        pause.expires_after(kAcceptBackoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (ec) continue;  // that one connection failed (reset before accept)
      warned = false;
      // Without it Nagle's algorithm could hold a small frame back until earlier data is
      // acknowledged.
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(self->acceptor_.get_executor(), session(self, std::move(s)), asio::detached);
    }
  }

  // Reads the upgrade request; anything but a WebSocket upgrade on the
  // relay's own path is answered with an HTTP status and closed.
  static Task<void> session(std::shared_ptr<Server> self, tcp::socket sock) {
    if (!self->tls_) {
      co_await serve(self, std::make_shared<PlainSocket>(std::move(sock)));
      co_return;
    }
    auto s = std::make_shared<TlsSocket>(std::move(sock), *self->tls_);
    // Bounds the TLS handshake, so a peer that connects and stays silent does not keep a
    // descriptor. serve() sets a fresh ten seconds for what follows.
    beast::get_lowest_layer(*s).expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    co_await s->next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      logger()->debug("tls handshake: {}", ec.message());
      co_return;
    }
    co_await serve(self, s);
  }

  // Gives the request, or nullopt when the connection is finished with: either a refusal was sent,
  // or the peer is gone or timed out and there is nobody to answer. It reads from the layer below
  // the WebSocket, which starts only after the upgrade. `refusal` staying at ok means accepted.
  template <typename WS>
  static Task<std::optional<http::request<http::empty_body>>> read_upgrade(WS& s) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeader);
    boost::system::error_code ec;
    co_await http::async_read(s.next_layer(), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    http::status refusal = http::status::ok;
    if (ec == http::error::header_limit)
      refusal = http::status::request_header_fields_too_large;
    else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
             ec == asio::error::connection_reset || ec == asio::error::eof)
      co_return std::nullopt;
    else if (ec)
      refusal = http::status::bad_request;
    else if (parser.get().target() != relay_wire::kPath)
      refusal = http::status::not_found;
    else if (!ws::is_upgrade(parser.get()))
      refusal = http::status::upgrade_required;
    if (refusal == http::status::ok) co_return parser.release();
    http::response<http::string_body> res{refusal, 11};
    res.set(http::field::connection, "close");
    // HTTP wants a 426 to name the protocol to upgrade to.
    if (refusal == http::status::upgrade_required) res.set(http::field::upgrade, "websocket");
    res.body() = std::string(http::obsolete_reason(refusal)) + "\n";
    res.prepare_payload();
    co_await http::async_write(s.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }

  // Sends a client's queue in order. A WebSocket stream takes one write at a time, so senders
  // queue instead of writing themselves. `m` is moved out of the queue and kept here, so finish()
  // clearing `out` does not touch the buffer being written.
  template <typename WS>
  static Task<void> writer(std::shared_ptr<Client> c, std::shared_ptr<WS> sock) {
    while (!c->gone) {
      if (c->out.empty()) {
        boost::system::error_code ec;
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto m = std::move(c->out.front());
      c->out.pop_front();
      boost::system::error_code ec;
      co_await sock->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      // Comes before the error check, so that a failed write gives its bytes back too.
      c->written(m.size());
      if (ec) break;
    }
    // Marking the client gone stops deliver() from queueing for it, and the close makes serve()'s
    // read fail so that it cleans up.
    c->finish();
    beast::get_lowest_layer(*sock).close();
  }

  // Runs one connection from upgrade to end. Until login a plain co_return is enough: nothing is
  // queued or registered and no writer holds the socket, so it closes with its last reference.
  // After login the loop ends through the exception of a failed read, which leads to the cleanup
  // below.
  template <typename WS>
  static Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<WS> sock) {
    auto c = std::make_shared<Client>(sock->get_executor(), self->all_queued_);
    // Weak, so that a client entry does not keep the connection alive; the coroutines using the
    // socket own it.
    c->cut = [w = std::weak_ptr<WS>(sock)] {
      if (auto s = w.lock()) beast::get_lowest_layer(*s).close();
    };
    std::optional<EndpointId> id;
    try {
      auto& s = *sock;
      s.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
      s.read_message_max(relay_wire::kMaxMessage + 64);
      // Messages leave as one frame each (the default cuts them into 4 KiB
      // frames, each a write of its own and a read on the other side).
      s.write_buffer_bytes(relay_wire::kMaxMessage + 64);
      s.binary(true);
      // One deadline for the request, the upgrade and the login together.
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
      auto req = co_await read_upgrade(s);
      if (!req) co_return;
      co_await s.async_accept(*req, asio::use_awaitable);
      std::string challenge(1 + relay_wire::kChallengeLen, char(relay_wire::kChallenge));
      RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data() + 1), int(relay_wire::kChallengeLen));
      co_await s.async_write(asio::buffer(challenge), asio::use_awaitable);
      beast::flat_buffer buf;
      co_await s.async_read(buf, asio::use_awaitable);
      // Without this the ten seconds would also end a logged-in connection; from here the
      // WebSocket's own timeouts apply.
      beast::get_lowest_layer(s).expires_never();
      auto p = static_cast<const std::uint8_t*>(buf.cdata().data());
      // 97 bytes: the tag at 0, the public key at 1 to 32 and the signature at 33 to 96.
      if (buf.size() != 1 + 32 + 64 || p[0] != relay_wire::kAuth) co_return;
      EndpointId claimed;
      std::copy(p + 1, p + 33, claimed.bytes.begin());
      // Under such a key a signature that verifies does not prove that the sender holds a private
      // key, so it is refused before the signature is looked at.
      if (claimed.small_order()) {
        logger()->warn("refused an endpoint claiming {}: a key of small order", claimed.to_hex());
        co_return;
      }
      std::string signed_text(relay_wire::kAuthContext);
      // Appends from position 1, leaving out the tag byte: relay_talk() signs the same text, the
      // context followed by the bare challenge.
      signed_text.append(challenge, 1);
      if (!verify_signature(claimed,
                            std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                      signed_text.size()),
                            std::span(p + 33, 64))) {
        logger()->warn("refused an endpoint claiming {}: bad signature", claimed.to_hex());
        co_return;
      }
      std::string welcome(1, char(relay_wire::kWelcome));
      // Written here directly, as no writer exists yet. `id` is set afterwards, so a failed
      // welcome leaves nothing to remove from the map.
      co_await s.async_write(asio::buffer(welcome), asio::use_awaitable);
      id = claimed;
      c->id = claimed;
      // The newest connection of an endpoint wins; the older one is dropped.
      if (auto it = self->clients_.find(*id); it != self->clients_.end()) it->second->drop();
      // The older connection's serve() still has its cleanup to run; it compares the client and
      // leaves this new entry alone.
      self->clients_[*id] = c;
      logger()->info("endpoint {} connected", id->to_hex());
      // From here serve() must not write messages to the socket itself; even its own answers go
      // through deliver().
      asio::co_spawn(s.get_executor(), writer(c, sock), asio::detached);
      for (;;) {
        buf.clear();
        co_await s.async_read(buf, asio::use_awaitable);
        p = static_cast<const std::uint8_t*>(buf.cdata().data());
        // An empty datagram is nothing to forward (and some QUIC stacks
        // choke on one).
        if (buf.size() <= 33 || p[0] != relay_wire::kSend) continue;
        EndpointId dst;
        std::copy(p + 1, p + 33, dst.bytes.begin());
        // Looked up anew for each message, since the destination can leave or be replaced while
        // the read above waits. A client marked gone but not yet erased counts as absent.
        auto it = self->clients_.find(dst);
        std::string m;
        if (it == self->clients_.end() || it->second->gone) {
          m.assign(1, char(relay_wire::kNotHere));
          m.append(reinterpret_cast<const char*>(dst.bytes.data()), 32);
          self->deliver(c, std::move(m));
          continue;
        }
        // The forwarded message is as long as the one received: the tag changes and the sender's
        // key takes the place of the destination's. A 1200-byte datagram comes in as 1233 bytes
        // and goes out as 1233. The key is the one proved at login, not one the message names.
        m.reserve(buf.size());
        m += char(relay_wire::kRecv);
        m.append(reinterpret_cast<const char*>(id->bytes.data()), 32);
        m.append(reinterpret_cast<const char*>(p + 33), buf.size() - 33);
        self->deliver(it->second, std::move(m));
      }
    } catch (const boost::system::system_error&) {
    }
    // Wakes the writer, which sees `gone` and ends.
    c->finish();
    if (id) {
      // A newer connection may have taken the entry over; erasing by key alone would unregister
      // it.
      if (auto it = self->clients_.find(*id); it != self->clients_.end() && it->second == c) {
        self->clients_.erase(it);
        logger()->info("endpoint {} left", id->to_hex());
      }
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(*sock).socket().close(ec);
  }

  // Queues `m` for `to` within its share and the relay's total: past the
  // total the slowest reader (the most queued) is closed until it fits.
  void deliver(const std::shared_ptr<Client>& to, std::string m) {
    // With per_client at 1000 and 900 queued, a message of 101 bytes is dropped while one of 100
    // passes. The connection stays open either way.
    if (to->gone || to->queued + m.size() > limits_.per_client) return;  // dropped
    // Each round empties a client that had bytes queued, so the total shrinks and the loop ends.
    // With a total of 100, 60 queued for A, 30 for B and 20 more for B, A is closed and 30 + 20
    // fits. On a tie with `to`, `to` is chosen, as another client must have strictly more.
    while (*all_queued_ + m.size() > limits_.total) {
      std::shared_ptr<Client> slowest = to;
      for (auto& [_, c] : clients_)
        if (c->queued > slowest->queued) slowest = c;
      if (slowest->queued == 0) return;  // nobody to make room: dropped
      logger()->warn("endpoint {} closed: the slowest reader with {} bytes queued, {} for all",
                     slowest->id ? slowest->id->to_hex() : std::string("?"), slowest->queued, *all_queued_);
      slowest->drop();
      // The recipient was itself the slowest and is now closed, so the message has nowhere to go.
      if (slowest == to) return;
    }
    to->push(std::move(m));
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  RelayQueues limits_;
  std::shared_ptr<std::size_t> all_queued_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<AddressReflector> reflector_;  // UDP on the same port
  std::unique_ptr<asio::ssl::context> tls_;
  // Logged-in clients, one per key; an entry may be marked gone until its serve() erases it.
  std::map<EndpointId, std::shared_ptr<Client>> clients_;
};

}  // namespace

// The server must sit in a shared_ptr before listen(), which calls shared_from_this(). TLS is
// loaded first because listen() starts accepting, and session() looks at tls_ for each connection.
Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::io_context& io, tcp::endpoint listen,
                                                        std::optional<RelayTls> tls, RelayQueues queues) {
  auto s = std::make_shared<Server>(io, queues);
  if (tls) MQ_TRY(s->use_tls(*tls));
  MQ_TRY(s->listen(listen));
  return std::shared_ptr<RelayServer>(s);
}

}  // namespace mq::p2p
