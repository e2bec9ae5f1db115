#include "platform/p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/async/cloexec.hpp"
#include "platform/base/log.hpp"
#include "platform/p2p/holepunch.hpp"
#include "platform/p2p/portmap.hpp"
#include "platform/p2p/relay_wire.hpp"

#ifndef MQ_DEFAULT_RELAY_URL
#define MQ_DEFAULT_RELAY_URL "http://127.0.0.1:3340/"
#endif

// GnuTLS otherwise initialises itself in a constructor at every start of
// the program, building its ASN.1 trees and seeding its generator: tens of
// pages touched by every command, most of which never open an endpoint.
// The endpoint initialises it when it first needs it (init_tls_library).
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace mq::p2p {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

auto logger() {
  static auto l = log::get("marrowquilld::p2p");
  return l;
}

ngtcp2_tstamp now_ts() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

constexpr std::size_t kCidLen = 18;
// A write is handed to the endpoint's thread in pieces of this size.
constexpr std::size_t kWritePiece = 1 << 20;
// Direct-path probes share the socket with QUIC. A zero first byte alone
// does not tell them apart: peers grease the fixed bit (ngtcp2 always allows
// it), so one short-header packet in about 32 starts with zero too. What
// follows it there is the connection id we issued, and none of ours starts
// with the probe's "mqp".
constexpr std::array<std::uint8_t, 5> kPing{0, 'm', 'q', 'p', 'i'};
constexpr std::array<std::uint8_t, 5> kPong{0, 'm', 'q', 'p', 'o'};
constexpr auto kProbeWait = std::chrono::milliseconds(300);
// Hole punching: both sides send pings to each other's candidates for a
// burst, since each NAT only lets the other's pings in after its own went
// out. A connection on the relay tries again after a pause (a symmetric NAT
// never lets it through, so the pause is not short).
constexpr auto kPunchBurst = std::chrono::milliseconds(3000);
constexpr auto kPunchInterval = std::chrono::milliseconds(100);
constexpr auto kPunchRetry = std::chrono::milliseconds(5000);
constexpr auto kPunchGap = std::chrono::milliseconds(1000);
// A direct path is pinged this often, which also keeps the NATs' mappings
// open; silent for kDirectSilence, the connection goes back to the relay.
constexpr auto kDirectPing = std::chrono::milliseconds(1000);
constexpr auto kDirectSilence = std::chrono::milliseconds(3000);
// How often the public address is asked again while nothing else asks.
constexpr auto kReflectRefresh = std::chrono::seconds(25);
// Nothing shorter than a pong means anything to us, and QUIC packets are
// never shorter than 21 bytes. An empty datagram in particular must never
// reach ngtcp2, which asserts on it: anyone could stop the endpoint with one.
constexpr std::size_t kMinDatagram = kPong.size() + 8;
constexpr std::size_t kMinQuicPacket = 21;
// Relayed peers get addresses in 0.0.0.0/8, which never appear on a wire.
constexpr std::uint16_t kRelayPort = 1;
// Packets through a relay ride on TCP, and loopback takes 64 KiB datagrams:
// on those paths a packet carries this much (a relay message stays within
// its limit), so a relay forwards some forty times fewer messages and both
// ends encrypt and dispatch that many fewer packets.
constexpr std::size_t kLargePacket = 60000;
// One sendmsg hands the kernel up to this many bytes of equal-sized
// packets (UDP segmentation offload), within its 64-segment limit.
constexpr std::size_t kMaxBatchBytes = 65000;
constexpr std::size_t kMaxBatchPackets = 64;
// Deadlines nearer than this are handled without a kernel timer.
constexpr ngtcp2_tstamp kSoonNs = 20'000;

bool is_probe(const std::uint8_t* p, std::size_t n) {
  return n >= 4 && std::equal(kPing.begin(), kPing.begin() + 4, p);
}

void fresh_cid(std::uint8_t* data, std::size_t len) {
  do {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, len);
  } while (len >= 3 && std::equal(kPing.begin() + 1, kPing.begin() + 4, data));
}

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A broadcast wake-up for coroutines on one thread: waiters re-check their
// condition after every wake-up. The expiry stays at "never", so cancel()
// wakes exactly the waits pending at that moment.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  Task<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // False when the deadline passed first.
  Task<bool> wait_until(Clock::time_point deadline) {
    asio::steady_timer t(timer_.get_executor(), deadline);
    auto r = co_await (wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

bool pubkey_raw(gnutls_pubkey_t pk, EndpointId& out) {
  if (gnutls_pubkey_get_pk_algorithm(pk, nullptr) != GNUTLS_PK_EDDSA_ED25519) return false;
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, 0) < 0) return false;
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  if (ok) std::memcpy(out.bytes.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  return ok;
}

std::string tls_error(int rv) { return gnutls_strerror(rv); }

struct Chunk {
  std::vector<std::uint8_t> data;
  std::uint64_t offset;
};

udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint e;
  std::memcpy(e.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_storage)));
  e.resize(a.addrlen);
  return e;
}

// A direct-path ping: the id of the endpoint meant and a nonce the pong
// gives back.
std::array<std::uint8_t, 45> ping_packet(const EndpointId& to, std::uint64_t nonce) {
  std::array<std::uint8_t, 45> ping;
  std::copy(kPing.begin(), kPing.end(), ping.begin());
  std::copy(to.bytes.begin(), to.bytes.end(), ping.begin() + 5);
  std::memcpy(ping.data() + 37, &nonce, 8);
  return ping;
}

// Relay routes are made-up addresses in 0.0.0.0/8; a peer offering one as a
// candidate would have us send its pings into a relay.
bool is_route_address(const udp::endpoint& e) {
  return e.address().is_v4() && (e.address().to_v4().to_uint() >> 24) == 0;
}

// Received bytes not yet read, in one buffer kept across packets. A fresh
// allocation per packet made the allocator hand pages back to the kernel and
// fault them in again, which cost more than all the copying.
class RxBuffer {
 public:
  bool empty() const { return head_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - head_; }
  void append(const std::uint8_t* d, std::size_t n) {
    if (empty()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ >= bytes_.size() / 2) {
      bytes_.erase(0, head_);  // each byte moves at most once on average
      head_ = 0;
    }
    bytes_.append(reinterpret_cast<const char*>(d), n);
  }
  std::size_t take(std::span<std::byte> out) {
    std::size_t k = std::min(out.size(), size());
    std::memcpy(out.data(), bytes_.data() + head_, k);
    head_ += k;
    // A burst may have grown the buffer to a whole window: give that back
    // once it is read.
    if (empty() && bytes_.capacity() > kKeep) clear();
    return k;
  }
  void clear() {
    bytes_ = std::string();
    head_ = 0;
  }

