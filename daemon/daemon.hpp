#pragma once
// The daemon: start-up in a fixed order, the endpoint binding, both accept
// paths and the main loop that waits for a shutdown signal, upgrade requests
// and endpoint connections. What every connection task shares is in
// state.hpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/core/command.hpp"
#include "daemon/state/state.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/branding.hpp"
#include "proto/identity.hpp"

namespace mq::daemon {

// The token MAC key: SHA-256 of a fixed label and the identity's secret, so
// that tokens survive restarts and upgrades while the identity stays.
MacKey derive_token_key(const Identity& identity);
// Mints a ticket for the endpoint currently in the slot.
Result<std::string> mint_ticket(const MacKey& key, EndpointSlot& slot, AccessMode mode, uint64_t lifetime_secs);

// A bound endpoint and the relays it waits for.
struct OpenEndpoint {
  p2p::Endpoint endpoint;
  std::vector<std::string> relays;
};
// Binds the daemon's endpoint, without waiting for a relay.
boost::asio::awaitable<Result<OpenEndpoint>> open_endpoint(std::optional<std::string> relay_url, Identity identity);
// Returns once the endpoint has a home relay (never, when it is closed
// first); says soon, and then now and then, that it still waits.
boost::asio::awaitable<void> wait_for_home_relay(OpenEndpoint open);
// Both: binds the daemon's endpoint and returns once it has a home relay.
boost::asio::awaitable<Result<p2p::Endpoint>> bind_endpoint(const std::optional<std::string>& relay_url,
                                                            const Identity& identity);
// Keeps grants and approvals in step with the registry: a removed session's
// approvals are withdrawn and its grants dropped.
boost::asio::awaitable<void> watch_session_removals(async::BroadcastReceiver<EventItem> events, SharedState state);

}  // namespace mq::daemon

namespace mq {

// The record `run_daemon` is started with.
struct DaemonArgs {
  StateLocation location;
  cmd::Start options;
  // Where viewers' pipes may go: the product's one destination.
  std::string pipe_host{kRelayDestinationHost};
  uint16_t pipe_port = kRelayDestinationPort;
  // What an old daemon handed over, when this one continues it.
  std::shared_ptr<daemon::HandoffState> handoff;
};

// The daemon: runs until an orderly shutdown or a start-up failure.
boost::asio::awaitable<Status> run_daemon(DaemonArgs args);
// Runs `run_daemon` on a multi-threaded runtime of its own to completion.
Status run_daemon_blocking(DaemonArgs args);
// The `start` command: this process becomes the daemon of `location` (or
// the guard of an upgrade, or the daemon continuing one), with the launcher
// on the main thread and the daemon on a thread of its own.
Status start_daemon(StateLocation location, cmd::Start options, const Branding& branding);

}  // namespace mq
