#pragma once
// A viewer of the daemon for tools, tests and benchmarks: one connection,
// over the control socket or by ticket over the peer-to-peer endpoint, that
// says hello, sends requests and reads replies. Every call blocks for at most
// the time it is given, so that a silent daemon fails a caller instead of
// hanging it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace mq::viewer {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The client name every hello of this viewer carries.
inline constexpr std::string_view kClientName = "viewer-probe 0.0.1";
// The error of a read that saw nothing within its time limit.
inline constexpr std::string_view kTimedOut = "no reply within the time limit";

// One frame for `request`. An `auth::Unknown` hello goes out with that raw
// Auth discriminant; `which`, when given, replaces the request's own
// discriminant (for discriminants this side has no variant for).
Bytes encode(const Request& request, std::optional<uint16_t> which = std::nullopt);

// A hello with the given authentication, label and protocol version.
Request hello(Auth auth, std::string label = "", uint16_t protocol = kProtocolVersion);

// "ticketExchange", "credential", "ticketOnce", "passkey", "local" or a
// number (a raw discriminant), with the token it carries where it has one.
Result<Auth> auth_from_name(std::string_view kind, Bytes token);

// A reply as one readable line ("pong 7", "error Refused \"read-only\"").
std::string describe(const Reply& reply);

class Connection {
 public:
  // The control socket at `path`.
  static Result<std::unique_ptr<Connection>> open_socket(const std::string& path);
  // A connected stream socket of the control protocol, which it then owns.
  static std::unique_ptr<Connection> adopt_socket(int fd);
  // The daemon a ticket names, dialled over a fresh endpoint of our own that
  // uses the ticket's relay.
  static Result<std::unique_ptr<Connection>> open_ticket(std::string_view ticket, Millis limit = 30s);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status send(const Request& request) { return send_raw(encode(request)); }
  // Exactly these bytes, framed or not.
  Status send_raw(std::span<const uint8_t> bytes) { return write_bytes(bytes); }
  // The next reply; nothing when the daemon ended the stream; `kTimedOut`
  // when nothing complete came within `limit`.
  Result<std::optional<Reply>> next(Millis limit = 30s);
  // Sends and reads its answer, which must come: the next reply that is not
  // news (a session event, a join or login request) that happened to arrive
  // first.
  Result<Reply> call(const Request& request, Millis limit = 30s);
  // Sends `request` followed by a ping, and gives every reply that came
  // before the pong: exactly the request's answers, none for a request that
  // answers nothing.
  Result<std::vector<Reply>> exchange(const Request& request, Millis limit = 30s) {
    return exchange_raw(encode(request), limit);
  }
  // The same for a frame given as bytes.
  Result<std::vector<Reply>> exchange_raw(Bytes frame, Millis limit = 30s);
  // Hello, then its answer: helloOk, or the error "rejected: {reason}".
  Result<rep::HelloOk> say_hello(const Request& hello_request, Millis limit = 30s);

  // Session streams: the next frame the daemon sent (nothing when it ended
  // the stream), and one input frame to it. An inline attach reads its
  // session stream from the control connection itself.
  Result<std::optional<StreamFrame>> next_frame(Millis limit = 30s);
  Status send_input(const StreamInput& input);
  // Endpoint connections: the next stream the daemon opened (the session
  // stream of an `attach`). It must go before this connection does.
  virtual Result<std::unique_ptr<Connection>> accept_stream(Millis limit = 30s);

  // Ends our side of the stream; the daemon reads its end.
  virtual void finish() = 0;
  // Endpoint connections: how the connection ended, once it has, within
  // `limit`. Nothing on the control socket.
  virtual std::optional<p2p::CloseInfo> closed(Millis) { return std::nullopt; }
  // The token of the ticket dialled (empty on the control socket).
  const Bytes& ticket_token() const { return ticket_token_; }

 protected:
  Connection() = default;
  virtual Status write_bytes(std::span<const uint8_t> bytes) = 0;
  // Some bytes into `buf`; 0 at the end of the stream; `kTimedOut` past the
  // deadline.
  virtual Result<size_t> read_some(std::span<uint8_t> buf, std::chrono::steady_clock::time_point deadline) = 0;

  Bytes ticket_token_;

 private:
  // The next complete frame's message, read within `limit`.
  Result<std::optional<InMessage>> next_message(Millis limit);

  FrameDecoder decoder_;
  uint64_t markers_ = 0;
};

// Joins the threads of this process's endpoints; a program that dialled by
// ticket calls it before it exits.
void finish_endpoints();

}  // namespace mq::viewer