 private:
  static constexpr std::size_t kKeep = 1 << 20;
  std::string bytes_;
  std::size_t head_ = 0;
};

}  // namespace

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
  if (code > 0x100 && code < 0x200) s += fmt::format(" (tls alert {})", code - 0x100);
  if (!reason.empty()) s += ": " + reason;
  return s;
}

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
    if (u->port_number() == 0) return err("relay url {:?} has an invalid port", std::string(text));
    out += ":" + std::to_string(u->port_number());
  }
  return out + path;
}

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
  if (digits.empty() || perr != std::errc() || end != digits.data() + digits.size() || port > 65535)
    return err("{:?} has no valid port", std::string(text));
  return std::make_pair(addr, static_cast<std::uint16_t>(port));
}

std::vector<std::string> default_relay_urls() {
  auto u = parse_relay_url(MQ_DEFAULT_RELAY_URL);
  if (!u) return {};
  return {*u};
}

// ---------------------------------------------------------------- state

struct RecvStream::State {
  State(std::shared_ptr<Connection::State> c, std::int64_t i, asio::any_io_executor ex)
      : conn(std::move(c)), id(i), sig(ex) {}
  std::shared_ptr<Connection::State> conn;
  std::int64_t id;
  Signal sig;
  // receive side: data not yet read, in arrival order (ngtcp2 delivers in order)
  RxBuffer rx;
  // A read waiting on an empty buffer: bytes go straight into its buffer.
  std::span<std::byte> reader;
  std::size_t reader_got = 0;
  bool reader_waiting = false;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool read_stopped = false;
  // send side: chunks stay put until acknowledged, ngtcp2 keeps pointers
  std::deque<Chunk> chunks;
  std::uint64_t tx_end = 0, tx_sent = 0, tx_acked = 0;
  bool fin_pending = false, fin_sent = false, blocked = false, closed = false;
  std::optional<std::uint64_t> write_stopped;
  bool pending() const { return tx_sent < tx_end || (fin_pending && !fin_sent); }
};

using StreamPtr = std::shared_ptr<RecvStream::State>;

struct Relay;

struct Endpoint::State : std::enable_shared_from_this<Endpoint::State> {
  // The io_context lives in its own block shared with its thread, so that the
  // last handle may even be dropped on the endpoint's own thread.
  struct Runner {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  explicit State(BindOptions o)
      : runner(std::make_shared<Runner>()),
        opts(std::move(o)),
        sock(runner->io),
        accept_sig(runner->io.get_executor()),
        addr_sig(runner->io.get_executor()),
        probe_sig(runner->io.get_executor()),
        conns_sig(runner->io.get_executor()),
        reflect_sig(runner->io.get_executor()) {}
  ~State();

  asio::any_io_executor ex() { return runner->io.get_executor(); }
  Status open();
  void receive_loop();
  void dispatch(const std::uint8_t* p, std::size_t n, const udp::endpoint& from);
  std::size_t send(const udp::endpoint& to, const std::uint8_t* p, std::size_t n, bool& would_block,
                   std::size_t segment = 0);
  std::size_t send_udp(const udp::endpoint& to, const std::uint8_t* p, std::size_t n, bool& would_block,
                       std::size_t segment);
  void update_address();
  void start_relay(const std::string& url, bool home);
  std::optional<std::size_t> relay_index(const std::string& url) const;
  Result<asio::ssl::context*> relay_tls();
  std::optional<udp::endpoint> relay_route(std::size_t relay, const EndpointId& peer);
  void hold_route(const udp::endpoint& route, int change);
  void expire_routes(bool make_room);
  void relayed(std::size_t relay, const EndpointId& from, const std::uint8_t* p, std::size_t n);
  void relay_not_here(std::size_t relay, const EndpointId& peer);
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  Task<std::optional<udp::endpoint>> probe_direct(const EndpointAddr& addr);
  void send_candidates(Connection::State& c);
  void on_candidates(const udp::endpoint& route, std::span<const std::uint8_t> m);
  void on_pong(std::uint64_t nonce, const udp::endpoint& from);
  void on_reflected(std::span<const std::uint8_t> m, const udp::endpoint& from);
  void ask_public_address() {
    reflect_wanted = true;
    reflect_sig.notify();
  }
  Task<void> close(std::optional<std::chrono::milliseconds> drain);

