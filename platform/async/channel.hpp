#pragma once
// Multi-producer, single-consumer channels, unbounded and bounded.
//
//   auto [tx, rx] = mq::async::unbounded<Job>();
//   tx.send(job);                               // from any thread, never waits
//   std::optional<Job> j = co_await rx.recv();  // in a coroutine
//   std::optional<Job> k = rx.recv_blocking();  // on a plain thread
//
//   auto [btx, brx] = mq::async::bounded<Chunk>(16);
//   co_await btx.send(chunk);       // waits for room
//   btx.send_blocking(chunk);       // the same on a plain thread
//   btx.try_send(std::move(chunk)); // Sent, Full or Closed
//
// Senders are copyable and thread-safe; items arrive in the order they were
// sent (per sender, and in lock order across senders). The receiver is
// move-only and serves one consumer at a time (a coroutine or a thread). The channel closes when the last sender is destroyed, or
// explicitly with `close()` on either side; after that sends fail with
// "channel closed" and the receiver still gets every queued item before it
// sees the end (nullopt). Destroying the receiver closes the channel and
// destroys the queued items.
//
// Asynchronous receives and sends are cancellation-safe: one that ends with
// `operation_aborted` (thrown, as by every `use_awaitable` operation) has
// taken or queued nothing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"
#include "platform/async/recv.hpp"
#include "platform/base/error.hpp"

namespace mq::async {

namespace detail {

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0 || closed_) return;
      closed_ = true;
    }
    readable_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    writable_.notify_all();
  }
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Queues the value unless the channel is closed or (bounded) full; `value`
  // is moved from only on `Sent`. On `Full`, `*epoch` is the epoch of the
  // room notifier to wait on.
  SendStatus try_push(T& value, std::uint64_t* epoch = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendStatus::Closed;
      if (capacity_ != 0 && items_.size() >= capacity_) {
        if (epoch) *epoch = writable_.epoch();
        return SendStatus::Full;
      }
      items_.push_back(std::move(value));
    }
    readable_.notify_all();
    return SendStatus::Sent;
  }

  // A queued item, else `closed` or empty; on empty `*epoch` is the epoch of
  // the item notifier to wait on.
  TryRecv<T> try_pop(std::uint64_t* epoch = nullptr) {
    TryRecv<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        out.closed = closed_;
        if (!closed_ && epoch) *epoch = readable_.epoch();
        return out;
      }
      out.value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    if (capacity_ != 0) writable_.notify_all();
    return out;
  }

  const Notifier& readable() const { return readable_; }
  const Notifier& writable() const { return writable_; }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  const std::size_t capacity_;  // 0: unbounded
  std::size_t senders_ = 1;
  bool closed_ = false;
  Notifier readable_;
  Notifier writable_;
};

inline Error closed_error() { return Error("channel closed"); }

// The sending side both channel kinds share: reference counting and close.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) {
      SenderBase copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // Closes the channel for every sender; queued items stay receivable.
  void close() const {
    if (state_) state_->close();
  }
  // True once the channel is closed or the receiver is gone.
  bool is_closed() const { return !state_ || state_->is_closed(); }

 protected:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class UnboundedSender;
template <typename T>
class BoundedSender;

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      auto got = state->try_pop(&epoch);
      if (!got.empty()) co_return std::move(got.value);
      co_await state->readable().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  // The same for a plain thread: blocks until an item or the end.
  std::optional<T> recv_blocking() {
    for (;;) {
      std::uint64_t epoch = 0;
      auto got = state_->try_pop(&epoch);
      if (!got.empty()) return std::move(got.value);
      state_->readable().wait_blocking(epoch);
    }
  }

  // Blocks for at most `timeout`; empty (neither value nor closed) on timeout.
  TryRecv<T> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::uint64_t epoch = 0;
      auto got = state_->try_pop(&epoch);
      if (!got.empty()) return got;
      if (!state_->readable().wait_blocking_until(epoch, deadline)) return state_->try_pop();
    }
  }

  TryRecv<T> try_recv() { return state_->try_pop(); }
  // What moves whenever an item arrives or the channel closes: the source a
  // `Selector` listens to.
  const detail::Notifier& readable() const { return state_->readable(); }

  // Refuses further sends; the items already queued can still be received.
  void close() { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value; never waits. Fails with "channel closed" once the
  // channel is closed or the receiver is gone (the value is then dropped).
  Status send(T value) const {
    if (!this->state_ || this->state_->try_push(value) != SendStatus::Sent) {
      return detail::closed_error();
    }
    return ok();
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded();
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value, waiting while the channel is full. Fails with "channel
  // closed"; cancelled, it throws `operation_aborted` and has queued nothing.
  boost::asio::awaitable<Status> send(T value) const {
    auto state = this->state_;
    if (!state) co_return detail::closed_error();
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      switch (state->try_push(value, &epoch)) {
        case SendStatus::Sent:
          co_return ok();
        case SendStatus::Closed:
          co_return detail::closed_error();
        case SendStatus::Full:
          break;
      }
      co_await state->writable().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  // The same for a plain thread.
  Status send_blocking(T value) const {
    if (!this->state_) return detail::closed_error();
    for (;;) {
      std::uint64_t epoch = 0;
      switch (this->state_->try_push(value, &epoch)) {
        case SendStatus::Sent:
          return ok();
        case SendStatus::Closed:
          return detail::closed_error();
        case SendStatus::Full:
          break;
      }
      this->state_->writable().wait_blocking(epoch);
    }
  }

  // Queues the value only if there is room now; moves from it only on Sent.
  SendStatus try_send(T&& value) const {
    if (!this->state_) return SendStatus::Closed;
    return this->state_->try_push(value);
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> bounded(std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

// A channel without a limit: sends never wait.
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` items (at least 1): senders wait for room.
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace mq::async
