#pragma once
// A broadcast channel: every receiver gets every item sent after it
// subscribed, as a copy. The channel keeps the last `capacity` items; a
// receiver that falls further behind is told once how many it missed
// ("lagged by N") and then goes on from the oldest item still kept.
//
//   auto tx = mq::async::broadcast<Event>(1024);
//   auto rx = tx.subscribe();
//   tx.send(event);                       // from any thread, never waits
//   auto got = co_await rx.recv();        // or rx.recv_blocking()
//   if (got.lagged()) log("lagged by {}", got.missed());
//   else if (got.closed()) return;
//   else use(got.value());
//
// Each receiver serves one consumer at a time and must outlive its pending
// receive. An item sent while nobody is subscribed is discarded. Senders are
// copyable; the channel closes when the last one is destroyed, and receivers
// then get the items still kept for them before they see the end. An item is
// released as soon as the last receiver that was due to get it has it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"
#include "platform/async/recv.hpp"

namespace mq::async {

// What one broadcast receive gives: an item, a count of missed items, or the end.
template <typename T>
class BroadcastRecv {
 public:
  // Empty: nothing yet.
  BroadcastRecv() : BroadcastRecv(std::nullopt, 0, false) {}
  static BroadcastRecv item(T value) { return BroadcastRecv(std::move(value), 0, false); }
  static BroadcastRecv lag(std::uint64_t missed) { return BroadcastRecv(std::nullopt, missed, false); }
  static BroadcastRecv end() { return BroadcastRecv(std::nullopt, 0, true); }
  static BroadcastRecv none() { return BroadcastRecv(std::nullopt, 0, false); }

  bool has_value() const { return value_.has_value(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  // The receiver fell behind and `missed()` items were lost to it.
  bool lagged() const { return missed_ != 0; }
  std::uint64_t missed() const { return missed_; }
  // Every sender is gone and nothing is left for this receiver.
  bool closed() const { return closed_; }
  // Nothing yet (only from try_recv and timed receives).
  bool empty() const { return !value_ && missed_ == 0 && !closed_; }

 private:
  BroadcastRecv(std::optional<T> value, std::uint64_t missed, bool closed)
      : value_(std::move(value)), missed_(missed), closed_(closed) {}
  std::optional<T> value_;
  std::uint64_t missed_;
  bool closed_;
};

namespace detail {

template <typename T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0) return;
    }
    ready_.notify_all();
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }
  // Gives back the unread items' claims of a receiver whose next item is `next`.
  void unsubscribe(std::uint64_t next) {
    std::vector<T> released;
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      for (std::uint64_t seq = std::max(next, oldest()); seq < tail_; ++seq) {
        release_claim(slot(seq), released);
      }
    }
  }

  std::size_t send(T value) {
    std::optional<T> overwritten;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      Slot& s = slot(tail_);
      overwritten = std::move(s.value);
      s.value.emplace(std::move(value));
      s.pending = receivers;
      ++tail_;
    }
    ready_.notify_all();
    return receivers;
  }

  BroadcastRecv<T> try_recv(std::uint64_t& next, std::uint64_t* epoch = nullptr) {
    std::lock_guard lock(mutex_);
    if (next < oldest()) {
      const std::uint64_t missed = oldest() - next;
      next = oldest();
      return BroadcastRecv<T>::lag(missed);
    }
    if (next < tail_) {
      Slot& s = slot(next++);
      if (s.pending == 1) {
        s.pending = 0;
        auto value = std::move(*s.value);
        s.value.reset();
        return BroadcastRecv<T>::item(std::move(value));
      }
      --s.pending;
      return BroadcastRecv<T>::item(*s.value);
    }
    if (senders_ == 0) return BroadcastRecv<T>::end();
    if (epoch) *epoch = ready_.epoch();
    return BroadcastRecv<T>::none();
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  const Notifier& ready() const { return ready_; }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t pending = 0;  // receivers still due to read this item
  };

  std::uint64_t oldest() const { return tail_ > ring_.size() ? tail_ - ring_.size() : 0; }
  Slot& slot(std::uint64_t seq) { return ring_[seq % ring_.size()]; }
  static void release_claim(Slot& s, std::vector<T>& released) {
    if (s.pending == 0) return;
    if (--s.pending == 0 && s.value) {
      released.push_back(std::move(*s.value));
      s.value.reset();
    }
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next item sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  Notifier ready_;
};

}  // namespace detail

template <typename T>
class BroadcastSender;

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next item, a lag report, or the end.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      auto got = state->try_recv(next_, &epoch);
      if (!got.empty()) co_return got;
      co_await state->ready().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  BroadcastRecv<T> recv_blocking() {
    for (;;) {
      std::uint64_t epoch = 0;
      auto got = state_->try_recv(next_, &epoch);
      if (!got.empty()) return got;
      state_->ready().wait_blocking(epoch);
    }
  }

  // Blocks for at most `timeout`; `empty()` on timeout.
  BroadcastRecv<T> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::uint64_t epoch = 0;
      auto got = state_->try_recv(next_, &epoch);
      if (!got.empty()) return got;
      if (!state_->ready().wait_blocking_until(epoch, deadline)) return state_->try_recv(next_);
    }
  }

  BroadcastRecv<T> try_recv() { return state_->try_recv(next_); }
  // What moves whenever an item arrives or the channel closes.
  const detail::Notifier& readable() const { return state_->ready(); }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), next_(state_->subscribe()) {}
  void release() {
    if (state_) {
      state_->unsubscribe(next_);
      state_.reset();
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      BroadcastSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current receiver; returns how many that was (0: the item
  // was discarded, which is not an error). Never waits.
  std::size_t send(T value) const { return state_->send(std::move(value)); }

  // A receiver that gets the items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  std::size_t receiver_count() const { return state_->receiver_count(); }

 private:
  template <typename U>
  friend BroadcastSender<U> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` items (at least 1).
template <typename T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace mq::async