  std::shared_ptr<Runner> runner;
  BindOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  udp::socket sock;
  std::uint16_t port = 0;
  bool gso = true;  // cleared when the kernel or the device refuses segmentation
  std::array<std::uint8_t, 32> reset_secret{};
  std::unordered_map<std::string, std::shared_ptr<Connection::State>> by_cid;
  std::set<std::shared_ptr<Connection::State>> conns;
  std::deque<std::shared_ptr<Connection::State>> backlog;
  Signal accept_sig, addr_sig, probe_sig, conns_sig;
  bool closing = false, closed = false;
  std::vector<std::unique_ptr<Relay>> relays;
  std::unique_ptr<asio::ssl::context> tls_ctx;  // made for the first https relay
  // Peers reached through a relay get a made-up address that stands for
  // (relay, peer id) in QUIC paths.
  // The table's limit bounds the routes no connection has as its relay
  // path: a route that carries a connection is bounded by the connection
  // limits, so peers holding connections open cannot leave a new dial
  // without a route.
  struct RelayRoute {
    std::pair<std::size_t, EndpointId> peer;
    Clock::time_point used;
    std::size_t connections = 0;
  };
  std::map<udp::endpoint, RelayRoute> route_peer;
  std::map<std::pair<std::size_t, EndpointId>, udp::endpoint> peer_route;
  std::size_t routes_in_use = 0;
  std::size_t idle_routes() const { return route_peer.size() - routes_in_use; }
  std::uint32_t next_route = 0;
  Clock::time_point routes_swept{};
  std::map<std::uint64_t, std::optional<udp::endpoint>> probes;
  // Hole punching: the pings of each connection carry a nonce of its own.
  std::map<std::uint64_t, std::weak_ptr<Connection::State>> punches;
  // Our address as the home relay sees our datagrams: what a NAT maps us to.
  std::optional<udp::endpoint> reflexive;
  // A public port the gateway forwards to us, when it offers that.
  std::unique_ptr<portmap::PortMapper> port_mapper;
  std::optional<udp::endpoint> mapped;
  std::optional<std::pair<std::uint64_t, udp::endpoint>> reflect_query;  // nonce, relay
  std::optional<udp::endpoint> reflect_answer;
  bool reflect_wanted = true;
  Signal reflect_sig;
  std::array<std::uint8_t, 65536> rbuf{};
  mutable std::mutex addr_mutex;  // address is read from any thread
  std::uint64_t addr_version = 1;
  EndpointAddr addr;
  std::optional<dns::Key> dns_key;  // with dns_publish
};

struct Relay {
  Relay(asio::any_io_executor ex, std::string u, bool h)
      : url(std::move(u)), home(h), out_sig(ex), state_sig(ex) {}
  std::string url;
  bool home;
  bool connected = false, stopping = false;
  std::deque<std::string> out;
  std::size_t out_bytes = 0;
  Signal out_sig, state_sig;
  // One of the two, by the URL's scheme; `session` counts the connections
  // made, so that a writer of an older one stops.
  std::optional<ws::stream<beast::tcp_stream>> socket;
  std::optional<ws::stream<beast::ssl_stream<beast::tcp_stream>>> tls_socket;
  std::uint64_t session = 0;
  std::string last_error;
  void cut() {
    boost::system::error_code ec;
    if (socket) beast::get_lowest_layer(*socket).socket().close(ec);
    if (tls_socket) beast::get_lowest_layer(*tls_socket).socket().close(ec);
  }
};

struct Connection::State : std::enable_shared_from_this<Connection::State> {
  State(std::shared_ptr<Endpoint::State> e, udp::endpoint rem, bool srv)
      : ep(std::move(e)), remote(rem), server(srv), timer(ep->ex()), sig(ep->ex()), path_sig(ep->ex()) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<State*>(r->user_data)->conn; };
    ref.user_data = this;
    local = ep->sock.local_endpoint();
  }
  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  Status init(const ngtcp2_pkt_hd* hd, const std::vector<std::string>& alpns);
  // The relay route the connection is made on, kept as its fallback.
  void start_on_relay(const udp::endpoint& route) {
    relayed = true;
    relay_path = route;
    ep->hold_route(route, +1);
  }
  void on_read(const std::uint8_t* p, std::size_t n, const udp::endpoint& from);
  void flush();
  void close_app(std::uint64_t code, std::string reason);
  void fail(int liberr);
  void fail_with(CloseInfo info);
  void record_close(const ngtcp2_connection_close_error& cc, bool by_peer);
  void send_close(const ngtcp2_connection_close_error& cc);
  void enter_close_period();
  void destroy();
  void arm_timer();
  void on_expiry();
  // `to` is the path ngtcp2 wrote the packets for.
  bool send_pkt(const udp::endpoint& to, const std::uint8_t* p, std::size_t n, std::size_t segment = 0);
  void note_path();
  void migrate(const udp::endpoint& to, bool immediate);
  void punch();
  // Relay and loopback paths carry large packets; the path ngtcp2 is on
  // decides, and a move being validated uses the size every path carries.
  bool large_packets_path() const {
    if (migrating) return false;
    // Before the connection exists, the path it is made on.
    auto now = conn ? endpoint_of(ngtcp2_conn_get_path(conn)->remote) : remote;
    if (is_route_address(now)) return true;
    return (now.address().is_v4() && now.address().to_v4().is_loopback()) ||
           (now.address().is_v6() && now.address().to_v6().is_loopback());
  }
  std::size_t packet_room() {
    if (!large_packets) return ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    // Path MTU discovery is off for such a connection: anywhere else only
    // the size every QUIC path carries is safe.
    return large_packets_path() ? kLargePacket : NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  }
  StreamPtr stream(std::int64_t sid) {
    auto& s = streams[sid];
    if (!s) s = std::make_shared<RecvStream::State>(shared_from_this(), sid, ep->ex());
    return s;
  }
  // ngtcp2 only moves a connection to a path with another local address,
  // so relay paths get a local address of their own (one no socket has).
  ngtcp2_path path_to(const udp::endpoint& to) {
    const udp::endpoint& from = is_route_address(to) ? relay_local : local;
    return {{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data())),
             ngtcp2_socklen(from.size())},
            {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(to.data())),
             ngtcp2_socklen(to.size())},
            nullptr};
  }

  std::shared_ptr<Endpoint::State> ep;
  udp::endpoint local, remote;
  udp::endpoint relay_local{asio::ip::address_v4(1), kRelayPort};
  bool server;
  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;  // what `timer` waits for
  bool expiry_queued = false;  // a handler for a deadline due now is posted
  Signal sig;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool established = false, closing = false, dead = false, listed = false;
  // Read from any thread by Connection::relayed().
  std::atomic<bool> relayed{false};
  // The relay route the connection started on stays its fallback; the
  // peer's candidate addresses are pinged to find a direct path.
  std::optional<udp::endpoint> relay_path;
  std::vector<udp::endpoint> peer_candidates;
  std::uint64_t punch_nonce = 0;
  Clock::time_point punch_until{}, candidates_sent{}, direct_heard{};
  bool punching = false, migrating = false;
  Signal path_sig;
  bool wrong_peer = false;  // the peer's key was not the one dialled
  bool large_packets = false;  // set up for kLargePacket on relay and loopback paths
  std::optional<EndpointId> expect_peer;
  EndpointId peer;
  std::string alpn;
  std::map<std::int64_t, StreamPtr> streams;
  std::deque<StreamPtr> incoming;
  std::optional<CloseInfo> close_info;
  std::string close_reason;
  std::vector<std::uint8_t> pending_pkt;  // a batch the socket had no room for
  std::size_t pending_segment = 0;
  udp::endpoint pending_to;
  std::vector<std::uint8_t> close_pkt;  // our CONNECTION_CLOSE, repeated on demand
  int close_repeats = 0;
  std::array<std::uint8_t, kMaxBatchBytes> sbuf{};
};

