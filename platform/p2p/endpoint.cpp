/*
 * Runs a peer-to-peer QUIC endpoint: one UDP socket, its connections and its relay links, with a
 * thread of its own for each endpoint. Endpoint::bind starts the thread and runs State::open on
 * it; later calls that touch the connections or routes go there through on(). Datagrams enter by
 * receive_loop and dispatch, which separates probes from QUIC packets and finds or creates the
 * connection. They leave by send, which queues them for a relay or hands them to the socket. close
 * ends connections and relays but leaves the thread running; ~State stops and joins it.
 */
#include "platform/p2p/endpoint.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include "platform/async/cloexec.hpp"
#include "platform/p2p/endpoint_state.hpp"
#include "platform/p2p/holepunch.hpp"
#include "platform/p2p/relay_wire.hpp"

#ifndef MQ_DEFAULT_RELAY_URL
#define MQ_DEFAULT_RELAY_URL "http://127.0.0.1:3340/"
#endif

namespace mq::p2p {

// Gives one line of text for logs and errors; connect puts it behind the peer's id when a dial
// fails.
std::string CloseInfo::to_string() const {
  const char* who = by_peer ? "by peer" : "locally";
  switch (kind) {
    case Kind::Application:
      return fmt::format("connection closed {} with code {} ({})", who, code, reason);
    case Kind::IdleTimeout:
      return "connection timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::Transport:
      break;
  }
  // No error code: this side gave up for the reason it names (a handshake
  // that timed out, a peer the relay does not know), nothing broke.
  if (code == 0 && !by_peer && !reason.empty()) return reason;
  std::string s = fmt::format("connection closed {} with transport error 0x{:x}", who, code);
  // QUIC carries TLS alerts as transport errors 0x100 plus the alert number, so 0x12a is reported
  // as tls alert 42.
  if (code > 0x100 && code < 0x200) s += fmt::format(" (tls alert {})", code - 0x100);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

// Gives a normalised form, not the text as typed: scheme and host in lower case, an empty path as
// "/". open and connect look relays up by this string, so two spellings of one URL share a relay.
// A port that is written out stays in the result, even if it is the scheme's default.
Result<std::string> parse_relay_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return err("invalid relay url {:?}: {}", std::string(text), u.error().message());
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return err("relay url {:?} must use http or https", std::string(text));
  if (u->host().empty()) return err("relay url {:?} names no host", std::string(text));
  if (u->has_userinfo() || u->has_query() || u->has_fragment())
    return err("relay url {:?} must have no user, query or fragment", std::string(text));
  std::string host(u->encoded_host());
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  std::string out = scheme + "://" + host;
  if (u->has_port()) {
    // Boost.URL gives 0 for an empty port or one that does not fit 16 bits, so this rejects those
    // as well as a literal 0.
    if (u->port_number() == 0) return err("relay url {:?} has an invalid port", std::string(text));
    out += ":" + std::to_string(u->port_number());
  }
  return out + path;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:4433" gives
// "[::1]" and "4433", and the brackets then come off. Port 0 is accepted.
Result<std::pair<asio::ip::address, std::uint16_t>> parse_ip_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err("{:?} is not ADDR:PORT", std::string(text));
  auto host = text.substr(0, colon), digits = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return err("{:?} names no IP address", std::string(text));
  // from_chars stops at the first non-digit ("1 2", "0x10"): the digits
  // must be the whole rest.
  unsigned port = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // 70000 fits in `unsigned` and is caught by the range test alone; a number too big for
  // `unsigned` is caught by `perr`.
  if (digits.empty() || perr != std::errc() || end != digits.data() + digits.size() || port > 65535)
    return err("{:?} has no valid port", std::string(text));
  return std::make_pair(addr, static_cast<std::uint16_t>(port));
}

// A built-in URL that does not parse gives an empty list rather than an error, and the endpoint
// then starts without a relay.
std::vector<std::string> default_relay_urls() {
  auto u = parse_relay_url(MQ_DEFAULT_RELAY_URL);
  if (!u) return {};
  return {*u};
}

// ---------------------------------------------------------------- endpoint

namespace {

// The endpoint threads of this process. A thread whose endpoint was dropped
// on the thread itself cannot be joined there; it waits in `unjoined` until
// it has finished (its id is then in `done`) and someone reaps it.
struct EndpointThreads {
  // Guards the other members. A thread takes it as its last step, so ~State must not hold it while
  // joining a thread that may still be running.
  std::mutex mu;
  std::condition_variable cv;
  // Raised by bind before the thread starts and lowered by the thread at its end, so a thread
  // about to start is already counted.
  int live = 0;
  std::vector<std::thread> unjoined;
  std::set<std::thread::id> done;

