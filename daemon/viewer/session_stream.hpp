#pragma once
// The session stream: one session carried to one viewer on a stream of its
// own, opened by the viewer's attach or taken over from its control stream,
// and carried across an upgrade like the connection it is on.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "daemon/core/stream_halves.hpp"

namespace mq::daemon {

struct CarryHandle;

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

}  // namespace mq::daemon
