/*
 * Keeps the requests of sessions to join another session's sandbox until someone decides, the
 * requester goes away or time runs out. wait_for_join_approval registers a request, waits on its
 * oneshot channel and a timer, and sends the requester one answer. The pending map is guarded by a
 * mutex, and removing an entry under it settles who ends a request. Viewers follow along through
 * broadcast events, one when a request is added and one when it is removed.
 */
#include "daemon/state/approvals.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/session/registry.hpp"
#include "daemon/session/session.hpp"
#include "platform/async/select.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace mq::daemon {

namespace {

// Withdraws the request when the waiting task ends in any way, the
// cancellation of its request loop included.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Approvals> store, uint64_t id) : store_(std::move(store)), id_(id) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  // Does nothing if the request was already resolved, because its id is then no longer pending.
  // Otherwise viewers are told it was refused, with the default reason unless set_reason changed
  // it.
  ~PendingGuard() { store_->drop_pending_approval(id_, reason_); }
  void set_reason(std::string reason) { reason_ = std::move(reason); }

 private:
  std::shared_ptr<Approvals> store_;
  uint64_t id_;
  std::string reason_ = kRequesterGone;
};

}  // namespace

Approvals::Approvals() : events_(async::broadcast<ViewerEvent>(kApprovalEventCapacity)) {}

// Returns copies, so the caller can use the list without holding the lock.
std::vector<ApprovalInfo> Approvals::list_approvals() const {
  std::lock_guard lock(mu_);
  std::vector<ApprovalInfo> out;
  out.reserve(pending_.size());
  for (const auto& [id, p] : pending_) out.push_back(p.info);
  return out;
}

std::pair<uint64_t, async::OneshotReceiver<bool>> Approvals::add_approval(uint64_t requester,
                                                                          std::string requester_title,
                                                                          uint64_t target, std::string target_title) {
  auto [tx, rx] = async::oneshot<bool>();
  ApprovalInfo info;
  {
    std::lock_guard lock(mu_);
    info.id = next_id_++;
    info.requester = requester;
    info.target = target;
    info.created_unix_ms = unix_millis();
    info.requester_name = std::move(requester_title);
    info.target_name = std::move(target_title);
    // Stored before the event is sent, so a viewer that answers as soon as it hears of the request
    // finds it pending. The local `info` is copied in because the event and the returned id still
    // need it.
    pending_.emplace(info.id, PendingApproval{info, std::move(tx)});
  }
  events_.send(rep::ApprovalRequested{info});
  return {info.id, std::move(rx)};
}

// Taking the entry out under the lock lets just one caller decide a request; a second one, or one
// with an unknown id, gets false and causes no event. Reply and event are sent after the lock is
// released.
bool Approvals::resolve_approval(uint64_t id, bool approved, const std::string& by) {
  std::optional<PendingApproval> found;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    found.emplace(std::move(it->second));
    pending_.erase(it);
  }
  (void)found->reply.send(approved);
  events_.send(rep::ApprovalResolved{id, approved, by});
  return true;
}

void Approvals::withdraw_session_approvals(uint64_t session) {
  // Collects the ids first, because resolve_approval takes the same mutex and erases from the map
  // this loop walks. A request decided in between is simply not found any more.
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : pending_)
      if (p.info.requester == session) ids.push_back(id);
  }
  for (uint64_t id : ids) resolve_approval(id, false, kRequesterGone);
}

// Unlike resolve_approval it sends no decision to the waiting task, and it is silent when the id
// is unknown.
void Approvals::drop_pending_approval(uint64_t id, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    pending_.erase(it);  // closes its decision channel
  }
  events_.send(rep::ApprovalResolved{id, false, reason});
}

// Has one entry per request, so a session with two open requests appears twice.
std::vector<uint64_t> Approvals::pending_requesters() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [id, p] : pending_) out.push_back(p.info.requester);
  return out;
}

Status queue_approval_list(std::vector<ApprovalInfo> approvals,
                           const std::function<Status(std::vector<ApprovalInfo>)>& queue) {
  // Shortens both names of a request to `max`; queue_list_in_one_frame receives it as the way to
  // make entries smaller.
  auto cut = [](ApprovalInfo& a, std::size_t max) {
    for (std::string* text : {&a.requester_name, &a.target_name}) *text = cap_text(std::move(*text), max);
  };
  return queue_list_in_one_frame(std::move(approvals), cut, queue, "approval list", "requests");
}

boost::asio::awaitable<void> wait_for_join_approval(std::shared_ptr<Approvals> approvals,
                                                    async::UnboundedSender<ViewerEvent> answer,
                                                    uint64_t requester, std::string requester_title,
                                                    uint64_t target, std::string target_title,
                                                    std::vector<std::string> command, uint16_t /*cols*/,
                                                    uint16_t /*rows*/, std::chrono::milliseconds limit) {
  log::get("marrowquilld::viewer")->info("session {} asks to join session {}'s sandbox", requester, target);
  auto [id, decision] =
      approvals->add_approval(requester, std::move(requester_title), target, std::move(target_title));
  // Stays false unless a decision arrives and says yes, so a timeout and a closed channel both
  // count as a refusal.
  bool approved = false;
  {
    // Lives in an inner block, so the request is withdrawn before the answer is sent. It also
    // covers cancellation during the wait, when the code after the select does not run.
    PendingGuard guard(approvals, id);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    constexpr size_t kDecided = 0;
    // Whichever finishes first wins: a decision by a viewer, or the timer after `limit`.
    auto won = co_await async::select(decision.recv(), timer.async_wait(boost::asio::use_awaitable));
    if (won.index() == kDecided && std::get<kDecided>(won).ok())
      approved = *std::get<kDecided>(won);
    else
      guard.set_reason("timeout");
  }
  if (approved)
    (void)answer.send(rep::Error{ErrorCode::Failed, Registry::refuse_sandbox(std::move(command)).to_string()});
  else
    (void)answer.send(rep::Error{ErrorCode::Refused, kJoinNotApproved});
}

}  // namespace mq::daemon
