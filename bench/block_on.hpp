#pragma once
// Runs an endpoint operation to its end from a benchmark's thread: the
// answer comes back on `io`, which runs until then.
#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/p2p/endpoint.hpp"

namespace mq::bench {

template <typename T>
T block_on(boost::asio::io_context& io, p2p::Task<T> op) {
  namespace asio = boost::asio;
  auto wrapped = [](p2p::Task<T> op) -> p2p::Task<std::optional<T>> { co_return co_await std::move(op); };
  auto f = asio::co_spawn(io, wrapped(std::move(op)), asio::use_future);
  io.restart();
  auto work = asio::make_work_guard(io);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return std::move(*f.get());
}

inline void block_on(boost::asio::io_context& io, p2p::Task<void> op) {
  block_on(io, [](p2p::Task<void> op) -> p2p::Task<bool> {
    co_await std::move(op);
    co_return true;
  }(std::move(op)));
}

}  // namespace mq::bench