  void reap() {  // with `mu` held
    // A thread whose id is not in `done` yet is left for a later call, so reaping does not wait
    // for work still running.
    std::erase_if(unjoined, [&](std::thread& t) {
      if (!done.erase(t.get_id())) return false;
      t.join();  // it has left its work behind: only its exit remains
      return true;
    });
  }
};

EndpointThreads& endpoint_threads() {
  static auto* t = new EndpointThreads();  // outlives threads still ending at exit
  return *t;
}

// Holds the runner by shared_ptr because the State may be destroyed by a handler inside io.run();
// the io context must outlive that call.
void run_endpoint_thread(std::shared_ptr<Endpoint::State::Runner> runner) {
  runner->io.run();
  runner.reset();
  // Relay logins sign with OpenSSL on this thread, which keeps per-thread
  // state (its error queue). Free it here rather than in the thread's exit
  // destructors: a process that is exiting may already have torn those down.
  OPENSSL_thread_stop();
  auto& threads = endpoint_threads();
  std::lock_guard lock(threads.mu);
  // The count and the id change under one lock, so whoever sees `live` at 0 also finds the ids
  // that reap needs for joining.
  --threads.live;
  threads.done.insert(std::this_thread::get_id());
  threads.cv.notify_all();
}

}  // namespace

// Dropping the work guard and stopping the io context makes run() return without running the
// handlers still queued. What follows depends on which thread let go of the last reference.
Endpoint::State::~State() {
  if (cred) gnutls_certificate_free_credentials(cred);
  runner->work.reset();
  runner->io.stop();
  if (runner->thread.get_id() == std::this_thread::get_id()) {
    // The thread cannot join itself: it ends by itself, and whoever waits
    // for the endpoint threads joins it.
    std::lock_guard lock(endpoint_threads().mu);
    endpoint_threads().unjoined.push_back(std::move(runner->thread));
  } else if (runner->thread.joinable()) {
    // The id is read before the join because a joined std::thread no longer has one. It is then
    // taken out of `done`, or a later thread that gets the same id could be taken for finished
    // while it still runs.
    auto id = runner->thread.get_id();
    runner->thread.join();
    std::lock_guard lock(endpoint_threads().mu);
    endpoint_threads().done.erase(id);
  }
}

// Checks the options and loads the keys before it touches the network. An error returns at once
// with whatever is open so far, and bind then calls close to release it.
Status Endpoint::State::open() {
  if (!opts.secret.valid()) return err("no secret key");
  if (opts.alpns.empty()) return err("no application protocol given");
  MQ_TRY(make_credentials(opts.secret, &cred));
  if (opts.dns_publish) dns_key = MQ_TRY_CTX(dns::Key::load(*opts.dns_publish), "publishing in DNS");
  boost::system::error_code ec;
  async::open_cloexec(sock, opts.bind_address.protocol(), ec);
  if (ec) return err("udp socket: {}", ec.message());
  sock.bind(opts.bind_address, ec);
  if (ec) return err("binding udp {}: {}", fmt::to_string(opts.bind_address.port()), ec.message());
  // receive_loop reads until the socket has nothing more; a blocking socket would stall the whole
  // endpoint thread there.
  sock.non_blocking(true);
  // Asks for 8 MiB each way. The result is ignored, since smaller buffers still work.
  sock.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  // Read back from the socket because binding to port 0 lets the system choose one.
  port = sock.local_endpoint().port();
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret.data(), reset_secret.size());
  // An unset list means the default relay, while a list that is set but empty means no relays.
  std::vector<std::string> urls = opts.relay_urls ? *opts.relay_urls : default_relay_urls();
  for (auto& u : urls) {
    auto parsed = MQ_TRY_CTX(parse_relay_url(u), "relay url");
    if (!relay_index(parsed)) relays.push_back(std::make_unique<Relay>(ex(), parsed, true));
  }
  update_address();
  receive_loop();
  for (std::size_t i = 0; i < relays.size(); ++i) start_relay(relays[i]->url, true);
  if (opts.direct && !relays.empty()) asio::co_spawn(ex(), discover_public_address(shared_from_this()), asio::detached);
  if (dns_key) asio::co_spawn(ex(), publish_address(shared_from_this()), asio::detached);
  return ok();
}

