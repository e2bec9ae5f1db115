/*
 * Provides the shared helpers that connection tasks lean on: the viewer id counter, the cap on
 * connections still waiting for a hello, the count of connections an upgrade must carry, and waits
 * on watched values. HelloWaiters admits a connection and hands out a Place, whose destruction
 * gives the slot back. CarryGuard ties the upgrade's count to its own lifetime in the same way,
 * and until_none_left waits for a count to reach zero.
 */
#include "daemon/state/state.hpp"

#include <algorithm>

#include "daemon/build_info.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"

namespace mq::daemon {

const std::shared_ptr<spdlog::logger>& daemon_log() {
  static const auto logger = log::get("marrowquilld::daemon");
  return logger;
}

std::string full_version() { return fmt::format("{} ({})", kDaemonVersion, MQ_SOURCE_REVISION); }

std::atomic<uint64_t>& next_viewer_id() {
  static std::atomic<uint64_t> counter{1};
  return counter;
}

void raise_next_viewer_id(uint64_t at_least) {
  auto& c = next_viewer_id();
  uint64_t cur = c.load();
  // A failed exchange reloads `cur`, so the loop ends as soon as the counter is high enough,
  // whoever raised it: 5 becomes 9 for `at_least` 9, while 12 stays.
  while (cur < at_least && !c.compare_exchange_weak(cur, at_least)) {
  }
}

uint64_t clamp_ticket_lifetime(uint64_t requested) {
  return std::min(kTicketMaxSecs, std::max(kTicketMinSecs, requested));
}

CarryGuard::CarryGuard(SharedState state) : state_(std::move(state)) {
  state_->pending_carries.modify([](uint64_t& n) { ++n; });
}
CarryGuard::~CarryGuard() {
  state_->pending_carries.modify([](uint64_t& n) { --n; });
}

std::unique_ptr<HelloWaiters::Place> HelloWaiters::admit(const p2p::Connection& conn) {
  std::optional<Waiting> evicted;
  std::unique_ptr<Place> place;
  {
    std::lock_guard lock(mu_);
    // Checked before any eviction, so a peer that already has its share waiting cannot push out
    // another connection.
    if (auto it = per_peer_count_.find(conn.remote_id()); it != per_peer_count_.end() && it->second >= per_peer_)
      return nullptr;
    if (waiting_.size() >= total_) {
      evicted = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      if (auto it = per_peer_count_.find(evicted->conn.remote_id()); --it->second == 0) per_peer_count_.erase(it);
    }
    ++per_peer_count_[conn.remote_id()];
    waiting_.push_back({next_ticket_, conn});
    place = std::make_unique<Place>(shared_from_this(), next_ticket_++);
  }
  // Done after the lock is released. The evicted connection's Place still exists; its later
  // leave() finds no such ticket and changes nothing, as the peer's count was already lowered
  // above.
  if (evicted) {
    daemon_log()->warn("viewer {}: closed to make room, {} connections wait for their hello",
                       evicted->conn.remote_id().to_hex(), total_);
    evicted->conn.close(0, "bye");
  }
  return place;
}

void HelloWaiters::leave(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
  if (it == waiting_.end()) return;  // closed to make room
  if (auto n = per_peer_count_.find(it->conn.remote_id()); --n->second == 0) per_peer_count_.erase(n);
  waiting_.erase(it);
}

void forget_connection(DaemonState& state, const p2p::Connection& conn) {
  state.live_connections.with([&](auto& live) { std::erase(live, conn); });
}

boost::asio::awaitable<void> until_endpoint_online(const DaemonState& state) {
  auto online = state.endpoint_online.subscribe();
  while (!*online.borrow_and_update())
    if (!co_await online.changed()) co_return;
}

boost::asio::awaitable<void> until_none_left(async::WatchReceiver<uint64_t> count,
                                             std::chrono::steady_clock::time_point deadline) {
  while (*count.borrow() > 0) {
    // The deadline is a fixed point in time, so repeated changes of the count do not extend the
    // wait.
    auto won = co_await async::select(count.changed(), async::sleep_until(deadline));
    constexpr size_t kChanged = 0;
    if (won.index() != kChanged || !std::get<kChanged>(won)) co_return;
  }
}

}  // namespace mq::daemon
