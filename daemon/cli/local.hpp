#pragma once
// The command-line client's side of the control socket: one connection per
// command, introduced with a local hello, with the request operations that
// several subcommands share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/async/pending.hpp"
#include "proto/frame.hpp"
#include "proto/identity.hpp"
#include "proto/messages.hpp"

namespace mq::local {

inline constexpr std::chrono::milliseconds kRefusalWait{300};
inline constexpr std::chrono::seconds kApprovalConfirmWait{2};
// How long the daemon may take to answer the hello, and a request.
inline constexpr std::chrono::seconds kHelloLimit{5};
inline constexpr std::chrono::seconds kReplyLimit{10};

class ControlClient {
 public:
  // Connects to the state's control socket and completes the hello.
  // `then` goes out in the hello's write, without waiting for its answer:
  // the daemon reads requests in order, so their replies follow the hello's.
  // Fails as NotFound when nothing listens on the socket.
  static boost::asio::awaitable<Result<ControlClient>> connect(const StateLocation& location,
                                                               std::span<const Request> then = {});
  // The sessions the daemon listed in its answer to the hello.
  const std::vector<SessionInfo>& sessions_at_hello() const;
  // The process of the daemon at the other end; nothing when unknown.
  std::optional<int> daemon_pid() const;

  boost::asio::awaitable<Status> send(const Request& request);
  // Several requests in one write.
  boost::asio::awaitable<Status> send(std::span<const Request> requests);
  // The next message from the daemon, events included.
  boost::asio::awaitable<Result<Reply>> read_reply_frame();
  // The next message that is not news the daemon pushes on its own (an
  // event, or a session list that was not asked for); an error naming the
  // socket when none comes within `limit`.
  boost::asio::awaitable<Result<Reply>> read_reply(std::chrono::milliseconds limit = kReplyLimit);
  // The next non-event reply, or nothing when `limit` passes first; a read
  // that loses the race is kept, so no byte of it is lost.
  boost::asio::awaitable<std::optional<Result<Reply>>> read_reply_within(std::chrono::milliseconds limit,
                                                                        bool skip_events = true);
  // Closes the connection and waits for a read a timed wait left running,
  // so that nothing of this client outlives the command.
  boost::asio::awaitable<void> close();
  // Closes the connection at once; a read in progress ends with an error.
  void abort();

  // The connection as a plain stream, for a request after which it carries
  // something other than replies: the socket and the bytes received past
  // the last frame read. Fails while a read is still running.
  struct Stream {
    boost::asio::local::stream_protocol::socket socket;
    Bytes buffered;
  };
  Result<Stream> into_stream() &&;

 private:
  Error no_answer(std::chrono::milliseconds limit) const;
  // True for what the daemon sent on its own; counts off the session
  // lists asked for as their answers are read.
  bool is_news(const Reply& reply);
  struct Conn;
  std::shared_ptr<Conn> conn_;
};

// "unexpected reply: {}"; for an `error` reply, the daemon's own message
// with the kind its code names.
Error unexpected_reply(const Reply& reply);
Error reply_error(const Reply& reply);

boost::asio::awaitable<Result<uint64_t>> request_new_session(const StateLocation& location,
                                                             std::vector<std::string> command,
                                                             std::optional<std::string> cwd, SpawnOptions options,
                                                             uint16_t cols, uint16_t rows);
boost::asio::awaitable<Result<std::vector<SessionInfo>>> request_session_list(ControlClient& client);
// After a request the daemon answers only when it refuses: its refusal, if
// one comes within 300 ms.
boost::asio::awaitable<Status> await_refusal(ControlClient& client);
// Decides a join request and waits up to 2 s for the daemon's confirmation.
boost::asio::awaitable<Status> decide_approval(const StateLocation& location, uint64_t id, bool approved);

// "user@host", or the user alone when the host name is unknown.
std::string client_label();

}  // namespace mq::local