namespace {

Connection::State* conn_of(gnutls_session_t s) {
  auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<Connection::State*>(r->user_data);
}

// Runs when the peer's raw public key arrives; GnuTLS itself then checks the
// CertificateVerify signature made with it.
int verify_peer(gnutls_session_t s) {
  Connection::State* c = conn_of(s);
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return -1;
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return -1;
  EndpointId k;
  bool ok = gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 && pubkey_raw(pk, k);
  gnutls_pubkey_deinit(pk);
  if (!ok) return -1;
  c->peer = k;
  if (c->expect_peer && *c->expect_peer != k) {
    c->wrong_peer = true;
    return -1;
  }
  return 0;
}

// Once per process, before the first GnuTLS call; later endpoints share it.
Status init_tls_library() {
  static const int initialised = gnutls_global_init();
  if (initialised < 0) return err("tls library: {}", tls_error(initialised));
  return ok();
}

Status make_credentials(const SecretKey& key, gnutls_certificate_credentials_t* out) {
  MQ_TRY(init_tls_library());
  gnutls_privkey_t priv;
  if (int rv = gnutls_privkey_init(&priv); rv < 0) return err("tls key: {}", tls_error(rv));
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.seed().data()), 32};
  gnutls_datum_t x{const_cast<std::uint8_t*>(key.public_key().bytes.data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rv < 0) {
    gnutls_privkey_deinit(priv);
    return err("tls key import: {}", tls_error(rv));
  }
  gnutls_pubkey_t pk;
  gnutls_pubkey_init(&pk);
  gnutls_pubkey_import_privkey(pk, priv, 0, 0);
  gnutls_pcert_st pcert;
  if (int rv = gnutls_pcert_import_rawpk(&pcert, pk, 0); rv < 0) {
    gnutls_pubkey_deinit(pk);
    gnutls_privkey_deinit(priv);
    return err("tls raw key: {}", tls_error(rv));
  }
  gnutls_certificate_allocate_credentials(out);
  if (int rv = gnutls_certificate_set_key(*out, nullptr, 0, &pcert, 1, priv); rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return err("tls credentials: {}", tls_error(rv));
  }
  gnutls_certificate_set_verify_function(*out, verify_peer);
  return ok();
}

// ngtcp2 callbacks only change state and wake waiters: packets are written
// after the callback returns, never from inside one.
struct Cb {
  static Connection::State* C(void* ud) { return static_cast<Connection::State*>(ud); }
  static bool peer_initiated(Connection::State* c, std::int64_t sid) {
    return bool(sid & 1) != c->server;
  }
  static int stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
    auto* c = C(ud);
    if (sid & 2) return 0;  // unidirectional streams are not used
    auto s = c->stream(sid);
    if (peer_initiated(c, sid)) {
      c->incoming.push_back(s);
      c->sig.notify();
    }
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn* cn, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                              const std::uint8_t* d, std::size_t n, void* ud, void*) {
    auto* c = C(ud);
    if (sid & 2) {
      ngtcp2_conn_extend_max_stream_offset(cn, sid, n);
      ngtcp2_conn_extend_max_offset(cn, n);
      return 0;
    }
    auto s = c->stream(sid);
    if (s->read_stopped) {
      ngtcp2_conn_extend_max_stream_offset(cn, sid, n);
      ngtcp2_conn_extend_max_offset(cn, n);
    } else if (n) {
      // Credit is returned when the application reads: that bounds what a
      // peer can make us buffer.
      if (s->rx.empty() && s->reader_got < s->reader.size()) {
        std::size_t k = std::min(n, s->reader.size() - s->reader_got);
        std::memcpy(s->reader.data() + s->reader_got, d, k);
        s->reader_got += k;
        d += k;
        n -= k;
      }
      if (n) s->rx.append(d, n);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->sig.notify();
    return 0;
  }
  static int acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t n, void* ud,
                   void*) {
    auto it = C(ud)->streams.find(sid);
    if (it == C(ud)->streams.end()) return 0;
    auto& st = *it->second;
    st.tx_acked = std::max(st.tx_acked, off + n);
    while (!st.chunks.empty() &&
           st.chunks.front().offset + st.chunks.front().data.size() <= st.tx_acked)
      st.chunks.pop_front();
    st.sig.notify();
    return 0;
  }
  static int stream_close(ngtcp2_conn* cn, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                          void*) {
    auto* c = C(ud);
    if (!(sid & 2) && peer_initiated(c, sid)) ngtcp2_conn_extend_max_streams_bidi(cn, 1);
    auto it = c->streams.find(sid);
    if (it != c->streams.end()) {
      it->second->closed = true;
      it->second->sig.notify();
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) {
      it->second->rx_reset = code;
      it->second->sig.notify();
    }
    return 0;
  }
  static int stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) {
      it->second->write_stopped = code;
      it->second->sig.notify();
    }
    return 0;
  }
  static int extend_stream(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
    auto it = C(ud)->streams.find(sid);
    if (it != C(ud)->streams.end()) it->second->blocked = false;
    return 0;
  }
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    C(ud)->sig.notify();
    return 0;
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = C(ud);
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &p) == 0)
      c->alpn.assign(reinterpret_cast<const char*>(p.data), p.size);
    if (c->alpn.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
    // With TLS 1.3 the client completes before the server has checked the
    // client's key; a dialler waits for confirmation instead.
    if (c->server) {
      c->established = true;
      auto& ep = *c->ep;
      if (ep.closing || ep.backlog.size() >= ep.opts.limits.accept_backlog) {
        // Nobody will take it: tell the peer instead of letting it idle out.
        asio::post(ep.ex(), [self = c->shared_from_this()] { self->close_app(0, "endpoint busy"); });
        return 0;
      }
      c->listed = true;
      ep.backlog.push_back(c->shared_from_this());
      ep.accept_sig.notify();
    }
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto* c = C(ud);
    if (!c->server) {
      c->established = true;
      c->sig.notify();
    }
    return 0;
  }
  static void rand(std::uint8_t* d, std::size_t n, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, d, n);
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                     void* ud) {
    auto* c = C(ud);
    fresh_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                     c->ep->reset_secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->ep->by_cid[std::string(reinterpret_cast<char*>(cid->data), cid->datalen)] =
        c->shared_from_this();
    return 0;
  }
  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*,
                             ngtcp2_path_validation_result res, void* ud) {
    auto* c = C(ud);
    if (c->migrating && res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS)
      logger()->debug("direct path to {} did not validate", c->peer.to_hex());
    c->migrating = false;
    return 0;
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    C(ud)->ep->by_cid.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
};

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = Cb::recv_stream_data;
  cb.acked_stream_data_offset = Cb::acked;
  cb.stream_open = Cb::stream_open;
  cb.stream_close = Cb::stream_close;
  cb.stream_reset = Cb::stream_reset;
  cb.stream_stop_sending = Cb::stop_sending;
  cb.extend_max_stream_data = Cb::extend_stream;
  cb.extend_max_local_streams_bidi = Cb::extend_streams;
  cb.handshake_completed = Cb::handshake_completed;
  cb.handshake_confirmed = Cb::handshake_confirmed;
  cb.rand = Cb::rand;
  cb.get_new_connection_id = Cb::new_cid;
  cb.remove_connection_id = Cb::remove_cid;
  cb.path_validation = Cb::path_validation;
  return cb;
}

}  // namespace