// Reads in batches: wait until readable, take up to 256 datagrams, flush the connections, wait
// again. The limit lets timers and other coroutines on this thread have their turn under steady
// traffic. The handler holds a reference to the State, so the State lives at least until the wait
// ends, as it does when close shuts the socket.
void Endpoint::State::receive_loop() {
  sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed) return;
    std::vector<std::shared_ptr<Connection::State>> touched;
    for (int i = 0; i < 256; ++i) {
      udp::endpoint from;
      boost::system::error_code rec;
      std::size_t n = self->sock.receive_from(asio::buffer(self->rbuf), from, 0, rec);
      // Usually the socket is empty. Another error also ends just this batch, and the next wait is
      // still armed below.
      if (rec) break;
      self->dispatch(self->rbuf.data(), n, from);
    }
    // Walks a copy, which keeps the connections alive and the loop valid if the set changes during
    // a flush.
    auto conns = self->conns;  // every connection touched above writes once
    for (auto& c : conns) c->flush();
    self->receive_loop();
  });
}

// Sorts one datagram. Probes are handled first and do not reach QUIC; the rest goes to the
// connection that owns its destination id, or may open a new one. What fits nowhere is dropped
// without a reply.
void Endpoint::State::dispatch(const std::uint8_t* p, std::size_t n, const udp::endpoint& from) {
  if (n < kMinDatagram) return;
  if (is_probe(p, n)) {
    // Any endpoint answers: whether it is the one dialled is for TLS to
    // tell, with a clear error, not for an unauthenticated probe.
    if (std::equal(kPing.begin(), kPing.end(), p) && n == kPing.size() + 32 + 8 && opts.direct) {
      std::array<std::uint8_t, 13> pong;
      std::copy(kPong.begin(), kPong.end(), pong.begin());
      // The 8-byte nonce sits at offset 37, after the 5-byte prefix and 32 further bytes. It is
      // echoed behind the pong's own prefix, making 13 bytes.
      std::copy(p + 37, p + 45, pong.begin() + 5);
      bool wb = false;
      // Goes through send, so a ping that came by a relay is answered by it. If the socket is full
      // the pong is simply lost.
      send(from, pong.data(), pong.size(), wb);
    } else if (std::equal(kPong.begin(), kPong.end(), p) && n == kPong.size() + 8) {
      std::uint64_t nonce;
      std::memcpy(&nonce, p + 5, 8);
      auto it = probes.find(nonce);
      // The first answer to a waiting probe fixes its address; later pongs with that nonce, and
      // nonces not in `probes`, go to on_pong.
      if (it != probes.end() && !it->second) {
        it->second = from;
        probe_sig.notify();
      } else {
        on_pong(nonce, from);
      }
    } else if (holepunch::is_answer({p, n})) {
      on_reflected({p, n}, from);
    } else if (holepunch::is_candidates({p, n}) && route_peer.contains(from)) {
      // Only through a relay, which vouches for the sender's id.
      on_candidates(from, {p, n});
    }
    return;
  }
  if (n < kMinQuicPacket) return;
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection id, so ids this endpoint issues
  // must be kCidLen bytes long. A version ngtcp2 does not support also ends here.
  if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kCidLen) != 0) return;
  // Found by connection id rather than by sender address, so a connection is still recognised when
  // its packets arrive by another path.
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  std::shared_ptr<Connection::State> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    // While closing, known connections still get their packets, which draining needs, but no new
    // one starts.
    if (closing) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, p, n) != 0) return;
    c = std::make_shared<Connection::State>(shared_from_this(), from, true);
    if (route_peer.contains(from)) c->start_on_relay(from);
    if (auto st = c->init(&hd, opts.alpns); !st) {
      logger()->debug("incoming connection refused: {}", st.error().to_string());
      c->destroy();
      return;
    }
  }
  // The packet that created a connection is fed to it here too, since it carries the start of the
  // handshake.
  c->on_read(p, n, from);
}

