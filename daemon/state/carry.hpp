#pragma once
// Carrying local connections across an upgrade: a connection on the control
// socket that sees the carry signal raised hands its socket and what it has
// read but not yet decoded to the upgrade, and the new process continues it
// where it was (resume.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "daemon/session/handoff.hpp"
#include "daemon/core/stream_halves.hpp"
#include "platform/async/watch.hpp"

namespace mq::daemon {

// One control-socket connection as the upgrade knows it: its registration
// for being carried (counted in `pending_carries` while it lives), what the
// record in the hand-over needs, and the daemon state with the list it goes
// into. Endpoint and SSH connections have none.
struct CarryHandle {
  std::unique_ptr<CarryGuard> guard;
  SharedState state;
  std::optional<uint64_t> in_session;
  // The viewer's display name.
  std::string name;
  uint64_t viewer_id = 0;
  // The connection's socket, borrowed.
  int descriptor = -1;
  AccessMode mode = AccessMode::ReadWrite;
};

// True once an upgrade has raised the carry signal.
bool carry_raised(const DaemonState& state);

// A connection's own receiver of the carry signal; none for connections
// that are never carried.
using CarryWatch = std::optional<async::WatchReceiver<bool>>;
// The carry signal's next change: its value (true: raised). Without a
// signal, or once its sender is gone, it never comes.
boost::asio::awaitable<bool> carry_changed(CarryWatch& carry);

// Puts the connection into the upgrade's carried list with a duplicate of
// its socket; the stream halves are kept open until the exec. The handle's
// guard is released only after the record is in the list. False when the
// socket could not be duplicated: the warning "viewer {}: not carried: {}"
// is logged and the connection is not carried (callers must not report it
// as carried). `listed` runs once the record is in the list and before the
// guard is released: the upgrade may exec at any moment after that, so a
// caller's "carried" line must be written there or it may never be.
bool carry_viewer(std::shared_ptr<CarryHandle> handle, CarriedKind kind, Bytes unread, ReadHalfPtr reader,
                  WriteHalfPtr writer, const std::function<void()>& listed = {});

}  // namespace mq::daemon