// ---------------------------------------------------------------- connection

Status Connection::State::init(const ngtcp2_pkt_hd* hd, const std::vector<std::string>& alpns) {
  const auto& o = ep->opts;
  if (int rv = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                                     GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0)
    return err("tls session: {}", tls_error(rv));
  const char* where = nullptr;
  if (int rv = gnutls_priority_set_direct(tls, kPriority, &where); rv < 0)
    return err("tls priority: {}", tls_error(rv));
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0)
    return err("tls session for quic");
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred);
  if (server) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    // The mandatory flag refuses a mismatching offer but lets a ClientHello
    // without any ALPN through: refuse that here.
    gnutls_handshake_set_hook_function(
        tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
        [](gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) -> int {
          gnutls_datum_t p{};
          return gnutls_alpn_get_selected_protocol(s, &p) == 0 ? 0
                                                               : GNUTLS_E_NO_APPLICATION_PROTOCOL;
        });
  }
  std::vector<gnutls_datum_t> ad;
  for (auto& a : alpns)
    ad.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!ad.empty() &&
      gnutls_alpn_set_protocols(tls, ad.data(), unsigned(ad.size()), server ? GNUTLS_ALPN_MANDATORY : 0) < 0)
    return err("tls alpn");

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(o.initial_rtt).count();
  s.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(o.dial_timeout).count();
  s.max_window = o.limits.connection_window;
  s.max_stream_window = o.limits.stream_window;
  large_packets = large_packets_path();
  if (large_packets) {
    s.no_pmtud = 1;
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = kLargePacket;
  }
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = std::min<std::uint64_t>(1 << 20, o.limits.stream_window);
  p.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_local;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = std::min<std::uint64_t>(4 << 20, o.limits.connection_window);
  p.initial_max_streams_bidi = o.limits.max_streams;
  p.initial_max_streams_uni = 0;
  // Every move to another path uses up a connection id of the peer's; a
  // few spare ones let a connection go direct, back and direct again
  // before the retired ones are replaced.
  p.active_connection_id_limit = 8;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(o.idle_timeout).count();
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fresh_cid(scid.data, kCidLen);
  auto path = path_to(remote);
  auto cb = make_callbacks(server);
  int rv;
  if (server) {
    p.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&conn, &hd->scid, &scid, &path, hd->version, &cb, &s, &p, nullptr,
                                this);
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                nullptr, this);
  }
  if (rv != 0) return err("quic connection: {}", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, std::chrono::duration_cast<std::chrono::nanoseconds>(o.keep_alive).count());
  auto self = shared_from_this();
  if (server) ep->by_cid[std::string(reinterpret_cast<const char*>(hd->dcid.data), hd->dcid.datalen)] = self;
  ep->by_cid[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = self;
  ep->conns.insert(self);
  return ok();
}

void Connection::State::on_read(const std::uint8_t* p, std::size_t n, const udp::endpoint& from) {
  if (dead) return;
  if (closing) {
    // The peer has not seen our close yet (it may have been lost): repeat it.
    if (!close_pkt.empty() && ++close_repeats <= 8) {
      bool wb = false;
      ep->send(remote, close_pkt.data(), close_pkt.size(), wb);
    }
    return;
  }
  if (!relayed && from == remote) direct_heard = Clock::now();
  auto path = path_to(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, p, n, now_ts());
  if (rv == 0) {
    note_path();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    record_close(cc, true);
    enter_close_period();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    destroy();
    return;
  }
  fail(rv);
}

void Connection::State::record_close(const ngtcp2_connection_close_error& cc, bool by_peer) {
  if (close_info) return;
  CloseInfo ci;
  ci.by_peer = by_peer;
  ci.code = cc.error_code;
  ci.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  ci.kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                ? CloseInfo::Kind::Application
                : cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE
                      ? CloseInfo::Kind::IdleTimeout
                      : CloseInfo::Kind::Transport;
  close_info = std::move(ci);
  sig.notify();
  for (auto& [_, s] : streams) s->sig.notify();
}

void Connection::State::fail(int liberr) {
  ngtcp2_connection_close_error cc;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn),
                                                                nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  record_close(cc, false);
  if (close_info && close_info->reason.empty()) close_info->reason = ngtcp2_strerror(liberr);
  send_close(cc);
}

void Connection::State::fail_with(CloseInfo info) {
  if (!close_info) close_info = std::move(info);
  sig.notify();
  destroy();
}

void Connection::State::close_app(std::uint64_t code, std::string reason) {
  if (dead || closing) return;
  close_reason = std::move(reason);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(close_reason.data()), close_reason.size());
  record_close(cc, false);
  flush();  // data already queued goes out ahead of the close
  send_close(cc);
}

void Connection::State::send_close(const ngtcp2_connection_close_error& cc) {
  if (closing || dead) return;
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sbuf.data(), packet_room(), &cc,
                                                now_ts());
    if (n > 0) {
      pending_pkt.clear();
      close_pkt.assign(sbuf.data(), sbuf.data() + n);
      send_pkt(endpoint_of(ps.path.remote), sbuf.data(), std::size_t(n));
    }
  }
  enter_close_period();
}

void Connection::State::enter_close_period() {
  closing = true;
  sig.notify();
  // Keep the state a while (3 PTO) so late packets meet a closed
  // connection, then drop it.
  timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->destroy();
  });
}

void Connection::State::destroy() {
  if (dead) return;
  dead = true;
  timer.cancel();
  if (!close_info) close_info = CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
  auto self = shared_from_this();
  for (auto it = ep->by_cid.begin(); it != ep->by_cid.end();)
    it = it->second == self ? ep->by_cid.erase(it) : std::next(it);
  ep->conns.erase(self);
  if (relay_path) ep->hold_route(*relay_path, -1);
  if (punch_nonce) ep->punches.erase(punch_nonce);
  path_sig.notify();
  std::erase(ep->backlog, self);
  for (auto& [_, s] : streams) s->sig.notify();
  streams.clear();
  incoming.clear();
  sig.notify();
  ep->conns_sig.notify();
}

