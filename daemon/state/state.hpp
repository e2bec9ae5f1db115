#pragma once
// The context every connection task of the daemon receives: the sessions,
// keys, approvals, live connections and the signals they watch, with the
// small helpers around them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/state/group.hpp"
#include "daemon/state/approvals.hpp"
#include "daemon/session/handoff.hpp"
#include "daemon/session/registry.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/watch.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/locked.hpp"
#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/branding.hpp"
#include "proto/constants.hpp"
#include "proto/identity.hpp"
#include "proto/links.hpp"
#include "proto/messages.hpp"
#include "proto/replay.hpp"
#include "proto/token.hpp"

namespace mq::ssh {
struct SshCa;
struct SshServerConfig;
}

namespace mq::daemon {

// The daemon's own log target, "marrowquilld::daemon", shared by its start,
// its main loop and the upgrade.
const std::shared_ptr<spdlog::logger>& daemon_log();

// Shared with the clients; named here too for the daemon's own readers.
using mq::hostname_in_file;
using mq::kDaemonVersion;
using mq::kSshAlpn;
using mq::kViewerAlpn;
using mq::read_hostname;
using mq::web_client_base;

inline constexpr uint64_t kBannerTicketSecs = 600;
using mq::kTicketMaxSecs;
using mq::kTicketMinSecs;

// "0.0.1 (revision)": what the banner and upgrade replies call the version.
std::string full_version();

// The one process-wide counter of viewer ids, from 1.
std::atomic<uint64_t>& next_viewer_id();
// Raises the counter to `at_least` (never lowers it).
void raise_next_viewer_id(uint64_t at_least);

// The current endpoint, replaced after a re-bind.
using EndpointSlot = Locked<p2p::Endpoint>;

using TicketMinter = std::function<Result<std::string>(AccessMode, uint64_t)>;

// The lifetime a ticket gets for a requested one: 5 s to one day.
uint64_t clamp_ticket_lifetime(uint64_t requested);
// A local viewer's `upgrade`, waiting in the main loop's queue.
struct UpgradeRequest {
  std::string file_name;
  async::OneshotSender<Result<std::string>> reply;
  // Settled by the requester once its answer is written to its socket (or
  // dropped when it cannot be): the exec must not outrun that answer.
  async::OneshotReceiver<bool> answer_written;
  // Why the exec failed after the answer, so that the requester learns it
  // at once; dropped unsent when the exec replaced the process.
  async::OneshotSender<std::string> exec_failed;
};

// Endpoint connections whose peer has not said hello yet. A QUIC connection
// costs its acceptor some 360 KB before the peer proves anything, what it
// may send before its hello (kBeforeHelloWindow) included: each peer
// may keep only a few waiting, and past the total the oldest waiting
// connection is closed for the newest, so that a flood of silent peers
// cannot keep out a viewer that says hello in time.
inline constexpr std::size_t kHellolessPerPeer = 8;
inline constexpr std::size_t kHellolessTotal = 256;

class HelloWaiters : public std::enable_shared_from_this<HelloWaiters> {
 public:
  // Holds a connection's place until it is dropped (the hello answered, the
  // connection ended).
  class Place {
   public:
    Place(std::shared_ptr<HelloWaiters> owner, uint64_t ticket) : owner_(std::move(owner)), ticket_(ticket) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { owner_->leave(ticket_); }

   private:
    std::shared_ptr<HelloWaiters> owner_;
    uint64_t ticket_;
  };

  explicit HelloWaiters(std::size_t per_peer = kHellolessPerPeer, std::size_t total = kHellolessTotal)
      : per_peer_(per_peer), total_(total) {}
  // A place for `conn`, or nothing when its peer has its share waiting
  // already. Takes the place of the oldest waiting connection, which is
  // closed, when all are taken.
  std::unique_ptr<Place> admit(const p2p::Connection& conn);

 private:
  struct Waiting {
    uint64_t ticket;
    p2p::Connection conn;
  };
  void leave(uint64_t ticket);

