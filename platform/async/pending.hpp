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

#include <boost/asio/any_io_executor.hpp>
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
    start(co_await boost::asio::this_coro::executor);
    auto got = co_await rx_->recv();
    running_ = false;
    co_return got;
  }

  // Without waiting: starts the operation on `ex` unless one runs, and
  // gives its outcome once it has ended (`closed` never: the outcome of an
  // operation that threw never comes, as with `next()`).
  TryRecv<T> try_next(const boost::asio::any_io_executor& ex) {
    start(ex);
    auto got = rx_->try_recv();
    if (got.has_value()) running_ = false;
    return got;
  }
  // What moves when the running operation ends.
  const detail::Notifier& ready() const { return rx_->readable(); }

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
  void start(const boost::asio::any_io_executor& ex) {
    if (running_) return;
    running_ = true;
    boost::asio::co_spawn(ex, run(start_(), *tx_), boost::asio::detached);
  }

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
