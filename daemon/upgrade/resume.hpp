#pragma once
// Resuming, in the process an upgrade started, the control-socket
// connections that the previous process carried across it.

#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/state/state.hpp"
#include "daemon/session/handoff.hpp"

namespace mq::daemon {

// Continues every carried connection in this process, each as a task of
// its own; entries that cannot be continued are closed and logged.
void resume_viewers(std::vector<CarriedViewer> viewers, SharedState state, boost::asio::any_io_executor ex);

}  // namespace mq::daemon
