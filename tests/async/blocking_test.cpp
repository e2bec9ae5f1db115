/*
 * Checks how run_blocking hands a job to another executor and brings its answer back to the
 * awaiting coroutine. Each test drives a coroutine on its own io_context through test::run, with
 * the job's executor passed in separately. The cases cover a plain value, a job that itself
 * answers with a Result or Status, a job that throws, and a job destroyed before it could run.
 */
#include "platform/async/blocking.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/async/support/run.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;

TEST(RunBlocking, RunsOnAPoolThreadAndHandsBackTheAnswer) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context ctx;
  // The calling thread's id is the one to differ from: a job run inline by the coroutine would
  // report a thread that drives ctx, not the pool's.
  const auto runtime = std::this_thread::get_id();
  auto got = test::run(ctx, [](boost::asio::any_io_executor pool) -> awaitable<std::optional<Result<std::thread::id>>> {
    auto job = [] { return std::this_thread::get_id(); };
    co_return co_await run_blocking(pool, std::move(job));
  }(pool.get_executor()));
  ASSERT_TRUE(got && got->ok());
  // The first star opens the optional that the coroutine returns, the second the Result that
  // run_blocking gave.
  EXPECT_NE(**got, runtime);
}

// A job that answers with a Result is answered with that Result, not one
// wrapped in another; a throwing job fails its answer with what it threw.
TEST(RunBlocking, AResultIsNotWrappedTwiceAndAThrowIsAnError) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context ctx;
  auto answers = test::run(ctx, [](boost::asio::any_io_executor pool) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto fine = []() -> Result<std::string> { return std::string("made"); };
    auto refused = []() -> Result<std::string> { return Error("refused"); };
    auto status = []() -> Status { return Error("no status"); };
    auto throws = []() -> int { throw std::runtime_error("fault in the job"); };
    // The spelled-out types of a to d state the expected shape: a Result or Status job keeps its
    // own type, and only the plain int is wrapped.
    Result<std::string> a = co_await run_blocking(pool, std::move(fine));
    out.push_back(a ? *a : a.error().to_string());
    Result<std::string> b = co_await run_blocking(pool, std::move(refused));
    out.push_back(b ? *b : b.error().to_string());
    Status c = co_await run_blocking(pool, std::move(status));
    out.push_back(c ? "ok" : c.error().to_string());
    Result<int> d = co_await run_blocking(pool, std::move(throws));
    out.push_back(d ? "no throw" : d.error().to_string());
    co_return out;
  }(pool.get_executor()));
  EXPECT_EQ(answers, (std::vector<std::string>{"made", "refused", "no status", "fault in the job"}));
}

// A pool that is destroyed with the job still queued (as at the daemon's
// end) drops it unrun.
TEST(RunBlocking, AJobThePoolDropsFailsItsAnswer) {
  // An io_context that is never run serves as the pool: it accepts the job and keeps it queued, so
  // the job cannot start before the context is destroyed.
  auto never_run = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context ctx;
  using Pool = std::unique_ptr<boost::asio::io_context>;
  auto got = test::run(ctx, [](Pool& pool) -> awaitable<std::optional<Result<int>>> {
    // Runs once the job is queued and its answer awaited.
    auto drop = [&pool]() -> awaitable<void> {
      // Posting first lets the outer coroutine go on to queue its job before the pool is reset.
      // Resetting at once would leave it calling get_executor() through a null pointer.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      pool.reset();
    };
    // The spawned coroutine uses the lambda object and its captured reference, which both stay
    // alive in the outer frame while that waits for the answer.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drop(), boost::asio::detached);
    auto job = [] { return 1; };
    co_return co_await run_blocking(pool->get_executor(), std::move(job));
  }(never_run));
  // The coroutine took the pointer by reference, so the reset shows here and proves that the drop
  // really ran.
  EXPECT_FALSE(never_run);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "reply sender dropped without a value");
}

}  // namespace
}  // namespace mq::async
