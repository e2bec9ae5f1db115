#pragma once
// The local terminal as a viewer of one session: raw keystrokes in, the
// session's screen and output out, window-size changes passed on, Ctrl-] to
// detach, and the join prompt drawn over the screen while requests wait.
// Everything runs over the control socket; when the session stream is lost
// (the daemon restarted), the attach re-attaches by itself for a while.

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/cli/local.hpp"
#include "daemon/core/stdin.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "proto/identity.hpp"

namespace mq::local {

inline constexpr uint8_t kDetachKey = 0x1d;  // Ctrl-]
// One read of the user's terminal: far more than keys come in, and a paste
// goes on in further reads.
inline constexpr std::size_t kAttachInputBytes = 8192;
// An attach whose connection is lost while the daemon's socket is still
// bound (an upgrade under way) tries again after each pause, for at most
// the limit; then, or at once when the session or the daemon is gone, it
// ends with the daemon gone.
inline constexpr std::chrono::milliseconds kReattachPause{250};
inline constexpr std::chrono::seconds kReattachLimit{30};
// At the end of an attach, input is discarded until none has come for
// kInputQuiet (a paste still arriving), for at most kInputDrainLimit.
inline constexpr std::chrono::milliseconds kInputQuiet{150};
inline constexpr std::chrono::seconds kInputDrainLimit{3};

struct AttachConnection {
  ControlClient::Stream stream;
  // Join-approval events and the answers to them; absent when it could not
  // be set up.
  std::optional<ControlClient> events;
};

// Runs `attach ID` until it ends; the terminal is restored on every exit.
boost::asio::awaitable<Status> attach_terminal(StateLocation location, uint64_t session);
boost::asio::awaitable<Result<AttachConnection>> open_attach_stream(const StateLocation& location,
                                                                    uint64_t session);

// Standard input into the connected socket `fd`, by a thread of its own
// that writes each chunk as soon as it is read, so that a line typed or
// piped in crosses no other thread on its way out. The thread writes to a
// duplicate of `fd`, shuts its sending side at the end of input and reports
// how it ended; shutting `fd` down ends its writes.
async::OneshotReceiver<Status> copy_stdin_to_socket(int fd, std::size_t chunk_bytes);
// The size of the terminal on standard output; nothing when unknown or 0.
std::optional<std::pair<uint16_t, uint16_t>> stdout_size();
std::string session_exited_message(uint64_t session, std::optional<int32_t> status);

}  // namespace mq::local
