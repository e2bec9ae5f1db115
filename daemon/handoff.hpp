#pragma once
// What an old daemon hands to its replacement across an upgrade's exec. The
// sessions' part is filled from the registry's freeze and read back by its
// restore; dropping a state that will not be used closes every descriptor it
// carries, while the old process's sessions keep their own.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/registry.hpp"

namespace mq::daemon {

struct HandoffState {
  std::vector<FrozenSession> sessions;
  std::vector<std::pair<uint64_t, SessionExtra>> session_extras;
  std::vector<CarriedSocket> session_sockets;
  uint64_t next_session_id = 1;
};

// Moves a freeze's four parts into a hand-over state.
HandoffState handoff_state(FrozenState frozen);
// Gives up a state that will not be used, closing what it carries.
void release_handoff_state(HandoffState state);

// Runs the upgrade's exec job on the launcher thread from asynchronous code.
// The wait for the launcher happens on a thread of `blocking_pool`, never on
// a runtime worker. Completes with the job's error; a successful exec never
// completes, the process image being replaced.
boost::asio::awaitable<Error> exec_on_launcher_task(boost::asio::any_io_executor blocking_pool,
                                                    std::function<Error()> exec_job);

}  // namespace mq::daemon
