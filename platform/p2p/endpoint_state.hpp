#pragma once
// The endpoint's state, shared by the files that make it up: the endpoint
// itself (socket, thread, handles), connections and their streams, their
// TLS, the relay client and the paths (direct probes, hole punching, the
// public address). Nothing else includes it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/portmap.hpp"

namespace mq::p2p {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline auto logger() {
  static auto l = log::get("marrowquilld::p2p");
  return l;
}

inline ngtcp2_tstamp now_ts() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

inline constexpr std::size_t kCidLen = 18;
// A write is handed to the endpoint's thread in pieces of this size.
inline constexpr std::size_t kWritePiece = 1 << 20;
// Direct-path probes share the socket with QUIC. A zero first byte alone
// does not tell them apart: peers grease the fixed bit (ngtcp2 always allows
// it), so one short-header packet in about 32 starts with zero too. What
// follows it there is the connection id we issued, and none of ours starts
// with the probe's "mqp".
inline constexpr std::array<std::uint8_t, 5> kPing{0, 'm', 'q', 'p', 'i'};
inline constexpr std::array<std::uint8_t, 5> kPong{0, 'm', 'q', 'p', 'o'};
inline constexpr auto kProbeWait = std::chrono::milliseconds(300);
// Hole punching: both sides send pings to each other's candidates for a
// burst, since each NAT only lets the other's pings in after its own went
// out. A connection on the relay tries again after a pause (a symmetric NAT
// never lets it through, so the pause is not short).
inline constexpr auto kPunchBurst = std::chrono::milliseconds(3000);
inline constexpr auto kPunchInterval = std::chrono::milliseconds(100);
inline constexpr auto kPunchRetry = std::chrono::milliseconds(5000);
inline constexpr auto kPunchGap = std::chrono::milliseconds(1000);
// A direct path is pinged this often, which also keeps the NATs' mappings
// open; silent for kDirectSilence, the connection goes back to the relay.
inline constexpr auto kDirectPing = std::chrono::milliseconds(1000);
inline constexpr auto kDirectSilence = std::chrono::milliseconds(3000);
// How often the public address is asked again while nothing else asks.
inline constexpr auto kReflectRefresh = std::chrono::seconds(25);
// Nothing shorter than a pong means anything to us, and QUIC packets are
// never shorter than 21 bytes. An empty datagram in particular must never
// reach ngtcp2, which asserts on it: anyone could stop the endpoint with one.
inline constexpr std::size_t kMinDatagram = kPong.size() + 8;
inline constexpr std::size_t kMinQuicPacket = 21;
// Relayed peers get addresses in 0.0.0.0/8, which never appear on a wire.
inline constexpr std::uint16_t kRelayPort = 1;
// Packets through a relay ride on TCP, and loopback takes 64 KiB datagrams:
// on those paths a packet carries this much (a relay message stays within
// its limit), so a relay forwards some forty times fewer messages and both
// ends encrypt and dispatch that many fewer packets.
inline constexpr std::size_t kLargePacket = 60000;
// One sendmsg hands the kernel up to this many bytes of equal-sized
// packets (UDP segmentation offload), within its 64-segment limit.
inline constexpr std::size_t kMaxBatchBytes = 65000;
inline constexpr std::size_t kMaxBatchPackets = 64;
// Deadlines nearer than this are handled without a kernel timer.
inline constexpr ngtcp2_tstamp kSoonNs = 20'000;

inline bool is_probe(const std::uint8_t* p, std::size_t n) {
  return n >= 4 && std::equal(kPing.begin(), kPing.begin() + 4, p);
}

inline void fresh_cid(std::uint8_t* data, std::size_t len) {
  do {
    gnutls_rnd(GNUTLS_RND_RANDOM, data, len);
  } while (len >= 3 && std::equal(kPing.begin() + 1, kPing.begin() + 4, data));
}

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
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (wait() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Chunk {
  std::vector<std::uint8_t> data;
  std::uint64_t offset;
};

// ngtcp2 reports the length its path was given, which may be a whole
// sockaddr_storage: only what an Asio endpoint holds (an IPv6 address) is
// copied.
inline udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint e;
  const std::size_t length = std::min<std::size_t>(a.addrlen, e.capacity());
  std::memcpy(e.data(), a.addr, length);
  e.resize(length);
  return e;
}

// A direct-path ping: the id of the endpoint meant and a nonce the pong
// gives back.
inline std::array<std::uint8_t, 45> ping_packet(const EndpointId& to, std::uint64_t nonce) {
  std::array<std::uint8_t, 45> ping;
  std::copy(kPing.begin(), kPing.end(), ping.begin());
  std::copy(to.bytes.begin(), to.bytes.end(), ping.begin() + 5);
  std::memcpy(ping.data() + 37, &nonce, 8);
  return ping;
}

// Relay routes are made-up addresses in 0.0.0.0/8; a peer offering one as a
// candidate would have us send its pings into a relay.
inline bool is_route_address(const udp::endpoint& e) {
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
  // Credit for bytes read that a narrow connection has not yet given back.
  std::uint64_t held_credit = 0;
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
  // The TLS session of the handshake, offering or accepting `alpns`.
  Status init_tls(const std::vector<std::string>& alpns);
  // The relay route the connection is made on, kept as its fallback.
  void start_on_relay(const udp::endpoint& route) {
    relayed = true;
    relay_path = route;
    ep->hold_route(route, +1);
  }
  void on_read(const std::uint8_t* p, std::size_t n, const udp::endpoint& from);
  // Lets the peer send `n` more bytes on the connection (and on stream `s`),
  // or, while the connection is narrow, keeps that for widen().
  void credit(std::uint64_t n);
  void credit(RecvStream::State& s, std::uint64_t n);
  // In the handshake, once the ALPN is chosen: starts narrow when the
  // endpoint's limits say so for it.
  Status choose_windows(std::string_view alpn);
  void widen();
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
  // Started narrow (Limits::narrow_alpns); `widened` once given the full
  // limits, which streams the peer opens from then on get at their start.
  bool narrow = false, widened = false;
  std::uint64_t held_credit = 0;  // the connection's, kept while narrow
  std::uint64_t held_streams = 0;  // the peer's streams that ended while narrow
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

// The endpoint's TLS credentials, made from its key; they check the
// peer's key as it arrives (tls.cpp).
Status make_credentials(const SecretKey& key, gnutls_certificate_credentials_t* out);

// Paths (paths.cpp): the public address, learned from the home relay while
// the endpoint is open; the address published in DNS; what DNS says about an
// id (only the id when nothing); and, for a dialled connection that started
// on a relay, the move to a direct path and back.
Task<void> discover_public_address(std::shared_ptr<Endpoint::State> ep);
Task<void> publish_address(std::shared_ptr<Endpoint::State> ep);
Task<EndpointAddr> look_up(std::shared_ptr<Endpoint::State> ep, EndpointId id);
Task<void> keep_path(std::shared_ptr<Connection::State> c);

// Runs `op` on the endpoint's thread and resumes the caller on its own.
template <typename T>
Task<T> on(const std::shared_ptr<Endpoint::State>& ep, Task<T> op) {
  // co_spawn wants a default-constructible result; Result<T> is not.
  auto wrapped = [](Task<T> op) -> Task<std::optional<T>> { co_return co_await std::move(op); };
  auto r = co_await asio::co_spawn(ep->ex(), wrapped(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

inline Task<void> on(const std::shared_ptr<Endpoint::State>& ep, Task<void> op) {
  co_await asio::co_spawn(ep->ex(), std::move(op), asio::use_awaitable);
}

}  // namespace mq::p2p
