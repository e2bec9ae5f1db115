#pragma once
// Waits that only take time, for the branches of `select`:
//
//   auto won = co_await select(rx.recv(), sleep_for(300ms));  // index 1: time ran out
//   co_await select(frames.next(), sleep_until(deadline));
//   co_await select(queue.recv(), never<Item>());            // a source that is absent
//
// A cancelled sleep ends quietly; `never` ends only by cancellation.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"

namespace mq::async {

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  return sleep_until(std::chrono::steady_clock::now() + d);
}

namespace detail {
// Nobody notifies it: a wait on it ends only by cancellation, and a losing
// branch waiting on it is dropped without an exception.
inline const Notifier& never_notified() {
  static const auto* never = new Notifier();
  return *never;
}
}  // namespace detail

template <typename T>
boost::asio::awaitable<T> never() {
  co_await detail::never_notified().async_wait(0, boost::asio::use_awaitable);
  co_return T{};
}

}  // namespace mq::async
