#pragma once
// What a freeze of the sessions yields for a hand-over: each session's frozen
// state, the records and sockets kept beside it, and the next id. The
// registry makes it, the hand-over state carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/fdutil.hpp"
#include "daemon/session/session.hpp"
#include "proto/handoff.mirror.hpp"

namespace mq::daemon {

// SessionExtra, a per-session record that arrives only from a hand-over,
// is generated from the hand-over schema. This daemon attaches no meaning to
// it: it keeps, carries and drops it with its session.

// A per-session socket the registry may hold; this daemon opens none, but a
// freeze carries whatever is there.
struct SessionSocket {
  Fd socket;
  std::vector<uint8_t> data;
};

// A session socket as a hand-over carries it: a duplicate of the descriptor
// (inheritable across an exec) and a copy of its bytes.
struct CarriedSocket {
  uint64_t session_id = 0;
  Fd fd;
  std::vector<uint8_t> data;
};

// What the freeze collects for the hand-over, in ascending id order.
// Dropping it closes every descriptor it carries.
struct FrozenState {
  std::vector<FrozenSession> sessions;
  std::vector<std::pair<uint64_t, SessionExtra>> extras;
  std::vector<CarriedSocket> sockets;
  uint64_t next_id = 1;
};

}  // namespace mq::daemon