  const std::size_t per_peer_, total_;
  std::mutex mu_;
  uint64_t next_ticket_ = 0;
  std::vector<Waiting> waiting_;  // oldest first
  std::map<p2p::EndpointId, std::size_t> per_peer_count_;
};

struct DaemonState {
  HelloInfo hello_info;
  std::shared_ptr<Registry> registry;
  MacKey token_key{};
  std::shared_ptr<const ssh::SshCa> ssh_ca;
  std::shared_ptr<const ssh::SshServerConfig> ssh_server;
  TicketMinter ticket_minter;
  std::shared_ptr<Approvals> approvals;
  // The one host and port viewers' pipes may reach.
  std::string pipe_host{kRelayDestinationHost};
  uint16_t pipe_port = kRelayDestinationPort;
  async::UnboundedSender<UpgradeRequest> upgrade_requests;
  async::WatchSender<bool> carry_signal;
  // False while a daemon continuing from an upgrade serves its carried
  // connections before its endpoint has reached a relay: a ticket minted
  // then would name no relay.
  async::WatchSender<bool> endpoint_online = async::watch(true).first;

  Locked<std::set<std::pair<uint64_t, uint64_t>>> join_grants;

  // The user options ("@name") of the one control-mode session, which
  // every control-mode client shares and an upgrade carries, as a tmux
  // server keeps its session options.
  Locked<std::map<std::string, std::string>> control_mode_options;
  // Its current window, its windows' sizes and its list of clients.
  std::shared_ptr<cc::ControlGroup> control_group = std::make_shared<cc::ControlGroup>();

  Locked<std::vector<p2p::Connection>> live_connections;
  std::shared_ptr<HelloWaiters> hello_waiters = std::make_shared<HelloWaiters>();

  // Local connections still open that an upgrade would have to carry; the
  // upgrade waits for it to reach 0 once it has raised the carry signal.
  async::WatchSender<uint64_t> pending_carries = async::watch(uint64_t{0}).first;

  // Raised when the daemon stops, so that control-mode clients announce
  // their end; how many of them are still running.
  async::WatchSender<bool> stopping = async::watch(false).first;
  async::WatchSender<uint64_t> control_clients = async::watch(uint64_t{0}).first;

  // Connections that handed themselves over to an upgrade, each with its
  // stream objects, which stay open until the exec (or an abandon).
  struct Carried {
    CarriedViewer record;
    std::shared_ptr<void> kept;
  };
  Locked<std::vector<Carried>> carried;

  // Single-use tickets and passkey assertions already presented.
  UsedOnce used_tickets{kTicketUsedText};
  UsedOnce seen_assertions{"passkey assertion already used"};

  // Where blocking work runs (spawning sessions, file reads), so that it
  // never holds a runtime worker.
  boost::asio::any_io_executor blocking;

  DaemonState(async::UnboundedSender<UpgradeRequest> upgrades, async::WatchSender<bool> carry)
      : upgrade_requests(std::move(upgrades)), carry_signal(std::move(carry)) {}
};

using SharedState = std::shared_ptr<DaemonState>;

// Counts one local connection in `pending_carries` for as long as it lives.
class CarryGuard {
 public:
  explicit CarryGuard(SharedState state);
  CarryGuard(const CarryGuard&) = delete;
  CarryGuard& operator=(const CarryGuard&) = delete;
  ~CarryGuard();

 private:
  SharedState state_;
};

// Removes every entry for the same connection from the live list.
void forget_connection(DaemonState& state, const p2p::Connection& conn);

// Returns once `endpoint_online` is set (or its sender is gone).
boost::asio::awaitable<void> until_endpoint_online(const DaemonState& state);

// Returns once the count `count` watches is 0 (or its sender is gone), or
// at `deadline`: what a stop or an upgrade waits for the connections it
// told to end or to hand themselves over.
boost::asio::awaitable<void> until_none_left(async::WatchReceiver<uint64_t> count,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace mq::daemon
