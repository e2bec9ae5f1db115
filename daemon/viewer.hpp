#pragma once
// One viewer connection, from its first frame on: the handshake that
// authenticates it, and the request loop that serves its requests and pushes
// session, approval and pipe events to it. The control stream is either a
// QUIC stream of the peer-to-peer endpoint or a control-socket connection;
// both are seen through the same two halves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/halves.hpp"
#include "daemon/state.hpp"
#include "daemon/request_rules.hpp"
#include "platform/async/channel.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

struct CarryHandle;


// Frames from a read half, with the bytes received past the last frame kept
// for whoever takes the stream over.
class FramedReader {
 public:
  // What the first read of a connection takes, before its chunk exists.
  static constexpr std::size_t kFirstReadBytes = 256;
  // `buffered`: bytes already received from the stream and not yet decoded.
  explicit FramedReader(ReadHalfPtr half, Bytes buffered = {});
  // The next frame; nothing when the stream ended between frames.
  boost::asio::awaitable<Result<std::optional<InMessage>>> read_frame();
  std::pair<ReadHalfPtr, Bytes> into_parts() &&;
  // Stops the stream under it (see ReadHalf::stop).
  void stop() { half_->stop(); }

 private:
  ReadHalfPtr half_;
  Bytes chunk_;
  FrameDecoder decoder_;
};

class FramedWriter {
 public:
  explicit FramedWriter(WriteHalfPtr half) : half_(std::move(half)) {}
  Status queue(const Reply& reply) { return queue_reply(buf_, reply); }
  boost::asio::awaitable<Status> flush();
  boost::asio::awaitable<void> shutdown() { co_await half_->shutdown(); }
  WriteHalfPtr into_half() && { return std::move(half_); }

 private:
  WriteHalfPtr half_;
  Bytes buf_;
};

// Opens a further stream to the same peer.
using StreamOpener = std::function<boost::asio::awaitable<Result<Halves>>()>;
StreamOpener open_endpoint_stream(p2p::Connection conn);
StreamOpener open_local_stream();
inline constexpr const char* kLocalControlOnly = "the local socket carries control only";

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
};

// Runs the handshake and the request loop; when the viewer was rejected,
// the text to close its connection with: "rejected: {reason}".
boost::asio::awaitable<std::optional<std::string>> serve_viewer(ViewerConn conn);
boost::asio::awaitable<Status> viewer_handshake(ViewerConn conn);

// How long a viewer has for its hello, and the pause after a rejection.
inline constexpr std::chrono::milliseconds kHelloTimeout{5000};
inline constexpr std::chrono::milliseconds kRejectPause{150};
inline constexpr std::chrono::seconds kUpgradeAnswerLimit{60};
inline constexpr std::size_t kMaxPipesPerViewer = 8;
// A pipe connects within this limit, and after the viewer has finished
// sending, relays the remote end's answer for this much longer.
inline constexpr std::chrono::seconds kPipeConnectLimit{20};
inline constexpr std::chrono::seconds kPipeDrainLimit{5};
inline constexpr std::size_t kPipeReadBytes = 65'536;
// A pipe stops reading its socket while more than the high mark of its data
// waits to be written to the viewer, and reads again below the low mark.
inline constexpr uint64_t kPipeBacklogHigh = 4'194'304;
inline constexpr uint64_t kPipeBacklogLow = kPipeBacklogHigh / 2;

// ---- session streams ----

// Carries one session to one viewer on a stream of its own: hello, snapshot,
// output and events out; keystrokes, size changes and control requests in.
// Returns when either direction has ended; the session is told the viewer
// has gone.
boost::asio::awaitable<void> session_stream(SessionHandle session, uint64_t viewer_id, std::string name,
                                            ReadHalfPtr reader, Bytes buffered, WriteHalfPtr writer,
                                            AccessMode mode, uint32_t stream_tag, bool resumed,
                                            std::shared_ptr<CarryHandle> carry = nullptr);
// Opens a further stream to the viewer's peer and runs `session_stream` on
// it; a stream that cannot be opened is logged and nothing else happens.
boost::asio::awaitable<void> open_session_stream(SessionHandle session, std::string label, std::string name,
                                                 uint64_t viewer_id, StreamOpener opener, uint32_t stream_tag,
                                                 AccessMode mode);

// Text left blank after trimming white space reads as absent.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

}  // namespace mq::daemon
