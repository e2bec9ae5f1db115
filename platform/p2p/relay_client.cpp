// The relay client: a WebSocket (over TLS for https) to each relay, its
// login with the endpoint's key, the datagrams it carries, and the made-up
// addresses that stand for the peers behind a relay.
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/async/cloexec.hpp"
#include "platform/p2p/endpoint_state.hpp"
#include "platform/p2p/relay_wire.hpp"

namespace mq::p2p {

Result<asio::ssl::context*> Endpoint::State::relay_tls() {
  if (tls_ctx) return tls_ctx.get();
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1, ec);
  if (opts.relay_ca_file) {
    ctx->load_verify_file(*opts.relay_ca_file, ec);
    if (ec) return err("relay ca file {}: {}", *opts.relay_ca_file, ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return err("system trust store: {}", ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  tls_ctx = std::move(ctx);
  return tls_ctx.get();
}

std::optional<std::size_t> Endpoint::State::relay_index(const std::string& url) const {
  for (std::size_t i = 0; i < relays.size(); ++i)
    if (relays[i]->url == url) return i;
  return std::nullopt;
}

// A connection on a direct path keeps its relay route as the fallback, so
// the route is held for as long as the connection lives.
void Endpoint::State::hold_route(const udp::endpoint& route, int change) {
  auto it = route_peer.find(route);
  if (it == route_peer.end()) return;
  auto& n = it->second.connections;
  if (change > 0 && n++ == 0) ++routes_in_use;
  if (change < 0 && n > 0 && --n == 0) --routes_in_use;
}

// Drops routes idle for the idle limit that no connection uses; with
// `make_room`, also the least recently used unused route when the table is
// full.
void Endpoint::State::expire_routes(bool make_room) {
  auto now = Clock::now();
  const auto& lim = opts.limits;
  bool full = idle_routes() >= lim.relay_peers;
  if (!full && now - routes_swept < lim.relay_peer_idle / 4) return;
  routes_swept = now;
  std::optional<udp::endpoint> oldest;
  for (auto it = route_peer.begin(); it != route_peer.end();) {
    if (it->second.connections > 0) {
      ++it;
      continue;
    }
    if (now - it->second.used >= lim.relay_peer_idle) {
      peer_route.erase(it->second.peer);
      it = route_peer.erase(it);
      continue;
    }
    if (!oldest || it->second.used < route_peer.at(*oldest).used) oldest = it->first;
    ++it;
  }
  if (make_room && oldest && idle_routes() >= lim.relay_peers) {
    peer_route.erase(route_peer.at(*oldest).peer);
    route_peer.erase(*oldest);
  }
}

std::optional<udp::endpoint> Endpoint::State::relay_route(std::size_t relay, const EndpointId& peer) {
  auto key = std::make_pair(relay, peer);
  if (auto it = peer_route.find(key); it != peer_route.end()) {
    route_peer.at(it->second).used = Clock::now();
    return it->second;
  }
  expire_routes(true);
  if (idle_routes() >= opts.limits.relay_peers) return std::nullopt;
  udp::endpoint e;
  do {
    next_route = (next_route % 0xffffff) + 1;
    e = udp::endpoint(asio::ip::address_v4(next_route), kRelayPort);
  } while (route_peer.contains(e));
  peer_route[key] = e;
  route_peer[e] = {key, Clock::now()};
  return e;
}

void Endpoint::State::relayed(std::size_t relay, const EndpointId& from, const std::uint8_t* p,
                              std::size_t n) {
  auto route = relay_route(relay, from);
  if (!route) return;  // every route is in use: dropped like any datagram
  dispatch(p, n, *route);
  auto conns_now = conns;
  for (auto& c : conns_now) c->flush();
}

void Endpoint::State::relay_not_here(std::size_t relay, const EndpointId& peer) {
  auto it = peer_route.find({relay, peer});
  if (it == peer_route.end()) return;
  auto conns_now = conns;
  for (auto& c : conns_now)
    if (!c->server && !c->established && c->remote == it->second)
      // Nothing wrong on this side: the peer is offline, or homed elsewhere.
      c->fail_with(CloseInfo{
          CloseInfo::Kind::Transport, false, 0,
          fmt::format("the peer could not be reached through the relay: it is not connected to relay {}",
                      relays[relay]->url)});
}

namespace {

// The X.509 reason a relay's certificate was refused, when it was.
std::string verify_failure(SSL* ssl) {
  auto rv = SSL_get_verify_result(ssl);
  if (rv == X509_V_OK) return {};
  return X509_verify_cert_error_string(rv);
}

// After the connection (and TLS) is up: the WebSocket handshake, the login,
// then datagrams both ways until the connection fails.
template <typename WS>
Task<Status> relay_talk(std::shared_ptr<Endpoint::State> ep, Relay& r, std::size_t index, WS& s,
                        std::string host_port, std::string path) {
  auto timeouts = ws::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = std::chrono::seconds(15);
  timeouts.keep_alive_pings = true;
  s.set_option(timeouts);
  s.binary(true);
  s.read_message_max(relay_wire::kMaxMessage + 64);
  // A client masks what it sends in a buffer of this size and cuts
  // messages into frames of it, each a write of its own: make a whole
  // message one frame and one write.
  s.write_buffer_bytes(relay_wire::kMaxMessage + 64);
  co_await s.async_handshake(host_port, path, asio::use_awaitable);
  beast::flat_buffer buf;
  co_await s.async_read(buf, asio::use_awaitable);
  auto data = static_cast<const std::uint8_t*>(buf.cdata().data());
  if (buf.size() != 1 + relay_wire::kChallengeLen || data[0] != relay_wire::kChallenge)
    co_return err("relay sent no challenge");
  std::string signed_text(relay_wire::kAuthContext);
  signed_text.append(reinterpret_cast<const char*>(data + 1), relay_wire::kChallengeLen);
  auto sig = ep->opts.secret.sign(std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                            signed_text.size()));
  std::string auth(1, char(relay_wire::kAuth));
  auth.append(reinterpret_cast<const char*>(ep->opts.secret.public_key().bytes.data()), 32);
  auth.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  co_await s.async_write(asio::buffer(auth), asio::use_awaitable);
  buf.clear();
  co_await s.async_read(buf, asio::use_awaitable);
  data = static_cast<const std::uint8_t*>(buf.cdata().data());
  if (buf.size() != 1 || data[0] != relay_wire::kWelcome) co_return err("relay refused our key");
  r.connected = true;
  r.last_error.clear();
  r.out.clear();
  r.out_bytes = 0;
  r.state_sig.notify();
  if (r.home) {
    ep->update_address();
    logger()->info("home relay {} reached", r.url);
  }
  // Writer: one message at a time, as the WebSocket stream requires.
  asio::co_spawn(
      ep->ex(),
      [&r, ep, sock = &s, session = r.session]() -> Task<void> {
        while (r.connected && r.session == session) {
          if (r.out.empty()) {
            co_await r.out_sig.wait();
            continue;
          }
          auto m = std::move(r.out.front());
          r.out.pop_front();
          r.out_bytes -= m.size();
          boost::system::error_code ec;
          co_await sock->async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            r.cut();
            break;
          }
        }
      },
      asio::detached);
  for (;;) {
    buf.clear();
    co_await s.async_read(buf, asio::use_awaitable);
    data = static_cast<const std::uint8_t*>(buf.cdata().data());
    std::size_t n = buf.size();
    if (n < 33) continue;
    EndpointId peer;
    std::copy(data + 1, data + 33, peer.bytes.begin());
    if (data[0] == relay_wire::kRecv)
      ep->relayed(index, peer, data + 33, n - 33);
    else if (data[0] == relay_wire::kNotHere)
      ep->relay_not_here(index, peer);
  }
}

Task<Status> relay_session(std::shared_ptr<Endpoint::State> ep, Relay& r, std::size_t index) {
  auto url = boost::urls::parse_absolute_uri(r.url);
  bool tls = url->scheme() == "https";
  std::string host(url->host()), port = url->has_port() ? std::string(url->port()) : tls ? "443" : "80";
  std::string path(url->encoded_path());
  if (path.empty() || path.back() != '/') path += '/';
  path += relay_wire::kPath.substr(1);
  asio::ssl::context* ctx = nullptr;
  if (tls) {
    auto made = MQ_CO_TRY(ep->relay_tls());
    ctx = made;
  }
  tcp::resolver resolver(ep->ex());
  auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  // Closing the endpoint closes the socket; one closed before it existed
  // must not be opened after all.
  if (r.stopping) co_return err("endpoint closed");
  ++r.session;
  r.socket.reset();
  r.tls_socket.reset();
  auto connect = [&](beast::tcp_stream& t) -> Task<void> {
    t.expires_after(std::chrono::seconds(10));
    // Each address on a socket of our own making: asio's would lack
    // close-on-exec.
    boost::system::error_code ec = asio::error::host_not_found;
    for (auto it = results.begin(); it != results.end() && ec != beast::error::timeout; ++it) {
      t.socket().close(ec);
      async::open_cloexec(t.socket(), it->endpoint().protocol(), ec);
      if (!ec) co_await t.async_connect(it->endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    if (ec) throw boost::system::system_error(ec);
    t.socket().set_option(tcp::no_delay(true));
  };
  if (!tls) {
    auto& s = r.socket.emplace(ep->ex());
    co_await connect(beast::get_lowest_layer(s));
    beast::get_lowest_layer(s).expires_never();
    co_return co_await relay_talk(ep, r, index, s, host + ":" + port, path);
  }
  auto& s = r.tls_socket.emplace(ep->ex(), *ctx);
  co_await connect(beast::get_lowest_layer(s));
  SSL* ssl = s.next_layer().native_handle();
  // The name for SNI and the name (or address) the certificate must carry.
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  auto* param = SSL_get0_param(ssl);
  if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1
          : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    co_return err("relay host {:?} cannot be checked against a certificate", host);
  co_await s.next_layer().async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto why = verify_failure(ssl);
    co_return err("tls handshake with the relay: {}", why.empty() ? ec.message() : "certificate refused: " + why);
  }
  beast::get_lowest_layer(s).expires_never();
  co_return co_await relay_talk(ep, r, index, s, host + ":" + port, path);
}

}  // namespace

void Endpoint::State::start_relay(const std::string& url, bool) {
  auto idx = *relay_index(url);
  asio::co_spawn(
      ex(),
      [self = shared_from_this(), idx]() -> Task<void> {
        auto backoff = std::chrono::milliseconds(250);
        while (!self->relays[idx]->stopping) {
          auto& r = *self->relays[idx];
          std::string why;
          try {
            auto st = co_await relay_session(self, r, idx);
            if (!st) why = st.error().to_string();
          } catch (const boost::system::system_error& e) {
            why = e.code().message();
          }
          bool was = r.connected;
          r.connected = false;
          r.out_sig.notify();
          r.state_sig.notify();
          r.cut();
          if (was) {
            backoff = std::chrono::milliseconds(250);
            if (r.home) self->update_address();
          }
          if (r.stopping) {
            // The end we asked for (the endpoint closes) is no failure.
            logger()->debug("relay {} closed: {}", r.url, why);
          } else if (was) {
            if (r.home) logger()->info("home relay {} lost: {}", r.url, why);
          } else if (why != r.last_error) {
            logger()->warn("relay {} unreachable: {}", r.url, why);
          } else {
            logger()->debug("relay {}: {}", r.url, why);
          }
          r.last_error = why;
          if (r.stopping) break;
          // Closing the endpoint cuts the wait short: the endpoint is not
          // kept alive for a retry nobody wants.
          (void)co_await r.state_sig.wait_until(Clock::now() + backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(4000));
        }
      },
      asio::detached);
}

}  // namespace mq::p2p
