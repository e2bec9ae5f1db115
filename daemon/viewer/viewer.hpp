#pragma once
// One viewer connection, from its first frame on: the handshake that
// authenticates it, after which the request loop (viewer_requests.hpp)
// serves it. The control stream is either a QUIC stream of the peer-to-peer
// endpoint or a control-socket connection; both are seen through the same
// two halves (stream_halves.hpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/viewer/request_rules.hpp"
#include "daemon/state/state.hpp"
#include "daemon/core/stream_halves.hpp"

namespace mq::daemon {

struct ViewerConn {
  Origin origin = Origin::Local;
  uint64_t in_session = 0;  // for InSession
  std::string label;
  std::optional<int> descriptor;
  ReadHalfPtr reader;
  WriteHalfPtr writer;
  StreamOpener opener;
  SharedState state;
  // When the hello must have come: an endpoint connection counts from its
  // accept. Unset: kHelloTimeout from the handshake's start.
  std::optional<std::chrono::steady_clock::time_point> hello_deadline;
  // Held until the hello is accepted: the connection's place among those
  // still waiting for theirs.
  std::shared_ptr<void> hello_place;
  // An endpoint connection, narrow until the hello is accepted.
  std::optional<p2p::Connection> endpoint_connection;
};

// Runs the handshake and the request loop; when the viewer was rejected,
// the text to close its connection with: "rejected: {reason}".
boost::asio::awaitable<std::optional<std::string>> serve_viewer(ViewerConn conn);
boost::asio::awaitable<Status> viewer_handshake(ViewerConn conn);

// How long a viewer has for its hello, and the pause after a rejection.
inline constexpr std::chrono::milliseconds kHelloTimeout{5000};
inline constexpr std::chrono::milliseconds kRejectPause{150};
// What an endpoint peer may send before its hello is accepted, in all and
// on one stream: a hello takes a few KiB even with the largest passkey
// assertion, and waiting peers are many (kHellolessTotal).
inline constexpr std::uint64_t kBeforeHelloWindow = 32u << 10;

}  // namespace mq::daemon
