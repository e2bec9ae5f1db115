#pragma once
// The running daemon's side of `upgrade`: checking the new executable,
// freezing the sessions, carrying the local connections, writing the
// hand-over state and re-executing in place; or, when a step fails, going
// back to normal service with this executable.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "daemon/session/handoff.hpp"
#include "proto/constants.hpp"

namespace mq::daemon {

inline constexpr std::chrono::seconds kCarryWait{3};
inline constexpr std::chrono::seconds kEndpointCloseWait{3};
// How long the exec waits for the requester to have written its answer.
inline constexpr std::chrono::seconds kAnswerWrittenWait{5};

enum class UpgradeOutcome {
  // Refused, or abandoned before the endpoint was closed.
  Continue,
  // The exec failed after the endpoint was closed: bind it again.
  RebindEndpoint,
};

// The version text in a `--version` output: what follows the first space
// when the part before it is a name (does not begin with a digit), else the
// whole output.
std::string version_from_output(std::string_view trimmed_output);

// The path of `name` in `state_dir`/upgrade, checked: a plain file name, a
// regular file, and neither the file nor a directory on its real path
// writable by another user. Gives the real path, which is what is run.
Result<std::filesystem::path> staged_executable(const std::filesystem::path& state_dir, const std::string& name);

// Runs `path --version` and gives the version text it prints. A child that
// takes longer than `limit` is killed, with its process group.
Result<std::string> check_new_version(const std::filesystem::path& path,
                                      std::chrono::milliseconds limit = kVersionCheckLimit);

// Freezes the sessions and assembles the hand-over state, with `executable`
// as the way back; on failure the sessions read again.
Result<HandoffState> collect_handover_state(Registry& registry, DaemonState& state, int control_fd,
                                            std::string executable);

// The whole upgrade for one request; a successful one never returns.
boost::asio::awaitable<UpgradeOutcome> handle_upgrade_request(UpgradeRequest request, std::filesystem::path state_dir,
                                                              SharedState state, p2p::Endpoint endpoint,
                                                              int control_fd);

}  // namespace mq::daemon
