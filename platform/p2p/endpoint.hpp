#pragma once
// The peer-to-peer QUIC endpoint. An endpoint is addressed by its Ed25519
// public key (the endpoint id); both sides of every connection authenticate
// with their raw Ed25519 keys in TLS 1.3, so a dialler knows it reached
// exactly the id it asked for and the acceptor learns the dialler's id.
// Datagrams travel directly over UDP or through a relay server that forwards
// them by endpoint id (QUIC stays end to end, the relay sees ciphertext).
//
// Every endpoint runs its QUIC state on one thread of its own; the handles
// below are cheap to copy, safe to use from any thread, and every operation
// is an awaitable that resumes on the caller's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/base/error.hpp"
#include "platform/p2p/discovery.hpp"
#include "platform/p2p/identity.hpp"

namespace mq::p2p {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Where an endpoint can be reached: its id, the relay it is homed on and its
// direct UDP addresses. A ticket carries exactly this.
struct EndpointAddr {
  EndpointId id;
  std::vector<std::string> relay_urls;
  std::vector<boost::asio::ip::udp::endpoint> direct_addresses;
  bool operator==(const EndpointAddr&) const = default;
};

// A relay URL: "http://host:port/path" or "https://host:port/path" (TLS
// towards the relay). Gives the normalised text (scheme and host lower-case,
// a path of at least "/").
Result<std::string> parse_relay_url(std::string_view text);

// "ADDR:PORT" or "[ADDR]:PORT" with an IP address and a port in plain
// decimal up to 65535 ("1 2", "0x10", "+5" and "70000" are refused).
Result<std::pair<boost::asio::ip::address, std::uint16_t>> parse_ip_port(std::string_view text);

// The relays used when no relay URL is given: a build setting.
std::vector<std::string> default_relay_urls();

struct Limits {
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_streams = 128;
  // Received bytes not yet read by the application, per stream and per
  // connection (the flow-control windows we grant).
  std::uint64_t stream_window = 4u << 20;
  std::uint64_t connection_window = 16u << 20;
  // Bytes accepted by `write` but not yet acknowledged, per stream.
  std::uint64_t send_buffer = 4u << 20;
  // Incoming connections not yet taken by `accept`.
  std::size_t accept_backlog = 64;
  // Peers reached through relays that the endpoint keeps a route for
  // without a connection on it (a connection's route is its own, and always
  // there for it); such a route idle this long is dropped.
  std::size_t relay_peers = 1024;
  std::chrono::milliseconds relay_peer_idle{30'000};
  // Incoming connections with one of these ALPNs start narrow, for peers
  // that have yet to prove who they are: they may open one stream and send
  // `narrow_window` bytes in all, however much of it was read, until
  // Connection::widen() gives them the limits above. The default window
  // holds a first message of a few KiB several times over.
  std::vector<std::string> narrow_alpns;
  std::uint64_t narrow_window = 32u << 10;
};

struct BindOptions {
  SecretKey secret;
  // Offered when dialling and required of incoming connections, in order of
  // preference; a peer offering none of them is refused in the handshake.
  std::vector<std::string> alpns;
  // No value: the default relay set. A value: exactly that one relay. An
  // empty vector: no relay at all.
  std::optional<std::vector<std::string>> relay_urls;
  // The certificates of https relays are checked against the system's trust
  // store, or with a value against the CA certificates in that PEM file only.
  std::optional<std::string> relay_ca_file;
  // The UDP address to bind; port 0 picks one.
  boost::asio::ip::udp::endpoint bind_address{boost::asio::ip::address_v4::any(), 0};
  // False: never use or advertise direct UDP paths (everything through the
  // relay), for networks where UDP between peers is blocked.
  bool direct = true;
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{4'000};
  // How long a dial may take to complete its handshake.
  std::chrono::milliseconds dial_timeout{10'000};
  // The first round-trip estimate; low values make loopback handshakes fast.
  std::chrono::milliseconds initial_rtt{100};
  Limits limits;
  // DNS discovery. With `dns_lookup`, a dial by id alone first asks DNS where
  // the id is and falls back to our own relays when that fails. With
  // `dns_publish`, the endpoint keeps its own records current as its address
  // changes.
  std::optional<dns::LookupOptions> dns_lookup;
  std::optional<dns::PublishOptions> dns_publish;
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    Application,  // an application code and reason (either side)
    Transport,    // a transport or TLS error
    IdleTimeout,  // nothing received for the idle timeout
    EndpointClosed,
  };
  Kind kind = Kind::Transport;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;
  // A readable description, also the text of the connection's error.
  std::string to_string() const;
};

class RecvStream {
 public:
  // Reads up to `buf.size()` bytes; 0 means the peer finished the stream.
  Task<Result<std::size_t>> read(std::span<std::byte> buf);
  // Reads to the end of the stream, failing beyond `limit` bytes.
  Task<Result<std::string>> read_to_end(std::size_t limit);
  // Tells the peer we will read no more (code sent with STOP_SENDING).
  void stop(std::uint64_t code = 0);

