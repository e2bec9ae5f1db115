// The paths a connection may take besides its relay: the endpoint's own
// addresses and its public one, direct probes, hole punching and the move of
// a connection between a direct path and its relay, and the address kept in
// DNS.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "platform/p2p/endpoint_state.hpp"
#include "platform/p2p/holepunch.hpp"

namespace mq::p2p {

namespace {

// The machine's IPv4 addresses but loopback.
std::vector<asio::ip::address_v4> interface_addresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
    if (!v4.is_loopback()) out.push_back(v4);
  }
  freeifaddrs(list);
  return out;
}

Task<void> punch_burst(std::shared_ptr<Connection::State> c) {
  asio::steady_timer pause(c->ep->ex());
  auto ping = ping_packet(c->peer, c->punch_nonce);
  while (!c->dead && !c->closing && (c->server || (c->relayed && !c->migrating)) &&
         Clock::now() < c->punch_until) {
    for (auto& d : c->peer_candidates) {
      bool wb = false;
      c->ep->send(d, ping.data(), ping.size(), wb);
    }
    pause.expires_after(kPunchInterval);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  c->punching = false;
}

}  // namespace

void Endpoint::State::update_address() {
  EndpointAddr a;
  a.id = opts.secret.public_key();
  for (auto& r : relays)
    if (r->home && r->connected) a.relay_urls.push_back(r->url);
  if (opts.direct) {
    auto bound = opts.bind_address.address();
    if (!bound.is_unspecified()) {
      a.direct_addresses.emplace_back(bound, port);
    } else {
      for (auto& v4 : interface_addresses()) {
        udp::endpoint e(v4, port);
        if (std::find(a.direct_addresses.begin(), a.direct_addresses.end(), e) ==
            a.direct_addresses.end())
          a.direct_addresses.push_back(e);
      }
      a.direct_addresses.emplace_back(asio::ip::address_v4::loopback(), port);
    }
    for (auto& seen : {mapped, reflexive})
      if (seen && std::find(a.direct_addresses.begin(), a.direct_addresses.end(), *seen) ==
                      a.direct_addresses.end())
        a.direct_addresses.push_back(*seen);
  }
  std::lock_guard lock(addr_mutex);
  if (a == addr) return;
  addr = std::move(a);
  ++addr_version;
  addr_sig.notify();
}

// Follows the path ngtcp2 uses now: a migration we started, or one of the
// peer that ngtcp2 validated.
void Connection::State::note_path() {
  if (dead || !conn) return;
  auto now = endpoint_of(ngtcp2_conn_get_path(conn)->remote);
  if (now == remote) return;
  remote = now;
  bool via_relay = ep->route_peer.contains(now);
  if (!via_relay) direct_heard = Clock::now();
  if (via_relay == relayed) return;
  relayed = via_relay;
  if (via_relay)
    logger()->info("connection with {} is back on the relay", peer.to_hex());
  else
    logger()->info("connection with {} moved to the direct path {}:{}", peer.to_hex(),
                   now.address().to_string(), now.port());
  path_sig.notify();
}

// Only the dialling side moves a connection. Without `immediate`, the move
// happens once the peer answered on the new path.
void Connection::State::migrate(const udp::endpoint& to, bool immediate) {
  if (dead || closing || server) return;
  auto path = path_to(to);
  int rv = immediate ? ngtcp2_conn_initiate_immediate_migration(conn, &path, now_ts())
                     : ngtcp2_conn_initiate_migration(conn, &path, now_ts());
  if (rv != 0) {
    logger()->debug("moving the connection with {}: {}", peer.to_hex(), ngtcp2_strerror(rv));
    return;
  }
  migrating = !immediate;
  note_path();
  flush();
}

// Pings the peer's candidates for a while; a pong on one of them moves the
// connection there. A burst is never stretched and the next waits a moment:
// a peer repeating its candidates cannot keep us pinging the addresses it
// names.
void Connection::State::punch() {
  auto now = Clock::now();
  if (punching || peer_candidates.empty() || now < punch_until + kPunchGap) return;
  punch_until = now + kPunchBurst;
  punching = true;
  if (!punch_nonce) {
    gnutls_rnd(GNUTLS_RND_NONCE, &punch_nonce, sizeof punch_nonce);
    ep->punches[punch_nonce] = weak_from_this();
  }
  asio::co_spawn(ep->ex(), punch_burst(shared_from_this()), asio::detached);
}