// `to` is the path ngtcp2 wrote the packets for: while a new path is being
// validated, that is not always the current one. Sends `n` bytes of packets
// of `segment` bytes each (the last may be shorter); what the socket has no
// room for waits for it to drain.
bool Connection::State::send_pkt(const udp::endpoint& to, const std::uint8_t* p, std::size_t n,
                                 std::size_t segment) {
  bool would_block = false;
  std::size_t sent = ep->send(to, p, n, would_block, segment);
  if (!would_block) return true;
  pending_pkt.assign(p + sent, p + n);
  pending_segment = segment;
  pending_to = to;
  ep->sock.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->dead) return;
    auto pkt = std::move(self->pending_pkt);
    self->pending_pkt.clear();
    if (self->send_pkt(self->pending_to, pkt.data(), pkt.size(), self->pending_segment)) self->flush();
  });
  return false;
}

void Connection::State::flush() {
  if (dead || closing || !pending_pkt.empty()) return;
  ngtcp2_tstamp ts = now_ts();
  for (auto it = streams.begin(); it != streams.end();) {
    auto& st = *it->second;
    st.blocked = false;
    if (st.closed && !st.pending()) {
      it = streams.erase(it);
      continue;
    }
    ++it;
  }
  const std::size_t mtu = packet_room();
  std::size_t max_pkts = std::max<std::size_t>(
      1, ngtcp2_conn_get_send_quantum(conn) / ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t npkts = 0;
  // Packets are gathered in `sbuf` and leave in one send while they are of
  // one size; a shorter one ends the batch, a longer one starts the next.
  std::size_t batched = 0, segment = 0, in_batch = 0;
  udp::endpoint batch_to;
  auto send_batch = [&] {
    bool sent = batched == 0 || send_pkt(batch_to, sbuf.data(), batched, segment);
    batched = in_batch = 0;
    return sent;
  };
  bool blocked_socket = false;
  for (;;) {
    if (sbuf.size() - batched < mtu && !send_batch()) {
      blocked_socket = true;
      break;
    }
    RecvStream::State* st = nullptr;
    for (auto& [sid, s] : streams)
      if (s->pending() && !s->blocked && !s->write_stopped) {
        st = s.get();
        break;
      }
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      for (auto& c : st->chunks) {
        if (nvec == vec.size()) break;
        std::uint64_t cend = c.offset + c.data.size();
        if (cend <= st->tx_sent) continue;
        std::size_t skip = st->tx_sent > c.offset ? std::size_t(st->tx_sent - c.offset) : 0;
        vec[nvec++] = {c.data.data() + skip, c.data.size() - skip};
      }
      if (st->fin_pending) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, sbuf.data() + batched, mtu, &ndatalen,
                                            flags, sid, nvec ? vec.data() : nullptr, nvec, ts);
    auto account = [&] {
      if (!st || ndatalen < 0) return;
      st->tx_sent += std::uint64_t(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) st->fin_sent = true;
    };
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (st) st->blocked = true;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          account();
          continue;
      }
      fail(int(nwrite));
      return;
    }
    account();
    if (nwrite == 0) break;
    auto size = std::size_t(nwrite);
    auto to = endpoint_of(ps.path.remote);
    if (in_batch > 0 && (size > segment || to != batch_to)) {
      // Longer than the batch's packets, or for another path: it starts a
      // batch of its own.
      std::size_t start = batched;
      if (!send_batch()) {
        blocked_socket = true;
        break;
      }
      std::memmove(sbuf.data(), sbuf.data() + start, size);
    }
    if (in_batch == 0) {
      segment = size;
      batch_to = to;
    }
    batched += size;
    ++in_batch;
    if ((size < segment || in_batch == kMaxBatchPackets) && !send_batch()) {
      blocked_socket = true;
      break;
    }
    if (++npkts >= max_pkts) {
      // Yield to the receive loop, then go on sending.
      if (!send_batch()) {
        blocked_socket = true;
        break;
      }
      asio::post(ep->ex(), [self = shared_from_this()] { self->flush(); });
      break;
    }
  }
  if (!blocked_socket) send_batch();
  // Pacing spaces packets for the queues of a network path. Behind a relay
  // path is a TCP connection, behind loopback the peer's socket buffer: they
  // need no spacing, and pacing would wait on a timer between packets.
  if (!large_packets || !large_packets_path()) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  note_path();
  arm_timer();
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

namespace {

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

void Connection::State::arm_timer() {
  if (dead || closing) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  if (exp <= now_ts() + kSoonNs) {
    // Due already or within microseconds (an ACK delayed by a fraction of a
    // loopback round trip, a short pacing gap): a kernel timer costs more
    // than the wait and fires at once anyway. Run it after the work already
    // queued instead, which is often the packet that moves the deadline.
    if (!expiry_queued) {
      expiry_queued = true;
      asio::post(ep->ex(), [self = shared_from_this()] {
        self->expiry_queued = false;
        self->on_expiry();
      });
    }
    return;
  }
  // Nearly every packet moves the deadline, mostly later (the loss timer
  // follows the newest packet). Re-arming reprograms the kernel's timer and
  // costs a wake-up, so a pending wait is only replaced by an earlier one; a
  // wait that fires before the deadline just waits again for the real one.
  if (exp >= armed_expiry) return;
  armed_expiry = exp;
  timer.expires_at(Clock::time_point(std::chrono::nanoseconds(exp)));
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->armed_expiry = UINT64_MAX;
    self->on_expiry();
  });
}

