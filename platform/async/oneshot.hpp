#pragma once
// A one-shot channel for a single reply:
//
//   auto [reply_tx, reply_rx] = mq::async::oneshot<Result<Frozen>>();
//   queue.send(Freeze{std::move(reply_tx)});
//   Result<Result<Frozen>> got = co_await reply_rx.recv();  // or recv_blocking()
//
// Both ends are move-only. `send` consumes the sender; a sender destroyed
// without sending makes the receiver fail with "reply sender dropped without
// a value". `send` fails with "reply receiver dropped" when nobody waits any
// more (the value is then dropped). The receiver takes the value once;
// receiving again fails with "reply already received".

#include <chrono>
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
class OneshotState {
 public:
  Status put(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return Error("reply receiver dropped");
      value_.emplace(std::move(value));
      sender_done_ = true;
    }
    ready_.notify_all();
    return ok();
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (sender_done_) return;
      sender_done_ = true;
    }
    ready_.notify_all();
  }
  void drop_receiver() {
    std::optional<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(value_);
  }
  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // The value or the sender's failure once settled; nullopt while pending,
  // with `*epoch` to wait on.
  std::optional<Result<T>> poll(std::uint64_t* epoch = nullptr) {
    std::lock_guard lock(mutex_);
    if (value_) {
      taken_ = true;
      Result<T> out(std::move(*value_));
      value_.reset();
      return out;
    }
    if (taken_) return Result<T>(Error("reply already received"));
    if (sender_done_) return Result<T>(Error("reply sender dropped without a value"));
    if (epoch) *epoch = ready_.epoch();
    return std::nullopt;
  }

  const Notifier& ready() const { return ready_; }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
  bool taken_ = false;
  Notifier ready_;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; the sender is spent afterwards, whatever the outcome.
  Status send(T value) {
    if (!state_) return Error("reply already sent");
    auto state = std::move(state_);
    auto sent = state->put(std::move(value));
    state->drop_sender();
    return sent;
  }
  // True when the receiver is gone (or this sender is spent).
  bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  boost::asio::awaitable<Result<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      if (auto got = state->poll(&epoch)) co_return std::move(*got);
      co_await state->ready().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  Result<T> recv_blocking() {
    for (;;) {
      std::uint64_t epoch = 0;
      if (auto got = state_->poll(&epoch)) return std::move(*got);
      state_->ready().wait_blocking(epoch);
    }
  }

  // Blocks for at most `timeout`; nullopt when it ran out (the receiver
  // stays usable).
  std::optional<Result<T>> recv_blocking_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::uint64_t epoch = 0;
      if (auto got = state_->poll(&epoch)) return got;
      if (!state_->ready().wait_blocking_until(epoch, deadline)) return state_->poll();
    }
  }

  // The outcome if settled, nullopt while the sender may still send.
  std::optional<Result<T>> try_recv() { return state_->poll(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void release() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace mq::async
