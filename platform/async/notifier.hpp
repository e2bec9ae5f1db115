#pragma once
// The wake-up list under every channel of this folder. A channel keeps its
// items under its own lock; a waiter that found nothing notes the notifier's
// epoch, drops the channel lock and waits for the epoch to move on. Every
// change a waiter may care about ends with `notify_all()`. Waiters are only
// woken, never handed an item: the woken side takes the item itself, so a
// wait that is cancelled (or a coroutine that is destroyed) loses nothing.
//
// Waits come in two forms: blocking (plain threads, a condition variable)
// and asynchronous (any Asio completion token, usually `use_awaitable`). An
// asynchronous wait keeps its executor's context busy while pending, honours
// its cancellation slot (completing with `operation_aborted`), and is
// destroyed with its handler when that context shuts down, so a stopped
// io_context never leaks a suspended coroutine.
//
// A wait cancelled while `QuietCancel` is active on the cancelling thread
// (a select cancelling its losing branches) is not completed: its handler
// is destroyed, which ends the waiting coroutine through its executor, as a
// context's shutdown does. Nothing is thrown and unwound for a branch whose
// result is discarded anyway.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace mq::async::detail {

class WaiterService;

// While `active`, a wait cancelled on this thread is dropped with its
// coroutine, and `dropped` tells the canceller that it was.
struct QuietCancel {
  bool active = false;
  bool dropped = false;
};
inline thread_local QuietCancel quiet_cancel;

// One pending asynchronous wait; `complete` hands the outcome to the
// waiter's executor and destroys the waiter.
class AsyncWaiter {
 public:
  explicit AsyncWaiter(boost::asio::execution_context* context) : context_(context) {}
  virtual ~AsyncWaiter() = default;
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;

  static void complete(std::unique_ptr<AsyncWaiter> self, boost::system::error_code ec) {
    self->finish(ec);
  }
  // Destroys the waiter without completing it: its handler goes first, while
  // the waiter still holds its executor's work.
  static void drop(std::unique_ptr<AsyncWaiter> self) {
    self->release_handler();
    self.reset();
  }
  boost::asio::execution_context* context() const { return context_; }
  // The bookkeeping of the waiter's context, known once the waiter is added.
  WaiterService* service() const { return service_; }
  void set_service(WaiterService* service) { service_ = service; }

 protected:
  virtual void finish(boost::system::error_code ec) = 0;
  virtual void release_handler() = 0;

 private:
  boost::asio::execution_context* context_;
  WaiterService* service_ = nullptr;
};

// The epoch and the count of waiters are atomics, so that a change nobody
// waits for costs no lock and wakes nobody: a hand-off whose receiver is
// still running (it looks again before it waits) does not signal. A waiter
// counts itself before it compares the epoch, and a notifier moves the
// epoch before it reads the count, so that one of them always sees the
// other: either the waiter sees the new epoch and does not wait, or the
// notifier sees the waiter and wakes it.
class NotifierCore : public std::enable_shared_from_this<NotifierCore> {
 public:
  std::uint64_t epoch() const { return epoch_.load(); }
  void notify_all();
  void wait_blocking(std::uint64_t seen);
  // False when the deadline passed with the epoch still at `seen`.
  bool wait_blocking_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // Registers `waiter` under `id` (from `reserve_id`) unless the epoch
  // already moved past `seen`, in which case it is completed at once.
  void add(std::uint64_t id, std::uint64_t seen, std::unique_ptr<AsyncWaiter> waiter);
  // Completes the waiter `id` with `operation_aborted` if it is still waiting
  // (or drops it, under `quiet_cancel`).
  void cancel(std::uint64_t id);
  // Destroys, without completing them, the waiters whose executor belongs to
  // `context` (that context is shutting down).
  void drop_waiters_of(boost::asio::execution_context* context);
  // The id the next `add` hands out, so that a cancellation handler can be
  // installed before the waiter becomes visible to notifiers.
  std::uint64_t reserve_id();

  // Every `notify_all` from now on also notifies `target`, until
  // `remove_forward` with the id returned. The target is woken under this
  // core's lock, so once `remove_forward` returns it is never touched again:
  // its owner removes the forward before it goes. Its waiters are completed
  // after the lock is released.
  std::uint64_t add_forward(NotifierCore* target);
  void remove_forward(std::uint64_t id);

