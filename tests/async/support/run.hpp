#pragma once
// Runs one coroutine to completion on a fresh io_context (optionally with
// several threads) and gives back its result. A test that would hang fails
// instead: the context is stopped after a generous limit.
//
// A plain thread that wakes the coroutine may still be inside its post to the
// context when the coroutine has already finished and `run` returned: such a
// test declares the context ahead of that thread and joins the thread before
// the context is destroyed.

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace mq::async::test {

inline constexpr auto kHangLimit = std::chrono::seconds(10);

template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> body, int threads = 1) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
      error = e;
      result.emplace(true);
      done = true;
      ctx.stop();
    });
  } else {
    boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
      ctx.stop();
    });
  }
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run_for(kHangLimit); });
  ctx.run_for(kHangLimit);
  for (auto& t : extra) t.join();
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish";
    throw std::runtime_error("coroutine did not finish");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename T>
T run(boost::asio::awaitable<T> body, int threads = 1) {
  boost::asio::io_context ctx;
  return run(ctx, std::move(body), threads);
}

// Starts `op`, lets it reach its wait, cancels it, and tells whether it
// ended with `operation_aborted`.
template <typename T>
bool cancel_while_pending(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal stop;
  bool aborted = false;
  bool done = false;
  auto body = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<void> {
    (void)co_await std::move(op);
  };
  boost::asio::co_spawn(ctx, body(std::move(op)),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                          done = true;
                          try {
                            if (e) std::rethrow_exception(e);
                          } catch (const boost::system::system_error& err) {
                            aborted = err.code() == boost::asio::error::operation_aborted;
                          }
                        }));
  ctx.poll();
  if (done) return false;
  stop.emit(boost::asio::cancellation_type::terminal);
  ctx.run_for(kHangLimit);
  return aborted;
}

// Sleeps inside a coroutine.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace mq::async::test
