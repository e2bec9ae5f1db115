#include "platform/async/notifier.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace mq::async::detail {

// Tracks the notifiers that hold waiters of one execution context, so that
// shutting the context down destroys those waiters (and the coroutine frames
// their handlers own) instead of leaving a reference cycle behind.
//
// It also counts the waiters a notifier has taken out of its list but not
// yet completed: completing one copies and then destroys a handle on the
// context's scheduler, from whatever thread notified. The context's shutdown
// waits for them, so a context that ends while another thread wakes one of
// its waiters is not freed under that thread. This service is made after the
// scheduler, so it is shut down before it, while the scheduler still takes
// (and then discards) what those completions hand it.
class WaiterService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  // Called under the core's lock: never takes a core's lock while holding
  // its own.
  void track(const std::shared_ptr<NotifierCore>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(core);
  }

  // Called under the core's lock, as the waiter leaves the core's list.
  void completion_started() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  // The last this thread does with the service. Only a shutdown ever waits
  // for the count: a completion wakes nobody otherwise.
  void completion_done() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0 && shutting_down_) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<NotifierCore>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    for (auto& weak : cores) {
      if (auto core = weak.lock()) core->drop_waiters_of(&context());
    }
    // Every waiter still listed is gone now; the ones already taken out
    // finish in a moment, on the threads that took them.
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::weak_ptr<NotifierCore>> cores_;
  std::size_t in_flight_ = 0;
  bool shutting_down_ = false;
};

boost::asio::execution_context::id WaiterService::id;

namespace {

// Completes a waiter that was taken out of a core's list under its lock.
void complete_taken(std::unique_ptr<AsyncWaiter> waiter, boost::system::error_code ec) {
  WaiterService* service = waiter->service();
  AsyncWaiter::complete(std::move(waiter), ec);
  service->completion_done();
}

}  // namespace

std::uint64_t NotifierCore::reserve_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

std::uint64_t NotifierCore::add_forward(NotifierCore* target) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  forwards_.emplace_back(id, target);
  // A forward listens for every change, as a waiter that never leaves would:
  // without it counted, a change with nobody waiting here would skip it.
  waiting_.fetch_add(1);
  return id;
}

void NotifierCore::remove_forward(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.fetch_sub(std::erase_if(forwards_, [id](const auto& entry) { return entry.first == id; }));
}

void NotifierCore::notify_all() {
  std::vector<std::unique_ptr<AsyncWaiter>> woken;
  wake(woken);
  // Completed with no core's lock held: a completion on a context that is
  // shutting down destroys its handler at once, and the coroutine that goes
  // with it may remove its forward from this very core.
  for (auto& waiter : woken) complete_taken(std::move(waiter), {});
}

void NotifierCore::wake(std::vector<std::unique_ptr<AsyncWaiter>>& woken) {
  epoch_.fetch_add(1);
  if (waiting_.load() == 0) return;  // nobody waits: whoever looks next sees the new epoch
  bool blocked = false;
  {
    std::lock_guard lock(mutex_);
    waiting_.fetch_sub(waiters_.size());
    blocked = blocked_ > 0;
    for (auto& [id, waiter] : waiters_) {
      waiter->service()->completion_started();
      woken.push_back(std::move(waiter));
    }
    waiters_.clear();
    // Under the lock, so that a target is never touched after its forward
    // was removed; its waiters join ours, to be completed once no lock is
    // held.
    for (auto& [id, target] : forwards_) target->wake(woken);
  }
  if (blocked) cv_.notify_all();
}

namespace {

// Counts a blocked thread in and out of a core's wait, under its lock.
class Blocked {
 public:
  Blocked(std::atomic<std::size_t>& waiting, std::size_t& blocked) : waiting_(waiting), blocked_(blocked) {
    ++blocked_;
    waiting_.fetch_add(1);
  }
  ~Blocked() {
    waiting_.fetch_sub(1);
    --blocked_;
  }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  std::atomic<std::size_t>& waiting_;
  std::size_t& blocked_;
};

}  // namespace

void NotifierCore::wait_blocking(std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  Blocked counted(waiting_, blocked_);
  cv_.wait(lock, [&] { return epoch_.load() != seen; });
}

bool NotifierCore::wait_blocking_until(std::uint64_t seen,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  Blocked counted(waiting_, blocked_);
  return cv_.wait_until(lock, deadline, [&] { return epoch_.load() != seen; });
}

void NotifierCore::add(std::uint64_t id, std::uint64_t seen, std::unique_ptr<AsyncWaiter> waiter) {
  auto* context = waiter->context();
  {
    std::lock_guard lock(mutex_);
    // Counted before the epoch is compared (see the class).
    waiting_.fetch_add(1);
    if (epoch_.load() == seen) {
      // Everything that needs this core happens before the waiter is
      // published: from then on a notifier on another thread may complete
      // it, and the woken coroutine may drop the last reference to this
      // core before this thread has returned.
      auto known = std::find_if(registered_.begin(), registered_.end(),
                                [&](const auto& entry) { return entry.first == context; });
      if (known == registered_.end()) {
        auto& service = boost::asio::use_service<WaiterService>(*context);
        service.track(shared_from_this());
        known = registered_.emplace(registered_.end(), context, &service);
      }
      waiter->set_service(known->second);
      waiters_.emplace(id, std::move(waiter));
      return;
    }
    waiting_.fetch_sub(1);
  }
  AsyncWaiter::complete(std::move(waiter), {});
}

void NotifierCore::cancel(std::uint64_t id) {
  std::unique_ptr<AsyncWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    waiter = std::move(it->second);
    waiters_.erase(it);
    waiting_.fetch_sub(1);
    waiter->service()->completion_started();
  }
  if (quiet_cancel.active) {
    // One wait per cancellation: the branch's own, nothing it may end.
    quiet_cancel = {false, true};
    WaiterService* service = waiter->service();
    AsyncWaiter::drop(std::move(waiter));
    service->completion_done();
    return;
  }
  complete_taken(std::move(waiter), boost::asio::error::operation_aborted);
}

void NotifierCore::drop_waiters_of(boost::asio::execution_context* context) {
  std::vector<std::unique_ptr<AsyncWaiter>> dropped;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(registered_, [&](const auto& entry) { return entry.first == context; });
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second->context() == context) {
        dropped.push_back(std::move(it->second));
        it = waiters_.erase(it);
        waiting_.fetch_sub(1);
      } else {
        ++it;
      }
    }
  }
  // Destroyed outside the lock: a handler's destructor may end a coroutine
  // whose channel ends come back to this notifier.
  dropped.clear();
}

}  // namespace mq::async::detail
