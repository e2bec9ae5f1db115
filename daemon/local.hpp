#pragma once
// The command-line client's side of the control socket: one connection per
// command, introduced with a local hello, with the request operations that
// several subcommands share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

class ControlClient {
 public:
  // Connects to the state's control socket and completes the hello.
  static boost::asio::awaitable<Result<ControlClient>> connect(const StateLocation& location);

  boost::asio::awaitable<Status> send(const Request& request);
  // The next message from the daemon, events included.
  boost::asio::awaitable<Result<Reply>> read_reply_frame();
  // The next message that is not an event the daemon pushes on its own.
  boost::asio::awaitable<Result<Reply>> read_reply();
  // The next non-event reply, or nothing when `limit` passes first; a read
  // that loses the race is kept, so no byte of it is lost.
  boost::asio::awaitable<std::optional<Result<Reply>>> read_reply_within(std::chrono::milliseconds limit,
                                                                        bool skip_events = true);
  // Closes the connection and waits for a read a timed wait left running,
  // so that nothing of this client outlives the command.
  boost::asio::awaitable<void> close();

 private:
  struct Conn;
  std::shared_ptr<Conn> conn_;
};

// "unexpected reply: {}"; for an `error` reply, the daemon's own message.
Error unexpected_reply(const Reply& reply);
Error reply_error(const Reply& reply);
bool is_event_reply(const Reply& reply);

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
