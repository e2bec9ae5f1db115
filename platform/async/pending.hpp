#pragma once
// One operation at a time, kept across waits that give up on it:
//
//   async::Pending<Result<Frame>> frames([r] { return r->read_frame(); });
//   auto won = co_await select(frames.next(), timer.async_wait(use_awaitable));
//
// `next()` starts the operation as a task of its own unless one is already
// running, then waits for its outcome through a channel. When `next()` loses
// a select, the operation goes on, and the next call to `next()` gets its
// outcome, so nothing it already consumed (half a frame, an accepted
// connection) is ever dropped. The operation must finish by itself; it keeps
// what its factory captured alive until it does.

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channel.hpp"

namespace mq::async {

template <typename T>
class Pending {
 public:
  explicit Pending(std::function<boost::asio::awaitable<T>()> start) : start_(std::move(start)) {
    auto [tx, rx] = unbounded<T>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // The outcome of the running (or a new) operation; nothing when the
  // operation ended by an exception.
  boost::asio::awaitable<std::optional<T>> next() {
    if (!running_) {
      running_ = true;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, run(start_(), *tx_),
                            boost::asio::detached);
    }
    auto got = co_await rx_->recv();
    running_ = false;
    co_return got;
  }

  // Waits for a running operation to end and drops its outcome; the caller
  // makes it end first (by closing what it waits on).
  boost::asio::awaitable<void> drain() {
    if (!running_) co_return;
    (void)co_await rx_->recv();
    running_ = false;
  }

  // True while no operation runs: what it works on may be taken back.
  bool idle() const { return !running_; }

 private:
  // A plain function, not a capturing lambda: the coroutine frame must own
  // the operation and the sender.
  static boost::asio::awaitable<void> run(boost::asio::awaitable<T> op, UnboundedSender<T> tx) {
    (void)tx.send(co_await std::move(op));
  }

  std::function<boost::asio::awaitable<T>()> start_;
  std::optional<UnboundedSender<T>> tx_;
  std::optional<Receiver<T>> rx_;
  bool running_ = false;
};

}  // namespace mq::async
