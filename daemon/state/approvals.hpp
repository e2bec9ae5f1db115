#pragma once
// Join requests waiting for their owner's decision. A viewer inside one
// session asks to start something in another session's sandbox; the request
// stays pending until someone decides it, its requester goes away, or it
// times out. Every change is announced on a broadcast that request loops and
// control-mode clients listen to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

inline constexpr std::size_t kApprovalEventCapacity = 64;
inline constexpr std::chrono::seconds kJoinDecisionLimit{180};

inline constexpr const char* kRequesterGone = "requester gone";
inline constexpr const char* kJoinNotApproved = "the join was not approved";

class Approvals {
 public:
  Approvals();

  async::BroadcastReceiver<ViewerEvent> subscribe() const { return events_.subscribe(); }

  // Every pending request, in ascending id order.
  std::vector<ApprovalInfo> list_approvals() const;
  // Files a new request and announces it; the receiver gets the decision.
  std::pair<uint64_t, async::OneshotReceiver<bool>> add_approval(uint64_t requester, std::string requester_title,
                                                                 uint64_t target, std::string target_title);
  // Decides a pending request; false when none with this id is pending.
  bool resolve_approval(uint64_t id, bool approved, const std::string& by);
  // Denies every request that the given session made ("requester gone").
  void withdraw_session_approvals(uint64_t session);
  // Withdraws a request that is still pending, announcing `reason` as the
  // decider; a request decided before is left alone.
  void drop_pending_approval(uint64_t id, const std::string& reason);

  // The requesting sessions of the pending requests, for reconciling the
  // store with the registry after removals were missed.
  std::vector<uint64_t> pending_requesters() const;

 private:
  struct PendingApproval {
    ApprovalInfo info;
    async::OneshotSender<bool> reply;
  };
  async::BroadcastSender<ViewerEvent> events_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, PendingApproval> pending_;
};

// Queues a reply listing `approvals` with `queue`, kept within one frame
// as a session list is: names cut, then fewer records when still too long.
Status queue_approval_list(std::vector<ApprovalInfo> approvals,
                           const std::function<Status(std::vector<ApprovalInfo>)>& queue);

// Waits for the decision on one join request and answers the requester on
// its request loop's event queue. This daemon runs no sandboxes, so an
// approved join is answered with the sandbox refusal; anything else with
// "the join was not approved". Cancelling the task withdraws the request.
boost::asio::awaitable<void> wait_for_join_approval(std::shared_ptr<Approvals> approvals,
                                                    async::UnboundedSender<ViewerEvent> answer,
                                                    uint64_t requester, std::string requester_title,
                                                    uint64_t target, std::string target_title,
                                                    std::vector<std::string> command, uint16_t cols,
                                                    uint16_t rows,
                                                    std::chrono::milliseconds limit = kJoinDecisionLimit);

}  // namespace mq::daemon