void Connection::State::on_expiry() {
  if (dead || closing) return;
  auto now = now_ts();
  if (ngtcp2_conn_get_expiry(conn) > now) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail_with(CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail_with(CloseInfo{CloseInfo::Kind::Transport, false, 0, "handshake timed out"});
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------- endpoint

namespace {

Task<void> discover_public_address(std::shared_ptr<Endpoint::State> ep);
Task<void> publish_address(std::shared_ptr<Endpoint::State> ep);

// The endpoint threads of this process. A thread whose endpoint was dropped
// on the thread itself cannot be joined there; it waits in `unjoined` until
// it has finished (its id is then in `done`) and someone reaps it.
struct EndpointThreads {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
  std::vector<std::thread> unjoined;
  std::set<std::thread::id> done;

  void reap() {  // with `mu` held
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

void run_endpoint_thread(std::shared_ptr<Endpoint::State::Runner> runner) {
  runner->io.run();
  runner.reset();
  // Relay logins sign with OpenSSL on this thread, which keeps per-thread
  // state (its error queue). Free it here rather than in the thread's exit
  // destructors: a process that is exiting may already have torn those down.
  OPENSSL_thread_stop();
  auto& threads = endpoint_threads();
  std::lock_guard lock(threads.mu);
  --threads.live;
  threads.done.insert(std::this_thread::get_id());
  threads.cv.notify_all();
}

}  // namespace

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
    auto id = runner->thread.get_id();
    runner->thread.join();
    std::lock_guard lock(endpoint_threads().mu);
    endpoint_threads().done.erase(id);
  }
}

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
  sock.non_blocking(true);
  sock.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  port = sock.local_endpoint().port();
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret.data(), reset_secret.size());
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

void Endpoint::State::receive_loop() {
  sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed) return;
    std::vector<std::shared_ptr<Connection::State>> touched;
    for (int i = 0; i < 256; ++i) {
      udp::endpoint from;
      boost::system::error_code rec;
      std::size_t n = self->sock.receive_from(asio::buffer(self->rbuf), from, 0, rec);
      if (rec) break;
      self->dispatch(self->rbuf.data(), n, from);
    }
    auto conns = self->conns;  // every connection touched above writes once
    for (auto& c : conns) c->flush();
    self->receive_loop();
  });
}

void Endpoint::State::dispatch(const std::uint8_t* p, std::size_t n, const udp::endpoint& from) {
  if (n < kMinDatagram) return;
  if (is_probe(p, n)) {
    // Any endpoint answers: whether it is the one dialled is for TLS to
    // tell, with a clear error, not for an unauthenticated probe.
    if (std::equal(kPing.begin(), kPing.end(), p) && n == kPing.size() + 32 + 8 && opts.direct) {
      std::array<std::uint8_t, 13> pong;
      std::copy(kPong.begin(), kPong.end(), pong.begin());
      std::copy(p + 37, p + 45, pong.begin() + 5);
      bool wb = false;
      send(from, pong.data(), pong.size(), wb);
    } else if (std::equal(kPong.begin(), kPong.end(), p) && n == kPong.size() + 8) {
      std::uint64_t nonce;
      std::memcpy(&nonce, p + 5, 8);
      auto it = probes.find(nonce);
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
  if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kCidLen) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  std::shared_ptr<Connection::State> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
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
  c->on_read(p, n, from);
}

// Sends `n` bytes of datagrams of `segment` bytes each (0: one datagram);
// gives how many bytes left, which falls short only when the socket is full.
std::size_t Endpoint::State::send(const udp::endpoint& to, const std::uint8_t* p, std::size_t n,
                                  bool& would_block, std::size_t segment) {
  would_block = false;
  if (segment == 0 || segment > n) segment = n;
  if (auto it = route_peer.find(to); it != route_peer.end()) {
    it->second.used = Clock::now();
    auto& r = *relays[it->second.peer.first];
    for (std::size_t off = 0; off < n; off += segment) {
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
      return off;
    }
  }
  return n;
}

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
    auto made = ep->relay_tls();
    if (!made) co_return std::move(made).error();
    ctx = *made;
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

}  // namespace

Task<Result<Connection>> Endpoint::State::connect(EndpointAddr a, std::string alpn) {
  if (closing) co_return err("endpoint closed");
  if (opts.dns_lookup && a.relay_urls.empty() && a.direct_addresses.empty()) a = co_await look_up(shared_from_this(), a.id);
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
    remote = *route;
    relayed_path = true;
  }
  auto c = std::make_shared<Connection::State>(shared_from_this(), remote, false);
  c->expect_peer = a.id;
  if (relayed_path) c->start_on_relay(remote);
  if (auto st = c->init(nullptr, {alpn}); !st) {
    c->destroy();
    co_return std::move(st).error();
  }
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

Task<void> Endpoint::State::close(std::optional<std::chrono::milliseconds> drain) {
  if (closed) co_return;
  closing = true;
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
    r->stopping = true;
    r->connected = false;
    r->out_sig.notify();
    r->state_sig.notify();
    r->cut();
  }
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

namespace {

// Runs `op` on the endpoint's thread and resumes the caller on its own.
template <typename T>
Task<T> on(const std::shared_ptr<Endpoint::State>& ep, Task<T> op) {
  // co_spawn wants a default-constructible result; Result<T> is not.
  auto wrapped = [](Task<T> op) -> Task<std::optional<T>> { co_return co_await std::move(op); };
  auto r = co_await asio::co_spawn(ep->ex(), wrapped(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

Task<void> on(const std::shared_ptr<Endpoint::State>& ep, Task<void> op) {
  co_await asio::co_spawn(ep->ex(), std::move(op), asio::use_awaitable);
}

}  // namespace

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
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { (void)wait_for_endpoint_threads(std::chrono::seconds(2)); });
  });
}

}  // namespace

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
  auto opened = co_await on(st, [](std::shared_ptr<State> s) -> Task<Status> { co_return s->open(); }(st));
  if (!opened) {
    co_await on(st, [](std::shared_ptr<State> s) -> Task<void> { co_await s->close(std::nullopt); }(st));
    co_return std::move(opened).error().context("binding the endpoint");
  }
  co_return Endpoint{st};
}

const EndpointId& Endpoint::id() const { return state_->opts.secret.public_key(); }
std::uint16_t Endpoint::port() const { return state_->port; }

std::pair<std::uint64_t, EndpointAddr> Endpoint::address() const {
  std::lock_guard lock(state_->addr_mutex);
  return {state_->addr_version, state_->addr};
}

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
    s->expire_routes(false);
    co_return s->route_peer.size();
  }(state_));
}

Task<Result<EndpointAddr>> Endpoint::wait_online() {
  for (;;) {
    auto [version, addr] = address();
    if (!addr.relay_urls.empty()) co_return addr;
    auto changed = co_await address_changed(version);
    if (!changed) co_return std::move(changed).error();
  }
}

