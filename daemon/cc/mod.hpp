#pragma once
// One tmux control-mode client inside the daemon: its line stream, windows,
// pane output, commands and approval prompt. Started by the control socket's
// request loop, by SSH channels and by the resumption of a carried
// connection after an upgrade.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/daemon.hpp"
#include "daemon/viewer.hpp"

namespace mq::daemon {

// Identifies a control-socket connection to the upgrade machinery; absent
// (null) for SSH clients.
struct CarryHandle;
// What a control-mode client takes across an upgrade; null for a fresh one.
struct CarriedClientState;

}  // namespace mq::daemon

namespace mq::daemon::cc {

// Serves one control-mode client from its first line to its end. Reports no
// error: failures end the client and are logged.
boost::asio::awaitable<void> run_control_mode(std::shared_ptr<CarryHandle> carry,
                                              std::shared_ptr<const CarriedClientState> carried,
                                              Bytes initial_input, std::string label, ReadHalfPtr input,
                                              WriteHalfPtr output, SharedState daemon, uint64_t viewer_id,
                                              AccessMode access);

}  // namespace mq::daemon::cc