// Sends `n` bytes of datagrams of `segment` bytes each (0: one datagram);
// gives how many bytes left, which falls short only when the socket is full.
std::size_t Endpoint::State::send(const udp::endpoint& to, const std::uint8_t* p, std::size_t n,
                                  bool& would_block, std::size_t segment) {
  // Callers need not know whether a peer is relayed: `to` may be an address that stands for a peer
  // behind a relay, and route_peer tells which relay and id it means.
  would_block = false;
  if (segment == 0 || segment > n) segment = n;
  if (auto it = route_peer.find(to); it != route_peer.end()) {
    it->second.used = Clock::now();
    auto& r = *relays[it->second.peer.first];
    for (std::size_t off = 0; off < n; off += segment) {
      // About 4 MiB may wait per relay. Past that, or while the relay is down, the rest is dropped
      // yet reported as sent, so the relay path does not set would_block and QUIC's loss recovery
      // takes over.
      if (!r.connected || r.out_bytes > (4u << 20)) break;  // lost, like any datagram
      std::size_t k = std::min(segment, n - off);
      std::string m;
      m.reserve(1 + 32 + k);
      m += char(relay_wire::kSend);
      m.append(reinterpret_cast<const char*>(it->second.peer.second.bytes.data()), 32);
      m.append(reinterpret_cast<const char*>(p + off), k);
      r.out_bytes += m.size();
      r.out.push_back(std::move(m));
    }
    r.out_sig.notify();
    return n;
  }
  return send_udp(to, p, n, would_block, segment);
}