Task<Result<Connection>> Endpoint::accept() {
  co_return co_await on(state_, [](std::shared_ptr<State> s) -> Task<Result<Connection>> {
    for (;;) {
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

Task<Result<Connection>> Endpoint::connect(EndpointId id, std::string alpn) {
  return connect(EndpointAddr{id, {}, {}}, std::move(alpn));
}

Task<void> Endpoint::close(std::optional<std::chrono::milliseconds> drain) {
  co_await on(state_, state_->close(drain));
}

const std::string& Connection::alpn() const { return state_->alpn; }
const EndpointId& Connection::remote_id() const { return state_->peer; }
bool Connection::relayed() const { return state_->relayed; }

Task<bool> Connection::relayed_changed(bool seen) {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c, bool seen) -> Task<bool> {
    while (!c->dead && c->relayed == seen) co_await c->path_sig.wait();
    co_return c->relayed.load();
  }(state_, seen));
}

namespace {

Error conn_error(const Connection::State& c) {
  return Error(c.close_info ? c.close_info->to_string() : "connection closed");
}

BiStream make_bi(StreamPtr s) { return BiStream{SendStream{s}, RecvStream{s}, s->id}; }

}  // namespace

Task<Result<BiStream>> Connection::open_bi() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<Result<BiStream>> {
    for (;;) {
      if (c->dead || c->closing) co_return conn_error(*c).context("open_bi");
      std::int64_t sid = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
      if (rv == 0) co_return make_bi(c->stream(sid));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return err("open_bi: {}", ngtcp2_strerror(rv));
      co_await c->sig.wait();
    }
  }(state_));
}

Task<Result<BiStream>> Connection::accept_bi() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<Result<BiStream>> {
    for (;;) {
      if (!c->incoming.empty()) {
        auto s = c->incoming.front();
        c->incoming.pop_front();
        co_return make_bi(s);
      }
      if (c->dead || c->closing) co_return conn_error(*c);
      co_await c->sig.wait();
    }
  }(state_));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ep->ex(), [c = state_, code, r = std::string(reason)]() mutable {
    c->close_app(code, std::move(r));
  });
}

Task<CloseInfo> Connection::closed() {
  co_return co_await on(state_->ep, [](std::shared_ptr<State> c) -> Task<CloseInfo> {
    // A closing connection carries nothing more: its close period only meets
    // late packets, and lasts three probe timeouts, which a handshake on a
    // slow or loaded path makes many seconds long. Nobody waits for that.
    while (!c->dead && !(c->closing && c->close_info)) co_await c->sig.wait();
    co_return *c->close_info;
  }(state_));
}

Task<Result<std::size_t>> RecvStream::read(std::span<std::byte> buf) {
  co_return co_await on(state_->conn->ep, [](StreamPtr s, std::span<std::byte> buf) -> Task<Result<std::size_t>> {
    auto& c = *s->conn;
    auto credit = [&](std::size_t n) {
      if (c.dead || c.closing) return;
      ngtcp2_conn_extend_max_stream_offset(c.conn, s->id, n);
      ngtcp2_conn_extend_max_offset(c.conn, n);
      c.flush();
    };
    for (;;) {
      if (!s->rx.empty()) {
        std::size_t n = s->rx.take(buf);
        credit(n);
        co_return n;
      }
      if (s->rx_fin) co_return std::size_t(0);
      if (s->rx_reset) co_return err("stream reset by peer with code {}", *s->rx_reset);
      if (c.dead || c.closing) co_return conn_error(c);
      // One reader at a time fills its buffer as packets arrive, which
      // saves copying every byte through the stream's buffer.
      bool mine = !s->reader_waiting;
      if (mine) {
        s->reader_waiting = true;
        s->reader = buf;
        s->reader_got = 0;
      }
      co_await s->sig.wait();
      if (!mine) continue;
      std::size_t got = std::exchange(s->reader_got, 0);
      s->reader = {};
      s->reader_waiting = false;
      if (got) {
        credit(got);
        co_return got;
      }
    }
  }(state_, buf));
}

Task<Result<std::string>> RecvStream::read_to_end(std::size_t limit) {
  std::string out;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto r = co_await read(buf);
    if (!r) co_return std::move(r).error();
    std::size_t n = *r;
    if (n == 0) co_return out;
    if (out.size() + n > limit) co_return err("stream longer than {} bytes", limit);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

void RecvStream::stop(std::uint64_t code) {
  asio::post(state_->conn->ep->ex(), [s = state_, code] {
    auto& c = *s->conn;
    if (c.dead || c.closing || s->read_stopped) return;
    s->read_stopped = true;
    // Data already buffered no longer counts against the peer's window.
    std::uint64_t n = s->rx.size();
    s->rx.clear();
    ngtcp2_conn_extend_max_offset(c.conn, n);
    ngtcp2_conn_shutdown_stream_read(c.conn, s->id, code);
    c.flush();
  });
}

Task<Status> SendStream::write(std::span<const std::byte> data) {
  // The bytes are copied here, on the caller's thread, so that the
  // endpoint's thread spends its time on packets; a piece at a time, so
  // that a large write holds at most one piece beyond the send buffer.
  const std::size_t piece = std::size_t(std::clamp<std::uint64_t>(
      state_->conn->ep->opts.limits.send_buffer, 1, kWritePiece));
  while (!data.empty()) {
    std::size_t k = std::min(piece, data.size());
    auto p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> bytes(p, p + k);
    data = data.subspan(k);
    auto queued = co_await on(state_->conn->ep, [](StreamPtr s, std::vector<std::uint8_t> bytes) -> Task<Status> {
      auto& c = *s->conn;
      const auto limit = c.ep->opts.limits.send_buffer;
      for (;;) {
        if (c.dead || c.closing) co_return conn_error(c);
        if (s->write_stopped) co_return err("stream stopped by peer with code {}", *s->write_stopped);
        if (s->fin_pending) co_return err("stream already finished");
        if (s->tx_end - s->tx_acked + bytes.size() <= limit || s->tx_end == s->tx_acked) break;
        co_await s->sig.wait();
      }
      std::uint64_t offset = s->tx_end;
      s->tx_end += bytes.size();
      s->chunks.push_back({std::move(bytes), offset});
      c.streams.try_emplace(s->id, s);
      c.flush();
      co_return ok();
    }(state_, std::move(bytes)));
    if (!queued) co_return queued;
  }
  co_return ok();
}

Task<Status> SendStream::finish() {
  co_return co_await on(state_->conn->ep, [](StreamPtr s) -> Task<Status> {
    auto& c = *s->conn;
    if (c.dead || c.closing) co_return conn_error(c);
    s->fin_pending = true;
    c.streams.try_emplace(s->id, s);
    c.flush();
    co_return ok();
  }(state_));
}

void SendStream::reset(std::uint64_t code) {
  asio::post(state_->conn->ep->ex(), [s = state_, code] {
    auto& c = *s->conn;
    if (c.dead || c.closing) return;
    s->chunks.clear();
    s->tx_end = s->tx_sent;
    s->fin_pending = s->fin_sent = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
    c.flush();
  });
}

}  // namespace mq::p2p
