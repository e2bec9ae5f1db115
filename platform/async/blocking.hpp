#pragma once
// Work that blocks (a spawn through the launcher, a file read, a child's
// output) runs on the blocking pool, never on the runtime's threads:
//
//   auto create = [registry, argv] { return registry->create_session(argv); };
//   Result<SessionInfo> created = co_await async::run_blocking(blocking, std::move(create));
//
// Name the job before the co_await: GCC 12 destroys some temporaries of a
// co_await expression twice.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "platform/async/oneshot.hpp"
#include "platform/base/error.hpp"

namespace mq::async {

namespace detail {

// A job's answer as a Result: a job that answers with a Result is not
// wrapped twice.
template <typename T>
struct BlockingResult {
  using type = Result<T>;
};
template <typename T>
struct BlockingResult<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

template <typename Job>
using BlockingResultOf = typename detail::BlockingResult<std::invoke_result_t<Job&>>::type;

// Runs `job` on a thread of `pool` and waits for what it returns. The
// answer fails when the pool drops the job unrun (it is stopping) or the
// job throws: a fault of one job ends its request, not a pool thread.
template <typename Job>
boost::asio::awaitable<BlockingResultOf<Job>> run_blocking(boost::asio::any_io_executor pool, Job job) {
  using Answer = BlockingResultOf<Job>;
  auto [tx, rx] = oneshot<Answer>();
  boost::asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
    Answer answer = [&]() -> Answer {
      try {
        return job();
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }();
    (void)tx.send(std::move(answer));
  });
  MQ_CO_TRY_LET(auto got, co_await rx.recv());
  co_return std::move(got);
}

}  // namespace mq::async