  struct State;
  std::shared_ptr<State> state_;
};

class SendStream {
 public:
  // Waits for buffer room, then queues all of `data`.
  Task<Status> write(std::span<const std::byte> data);
  Task<Status> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Ends the write side; the peer reads end-of-stream after the data.
  Task<Status> finish();
  // Abandons the write side (RESET_STREAM with `code`).
  void reset(std::uint64_t code = 0);

  std::shared_ptr<RecvStream::State> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
  std::int64_t id = -1;
};

// Where a connection's packets come from, as far as the network shows it.
// A direct path's address is one QUIC has validated (the peer answered
// there); through a relay only the relay is known, which vouches for the
// peer's key and for nothing else.
struct PathOrigin {
  std::optional<boost::asio::ip::address> address;  // on a direct path
  std::string relay_url;                            // else the relay's
};

class Connection {
 public:
  const std::string& alpn() const;
  const EndpointId& remote_id() const;
  // True while the packets travel through a relay. A connection that starts
  // on a relay moves to a direct path once hole punching finds one, and back
  // when that path stops answering.
  bool relayed() const;
  // Waits until relayed() differs from `seen` or the connection has ended;
  // gives relayed() then.
  Task<bool> relayed_changed(bool seen);
  // Where the packets come from now.
  Task<PathOrigin> origin();

  Task<Result<BiStream>> open_bi();
  // The next stream the peer opened (seen once it sent data on it).
  Task<Result<BiStream>> accept_bi();
  // Gives a connection that started narrow (Limits::narrow_alpns) the full
  // limits; nothing for one that did not.
  void widen();
  // Closes with an application code and reason that the peer receives.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended.
  Task<CloseInfo> closed();

  // Two handles are equal when they refer to the same connection.
  bool operator==(const Connection& o) const { return state_ == o.state_; }

  struct State;
  std::shared_ptr<State> state_;
};

class Endpoint {
 public:
  static Task<Result<Endpoint>> bind(BindOptions options);

  const EndpointId& id() const;
  // The bound UDP port.
  std::uint16_t port() const;

  // The endpoint's own address as it is now, and a version number that
  // moves on every change (home relay reached or lost).
  std::pair<std::uint64_t, EndpointAddr> address() const;
  // Waits until the address version differs from `seen`; fails once the
  // endpoint is closed.
  Task<Result<std::pair<std::uint64_t, EndpointAddr>>> address_changed(std::uint64_t seen);
  // How many peers reached through relays the endpoint holds a route for.
  Task<std::size_t> relayed_peers();
  // Waits until the address names a home relay.
  Task<Result<EndpointAddr>> wait_online();

  // The next incoming connection whose handshake completed.
  Task<Result<Connection>> accept();
  // Dials by full address: direct addresses first, the relays otherwise.
  Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);
  // Dials by id alone: looks the id up in DNS when that is set up, else (or
  // when that fails) asks our relays where that id is reachable.
  Task<Result<Connection>> connect(EndpointId id, std::string alpn);

  // Closes the endpoint. With a drain limit, connections get that long to end
  // by themselves first; the rest are closed with code 0.
  Task<void> close(std::optional<std::chrono::milliseconds> drain = std::nullopt);

  struct State;
  std::shared_ptr<State> state_;
};

// Waits up to `limit` until the threads of every endpoint of this process
// have ended, and joins those that ended by themselves. An endpoint whose
// last handle goes away on its own thread lets that thread finish on its
// own; a process about to exit calls this so that the thread is really gone
// before the libraries it used are torn down. True when no endpoint thread
// is left.
bool wait_for_endpoint_threads(std::chrono::milliseconds limit);

}  // namespace mq::p2p
