#pragma once
// A watch: one value that its single sender replaces or changes in place;
// any number of receivers read it and wait for it to change. Receivers see
// the latest value only (a change they did not look at is simply
// overwritten), and each remembers the version it saw last.
//
//   auto [tx, rx] = mq::async::watch(SessionInfo{...});
//   tx.modify([](SessionInfo& s) { s.title = "vim"; });  // from any thread
//   co_await rx.changed();          // or rx.changed_blocking()
//   auto copy = rx.get();           // or: auto ref = rx.borrow(); ref->title
//
// The value sits under a reader-writer lock: `borrow()` holds the shared
// side until the returned guard dies, so keep borrows short and never call
// the sender while holding one on the same thread. Destroying the sender
// closes the watch: the last value stays readable and `changed()` reports
// "watch sender dropped" once every change before that was seen.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"
#include "platform/async/recv.hpp"
#include "platform/base/error.hpp"

namespace mq::async {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;  // advances by one with every change
  bool closed = false;
  Notifier changed;
};

inline Error watch_closed_error() { return Error("watch sender dropped"); }

}  // namespace detail

// A shared borrow of the current value; holds the reader lock while alive.
template <typename T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <typename>
  friend class WatchSender;
  template <typename>
  friend class WatchReceiver;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <typename T>
class WatchReceiver {
 public:
  // The current value, without marking it seen.
  WatchRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), &state_->value);
  }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return WatchRef<T>(std::move(lock), &state_->value);
  }
  // A copy of the current value, without marking it seen.
  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  // True when a change happened since this receiver last marked a value seen.
  bool has_changed() const {
    std::shared_lock lock(state_->mutex);
    return state_->version != seen_;
  }
  void mark_seen() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
  }
  // True once the sender is gone.
  bool is_closed() const {
    std::shared_lock lock(state_->mutex);
    return state_->closed;
  }

  // What moves with every change and when the sender goes.
  const detail::Notifier& changes() const { return state_->changed; }

  // Waits for a change not yet seen and marks it seen; fails with "watch
  // sender dropped" when the sender is gone with nothing new to see.
  boost::asio::awaitable<Status> changed() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      if (auto done = poll(&epoch)) co_return std::move(*done);
      co_await state->changed.async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  Status changed_blocking() {
    for (;;) {
      std::uint64_t epoch = 0;
      if (auto done = poll(&epoch)) return std::move(*done);
      state_->changed.wait_blocking(epoch);
    }
  }

 private:
  template <typename>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // A finished wait (a change, or the end), else the epoch to wait on.
  std::optional<Status> poll(std::uint64_t* epoch) {
    std::shared_lock lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return ok();
    }
    if (state_->closed) return Status(detail::watch_closed_error());
    *epoch = state_->changed.epoch();
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes the receivers waiting for a change.
  void send(T value) const {
    modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the writer lock, as one change.
  template <typename F>
  void modify(F&& change) const {
    {
      std::unique_lock lock(state_->mutex);
      std::forward<F>(change)(state_->value);
      ++state_->version;
    }
    state_->changed.notify_all();
  }

  WatchRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), &state_->value);
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::shared_lock lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial`, with one receiver that has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace mq::async