// Sends a batch in one system call where the kernel can cut it up, otherwise one datagram at a
// time. With 3000 bytes and a segment of 1200 the datagrams are 1200, 1200 and 600 bytes.
std::size_t Endpoint::State::send_udp(const udp::endpoint& to, const std::uint8_t* p, std::size_t n,
                                      bool& would_block, std::size_t segment) {
  auto blocked = [](int e) { return e == EAGAIN || e == EWOULDBLOCK; };
  if (segment < n && gso) {
    iovec iov{const_cast<std::uint8_t*>(p), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = socklen_t(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg16 = std::uint16_t(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    if (::sendmsg(sock.native_handle(), &msg, 0) >= 0) return n;
    if (blocked(errno)) {
      would_block = true;
      return 0;
    }
    if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // The kernel or the device cannot segment: one datagram at a time
      // from now on.
      logger()->debug("udp segmentation offload unavailable: {}", std::strerror(errno));
      // Switched off for the life of the endpoint. EINVAL instead leaves it on and sends only this
      // batch by the loop below, as the kernel may be refusing just this size or count.
      gso = false;
    } else if (errno != EINVAL) {
      return n;  // lost, like any datagram
    }
  }
  for (std::size_t off = 0; off < n; off += segment) {
    std::size_t k = std::min(segment, n - off);
    if (::sendto(sock.native_handle(), p + off, k, 0, to.data(), socklen_t(to.size())) < 0 &&
        blocked(errno)) {
      would_block = true;
      // Gives the bytes already handed over, so the caller can resume there: if the third of 1200,
      // 1200 and 600 blocks, the result is 2400. Errors other than a full socket lose that one
      // datagram and the loop goes on.
      return off;
    }
  }
  return n;
}

// Picks one path, then does the handshake over it. A direct address that answers a probe wins;
// otherwise the first relay URL that parses is used, and failing that a home relay.
Task<Result<Connection>> Endpoint::State::connect(EndpointAddr a, std::string alpn) {
  if (closing) co_return err("endpoint closed");
  if (opts.dns_lookup && a.relay_urls.empty() && a.direct_addresses.empty()) a = co_await look_up(shared_from_this(), a.id);
  // Checked again because close may have begun while the lookup was suspended.
  if (closing) co_return err("endpoint closed");
  udp::endpoint remote;
  bool relayed_path = false;
  std::optional<udp::endpoint> direct;
  if (opts.direct && !a.direct_addresses.empty()) direct = co_await probe_direct(a);
  if (direct) {
    remote = *direct;
  } else {
    std::optional<std::size_t> idx;
    for (auto& u : a.relay_urls) {
      auto parsed = parse_relay_url(u);
      if (!parsed) continue;
      idx = relay_index(*parsed);
      if (!idx) {
        // Appended, not inserted: routes name their relay by its index in this vector, so existing
        // entries must keep their places.
        relays.push_back(std::make_unique<Relay>(ex(), *parsed, false));
        idx = relays.size() - 1;
        start_relay(*parsed, false);
      }
      break;
    }
    if (!idx) {
      for (std::size_t i = 0; i < relays.size(); ++i)
        if (relays[i]->home) {
          idx = i;
          break;
        }
    }
    if (!idx) co_return err("no path to endpoint {}: no direct address answered and no relay", a.id.to_hex());
    // dial_timeout here bounds the wait for the relay link; the handshake that follows is not
    // measured against it.
    auto deadline = Clock::now() + opts.dial_timeout;
    while (!relays[*idx]->connected && !closing) {
      if (!co_await relays[*idx]->state_sig.wait_until(deadline)) {
        auto& why = relays[*idx]->last_error;
        co_return err("relay {} is not reachable{}{}", relays[*idx]->url, why.empty() ? "" : ": ", why);
      }
    }
    auto route = relay_route(*idx, a.id);
    if (!route)
      co_return err("connecting to {}: already {} peers through relays", a.id.to_hex(), opts.limits.relay_peers);
    // From here on the relayed peer is handled as an ordinary UDP address, which send turns back
    // into relay and id.
    remote = *route;
    relayed_path = true;
  }
  auto c = std::make_shared<Connection::State>(shared_from_this(), remote, false);
  // Must be set before the handshake, so that a different endpoint answering at this address is
  // recognised and reported by its id.
  c->expect_peer = a.id;
  if (relayed_path) c->start_on_relay(remote);
  if (auto st = c->init(nullptr, {alpn}); !st) {
    c->destroy();
    co_return std::move(st).error();
  }
  // A dialler speaks first. No datagram has arrived that would make receive_loop flush this
  // connection, so the first packet has to be pushed out here.
  c->flush();
  while (!c->established && !c->close_info) co_await c->sig.wait();
  if (!c->established) {
    if (c->wrong_peer)
      co_return err("connecting to {}: reached endpoint {} instead", a.id.to_hex(), c->peer.to_hex());
    co_return err("connecting to {}: {}", a.id.to_hex(), c->close_info->to_string());
  }
  if (relayed_path && opts.direct) asio::co_spawn(ex(), keep_path(c), asio::detached);
  co_return Connection{c};
}

// Works in stages: refuse new connections, optionally let the present ones finish for up to
// `drain`, close what is left, then tear down relays and socket. `closing` marks the start and
// `closed` the end; calls test one or the other.
Task<void> Endpoint::State::close(std::optional<std::chrono::milliseconds> drain) {
  if (closed) co_return;
  closing = true;
  // Wakes pending accepts, which fail once the backlog is empty.
  accept_sig.notify();
  if (drain) {
    auto deadline = Clock::now() + *drain;
    while (!conns.empty()) {
      if (!co_await conns_sig.wait_until(deadline)) break;
    }
  }
  auto now = conns;
  for (auto& c : now) {
    if (c->closing) continue;
    c->close_app(0, "endpoint closing");
  }
  // The closing connections linger for 3 PTO; bound the wait anyway.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!conns.empty()) {
    if (!co_await conns_sig.wait_until(deadline)) break;
  }
  now = conns;
  for (auto& c : now) c->destroy();
  for (auto& r : relays) {
    // Set before the signals, so that whatever wakes on them already sees the relay as stopping.
    r->stopping = true;
    r->connected = false;
    r->out_sig.notify();
    r->state_sig.notify();
    r->cut();
  }
  // Must come before the signals below: a waiter in address_changed tests it on waking and would
  // otherwise go back to sleep.
  closed = true;
  port_mapper.reset();  // gives the mapping back to the gateway
  boost::system::error_code ec;
  sock.close(ec);
  backlog.clear();
  by_cid.clear();
  accept_sig.notify();
  addr_sig.notify();
  probe_sig.notify();
  reflect_sig.notify();
  // The thread keeps running until the last handle is gone, so that calls
  // on a closed endpoint fail instead of waiting forever.
}

// ---------------------------------------------------------------- handles

bool wait_for_endpoint_threads(std::chrono::milliseconds limit) {
  auto& threads = endpoint_threads();
  std::unique_lock lock(threads.mu);
  bool all = threads.cv.wait_for(lock, limit, [&] { return threads.live == 0; });
  threads.reap();
  return all;
}

namespace {

// An endpoint thread frees OpenSSL's state for itself as it ends; one that
// ends after the library's own exit handler has run loses that state. The
// process's exit waits a moment for such threads first: handlers run in the
// reverse order of their registration, and this one comes after OpenSSL's.
void wait_at_exit_for_endpoint_threads_once() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Makes OpenSSL register its exit handler now, so that the one below is registered later and
    // runs earlier.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { (void)wait_for_endpoint_threads(std::chrono::seconds(2)); });
  });
}

}  // namespace