 private:
  // Moves the epoch on, signals blocked threads, and takes this core's
  // waiters and its forward targets' into `woken` for the caller to
  // complete.
  void wake(std::vector<std::unique_ptr<AsyncWaiter>>& woken);

  std::atomic<std::uint64_t> epoch_{0};
  // Blocked threads, listed asynchronous waiters and forwards; changed under
  // `mutex_`, read without it by `notify_all`.
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t blocked_ = 0;  // threads in `cv_`'s wait
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<AsyncWaiter>> waiters_;
  std::vector<std::pair<boost::asio::execution_context*, WaiterService*>> registered_;
  std::vector<std::pair<std::uint64_t, NotifierCore*>> forwards_;
};

template <typename Handler>
class AsyncWaiterImpl final : public AsyncWaiter {
 public:
  using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;

  AsyncWaiterImpl(Handler handler, const Executor& ex)
      : AsyncWaiter(&boost::asio::query(ex, boost::asio::execution::context)),
        handler_(std::in_place, std::move(handler)),
        work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

 protected:
  void finish(boost::system::error_code ec) override {
    // Runs on the notifier's thread, which may be no thread of the waiter's
    // executor: the handler is only ever invoked through that executor.
    // Deferred, not posted: when the notifier runs on a thread of the
    // waiter's context, the waiter runs next on that same thread once the
    // notifier's handler returns, instead of waking another thread for it.
    // Once deferred, the handler counts as its context's work by itself (a
    // queued operation, or the strand's turn that holds it), so nothing
    // else travels with it: the waiter's own hold ends as it is destroyed.
    boost::asio::defer(work_, [handler = std::move(*handler_), ec]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  }
  void release_handler() override { handler_.reset(); }

 private:
  std::optional<Handler> handler_;
  std::decay_t<decltype(boost::asio::prefer(
      std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked))>
      work_;
};

class Notifier;

// A forward from one notifier to another (see `Notifier::forward_to`);
// removed when this handle goes.
class Forward {
 public:
  Forward() = default;
  Forward(Forward&& other) noexcept
      : source_(std::move(other.source_)), id_(std::exchange(other.id_, 0)) {}
  Forward& operator=(Forward&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::move(other.source_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Forward() { reset(); }

  void reset() {
    if (source_) source_->remove_forward(id_);
    source_.reset();
    id_ = 0;
  }

 private:
  friend class Notifier;
  std::shared_ptr<NotifierCore> source_;
  std::uint64_t id_ = 0;
};

class Notifier {
 public:
  Notifier() : core_(std::make_shared<NotifierCore>()) {}

  std::uint64_t epoch() const { return core_->epoch(); }
  void notify_all() const { core_->notify_all(); }
  void wait_blocking(std::uint64_t seen) const { core_->wait_blocking(seen); }
  bool wait_blocking_until(std::uint64_t seen,
                           std::chrono::steady_clock::time_point deadline) const {
    return core_->wait_blocking_until(seen, deadline);
  }

  // Makes every later change of this notifier a change of `target` too,
  // kept in `slot` (a forward already there from this notifier stays as it
  // is, one from another is replaced), so that one wait on `target` hears
  // several sources. `target` must outlive the forward.
  void forward_to(const Notifier& target, Forward& slot) const {
    if (slot.source_ == core_) return;
    slot.reset();
    slot.id_ = core_->add_forward(target.core_.get());
    slot.source_ = core_;
  }

  // Completes with no error once the epoch differs from `seen`, or with
  // `operation_aborted` when cancelled through the handler's slot.
  template <typename Token>
  auto async_wait(std::uint64_t seen, Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_, seen](auto handler) {
          using H = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          const std::uint64_t id = core->reserve_id();
          if (slot.is_connected()) {
            slot.assign([core, id](boost::asio::cancellation_type type) {
              if (type != boost::asio::cancellation_type::none) core->cancel(id);
            });
          }
          core->add(id, seen, std::make_unique<AsyncWaiterImpl<H>>(std::move(handler), ex));
        },
        token);
  }

 private:
  std::shared_ptr<NotifierCore> core_;
};

}  // namespace mq::async::detail