Task<std::optional<udp::endpoint>> Endpoint::State::probe_direct(const EndpointAddr& a) {
  std::uint64_t nonce;
  gnutls_rnd(GNUTLS_RND_NONCE, &nonce, sizeof nonce);
  probes[nonce] = std::nullopt;
  auto ping = ping_packet(a.id, nonce);
  // With no relay to fall back on, keep asking for the whole dial time.
  bool fallback = !a.relay_urls.empty() || !relays.empty();
  auto deadline = Clock::now() + (fallback ? std::chrono::milliseconds(kProbeWait) : opts.dial_timeout);
  while (!probes[nonce] && Clock::now() < deadline) {
    for (auto& d : a.direct_addresses) {
      bool wb = false;
      if (!route_peer.contains(d)) send(d, ping.data(), ping.size(), wb);
    }
    co_await probe_sig.wait_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
  auto found = probes[nonce];
  probes.erase(nonce);
  co_return found;
}

void Endpoint::State::send_candidates(Connection::State& c) {
  if (!opts.direct || !c.relay_path) return;
  std::vector<udp::endpoint> mine;
  {
    std::lock_guard lock(addr_mutex);
    mine = addr.direct_addresses;
  }
  if (mine.empty()) return;
  auto m = holepunch::candidates(mine);
  c.candidates_sent = Clock::now();
  bool wb = false;
  send(*c.relay_path, m.data(), m.size(), wb);
}

void Endpoint::State::on_candidates(const udp::endpoint& route, std::span<const std::uint8_t> m) {
  if (!opts.direct) return;
  auto offered = holepunch::parse_candidates(m);
  std::erase_if(offered, is_route_address);
  logger()->debug("{} candidates through the relay", offered.size());
  auto now_conns = conns;
  for (auto& c : now_conns) {
    if (c->relay_path != route || c->dead || c->closing || !c->established) continue;
    c->peer_candidates = offered;
    // The acceptor answers with its own, at most once a second, so that the
    // dialler pings them while both NATs open.
    if (c->server && Clock::now() - c->candidates_sent >= std::chrono::seconds(1)) send_candidates(*c);
    c->punch();
  }
}

void Endpoint::State::on_pong(std::uint64_t nonce, const udp::endpoint& from) {
  auto it = punches.find(nonce);
  if (it == punches.end()) return;
  auto c = it->second.lock();
  if (!c || c->dead || c->closing) return;
  if (from == c->remote) {
    c->direct_heard = Clock::now();
  } else if (c->relayed && !c->migrating && !c->server) {
    c->migrate(from, false);
  }
}

void Endpoint::State::on_reflected(std::span<const std::uint8_t> m, const udp::endpoint& from) {
  if (!reflect_query || reflect_query->second != from ||
      holepunch::nonce_of(m) != reflect_query->first)
    return;
  reflect_answer = holepunch::answered_address(m);
  reflect_sig.notify();
}

namespace {

// The UDP address of the first home relay that is connected: its host and
// port, where it answers address queries.
Task<std::optional<udp::endpoint>> home_relay_udp(std::shared_ptr<Endpoint::State> ep) {
  for (auto& r : ep->relays) {
    if (!r->home || !r->connected) continue;
    auto url = boost::urls::parse_absolute_uri(r->url);
    if (!url) continue;
    bool tls = url->scheme() == "https";
    std::string host(url->host()), port = url->has_port() ? std::string(url->port()) : tls ? "443" : "80";
    udp::resolver resolver(ep->ex());
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    for (auto& e : found)
      if (e.endpoint().protocol() == ep->opts.bind_address.protocol()) co_return e.endpoint();
  }
  co_return std::nullopt;
}

// Our datagrams leave with an address that is none of ours.
bool behind_nat(const udp::endpoint& seen) {
  if (!seen.address().is_v4() || seen.address().is_loopback()) return false;
  auto mine = interface_addresses();
  return std::find(mine.begin(), mine.end(), seen.address().to_v4()) == mine.end();
}

void start_port_mapping(const std::shared_ptr<Endpoint::State>& ep) {
  auto changed = [w = std::weak_ptr<Endpoint::State>(ep), ex = ep->ex()](std::optional<udp::endpoint> e) {
    asio::post(ex, [w, e] {
      auto s = w.lock();
      if (!s || s->closed) return;
      s->mapped = e;
      s->update_address();
    });
  };
  ep->port_mapper = std::make_unique<portmap::PortMapper>(ep->port, std::move(changed));
}

}  // namespace

// Learns the endpoint's public address from its home relay, again now and
// then (a NAT may give a new one), and at once when a connection asks.
Task<void> discover_public_address(std::shared_ptr<Endpoint::State> ep) {
  while (!ep->closing) {
    auto target = co_await home_relay_udp(ep);
    if (ep->closing) break;
    if (!target) {
      co_await ep->addr_sig.wait();
      continue;
    }
    ep->reflect_wanted = false;
    std::uint64_t nonce;
    gnutls_rnd(GNUTLS_RND_NONCE, &nonce, sizeof nonce);
    ep->reflect_query.emplace(nonce, *target);
    ep->reflect_answer.reset();
    auto q = holepunch::query(nonce);
    for (int i = 0; i < 4 && !ep->reflect_answer && !ep->closing; ++i) {
      bool wb = false;
      ep->send(*target, q.data(), q.size(), wb);
      (void)co_await ep->reflect_sig.wait_until(Clock::now() + std::chrono::milliseconds(250 << i));
    }
    ep->reflect_query.reset();
    if (ep->reflect_answer && ep->reflexive != ep->reflect_answer) {
      ep->reflexive = ep->reflect_answer;
      logger()->info("public address {}:{}", ep->reflexive->address().to_string(), ep->reflexive->port());
      ep->update_address();
      if (!ep->port_mapper && behind_nat(*ep->reflexive)) start_port_mapping(ep);
    }
    auto until = Clock::now() + kReflectRefresh;
    while (!ep->closing && !ep->reflect_wanted && Clock::now() < until)
      (void)co_await ep->reflect_sig.wait_until(until);
  }
}

// Keeps our records in DNS in step with our address. A change is published
// once the burst it comes in has settled (a relay reached, then the public
// address learned); a failed update is tried again later, sooner when the
// address moves meanwhile.
Task<void> publish_address(std::shared_ptr<Endpoint::State> ep) {
  constexpr auto kSettle = std::chrono::milliseconds(200);
  constexpr auto kFirstRetry = std::chrono::seconds(1), kLastRetry = std::chrono::seconds(60);
  std::uint64_t published = 0;
  auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  while (!ep->closing) {
    if (ep->addr_version == published) {
      co_await ep->addr_sig.wait();
      continue;
    }
    asio::steady_timer settle(ep->ex(), kSettle);
    co_await settle.async_wait(asio::use_awaitable);
    if (ep->closing) break;
    auto version = ep->addr_version;
    auto addr = ep->addr;
    auto st = co_await dns::publish(ep->ex(), *ep->opts.dns_publish, *ep->dns_key, addr);
    if (st) {
      logger()->info("published {} relays and {} addresses as {}", addr.relay_urls.size(), addr.direct_addresses.size(),
                     dns::record_name(addr.id, ep->opts.dns_publish->zone));
      published = version;
      retry = kFirstRetry;
      continue;
    }
    logger()->warn("{}; trying again in {}s", st.error().to_string(), retry.count() / 1000);
    (void)co_await ep->addr_sig.wait_until(Clock::now() + retry);
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
  }
}

// What DNS says about an id we know nothing else of; nothing when that fails,
// and the dial goes on through our own relays.
Task<EndpointAddr> look_up(std::shared_ptr<Endpoint::State> ep, EndpointId id) {
  auto found = co_await dns::lookup(ep->ex(), *ep->opts.dns_lookup, id);
  if (found) co_return std::move(*found);
  logger()->info("{}; dialling {} through our relays", found.error().to_string(), id.to_hex());
  co_return EndpointAddr{id, {}, {}};
}

// For a dialled connection that started on a relay: offers our candidates,
// punches, and once direct, pings the path and goes back to the relay when
// it falls silent; then punches again.
Task<void> keep_path(std::shared_ptr<Connection::State> c) {
  auto& ep = *c->ep;
  asio::steady_timer tick(ep.ex());
  auto next_punch = Clock::now();
  while (!c->dead && !c->closing && !ep.closing) {
    auto now = Clock::now();
    if (c->relayed) {
      if (!c->migrating && now >= next_punch) {
        ep.send_candidates(*c);
        c->punch();
        next_punch = now + kPunchBurst + kPunchRetry;
      }
    } else if (now - c->direct_heard > kDirectSilence) {
      logger()->info("direct path to {} stopped answering", c->peer.to_hex());
      c->migrate(*c->relay_path, true);
      // The NAT may map us anew: learn the address before offering it.
      ep.ask_public_address();
      next_punch = now + kDirectPing;
    } else {
      auto ping = ping_packet(c->peer, c->punch_nonce);
      bool wb = false;
      ep.send(c->remote, ping.data(), ping.size(), wb);
    }
    tick.expires_after(c->relayed ? kPunchInterval * 5 : kDirectPing);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace mq::p2p