// Starts the thread first and opens the State on it, so the socket and its handlers belong to that
// thread from the beginning. On success the handle is returned with the port and receive loop
// ready.
Task<Result<Endpoint>> Endpoint::bind(BindOptions options) {
  wait_at_exit_for_endpoint_threads_once();
  auto st = std::make_shared<State>(std::move(options));
  auto runner = st->runner;
  {
    auto& threads = endpoint_threads();
    std::lock_guard lock(threads.mu);
    threads.reap();
    ++threads.live;
  }
  runner->thread = std::thread(run_endpoint_thread, runner);
  // The State is passed as a parameter, so the coroutine's frame holds its own reference while it
  // runs on the other thread.
  auto opened = co_await on(st, [](std::shared_ptr<State> s) -> Task<Status> { co_return s->open(); }(st));
  if (!opened) {
    // open can fail with the socket already bound, for example on a bad relay URL, so it is closed
    // on its own thread before the error is returned.
    co_await on(st, [](std::shared_ptr<State> s) -> Task<void> { co_await s->close(std::nullopt); }(st));
    co_return std::move(opened).error().context("binding the endpoint");
  }
  co_return Endpoint{st};
}

const EndpointId& Endpoint::id() const { return state_->opts.secret.public_key(); }
std::uint16_t Endpoint::port() const { return state_->port; }

// Takes a lock instead of going to the endpoint thread, so it can be called from any thread
// without waiting for a coroutine. Version and address are copied together and so match.
std::pair<std::uint64_t, EndpointAddr> Endpoint::address() const {
  std::lock_guard lock(state_->addr_mutex);
  return {state_->addr_version, state_->addr};
}

// Pass the version last seen. If the address changed before this call, it returns at once: with 3
// seen and 4 current there is no wait, so no change is missed between two calls.
Task<Result<std::pair<std::uint64_t, EndpointAddr>>> Endpoint::address_changed(std::uint64_t seen) {
  co_return co_await on(state_, [](std::shared_ptr<State> s, std::uint64_t seen)
                                    -> Task<Result<std::pair<std::uint64_t, EndpointAddr>>> {
    while (!s->closed && s->addr_version == seen) co_await s->addr_sig.wait();
    if (s->closed) co_return err("endpoint closed");
    co_return std::make_pair(s->addr_version, s->addr);
  }(state_, seen));
}

Task<std::size_t> Endpoint::relayed_peers() {
  co_return co_await on(state_, [](std::shared_ptr<State> s) -> Task<std::size_t> {
    // Expired routes go first, so that they are not counted.
    s->expire_routes(false);
    co_return s->route_peer.size();
  }(state_));
}

// Online means that the address lists a relay. An endpoint that never gets one waits here until it
// is closed, which ends the wait with an error.
Task<Result<EndpointAddr>> Endpoint::wait_online() {
  for (;;) {
    auto [version, addr] = address();
    if (!addr.relay_urls.empty()) co_return addr;
    MQ_CO_TRY_VOID(co_await address_changed(version));
  }
}

Task<Result<Connection>> Endpoint::accept() {
  co_return co_await on(state_, [](std::shared_ptr<State> s) -> Task<Result<Connection>> {
    for (;;) {
      // The backlog is emptied before `closing` is tested, so connections queued before a close
      // began can still be accepted. Those that died while waiting are skipped.
      while (!s->backlog.empty()) {
        auto c = s->backlog.front();
        s->backlog.pop_front();
        if (!c->dead) co_return Connection{c};
      }
      if (s->closing) co_return err("endpoint closed");
      co_await s->accept_sig.wait();
    }
  }(state_));
}

Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  co_return co_await on(state_, state_->connect(std::move(addr), std::move(alpn)));
}

// With both lists empty, connect asks DNS if a lookup is configured, and otherwise relies on a
// home relay.
Task<Result<Connection>> Endpoint::connect(EndpointId id, std::string alpn) {
  return connect(EndpointAddr{id, {}, {}}, std::move(alpn));
}

Task<void> Endpoint::close(std::optional<std::chrono::milliseconds> drain) {
  co_await on(state_, state_->close(drain));
}

}  // namespace mq::p2p
