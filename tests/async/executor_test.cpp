#include "platform/async/executor.hpp"

#include <sys/prctl.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking.hpp"
#include "tests/async/support/run.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;

// A job that holds its thread until released, and says when it has begun.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::future<void> began = entered.get_future();

  auto job() {
    return [this] {
      entered.set_value();
      opened.wait();
    };
  }
};

// Marks whether a job ran and whether it was destroyed, so that a job
// refused or dropped is seen to go unrun rather than leak or run late.
struct Probe {
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  auto job() {
    return [ran = ran, alive = alive] { ran->store(true); };
  }
  bool destroyed() const { return alive.use_count() == 1; }
};

std::string thread_name() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST(BlockingExecutor, RunsOnNoMoreThreadsThanItsBoundAllNamed) {
  BlockingExecutor executor({"test-blocking", 2, 16});
  std::atomic<int> running{0}, most{0};
  std::promise<void> all_in;
  std::shared_future<void> go = all_in.get_future().share();
  std::vector<std::future<std::string>> names;
  for (int i = 0; i < 6; ++i) {
    auto named = std::make_shared<std::promise<std::string>>();
    names.push_back(named->get_future());
    ASSERT_TRUE(executor.post([&, named, go] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      go.wait();
      --running;
      named->set_value(thread_name());
    }));
  }
  all_in.set_value();
  for (auto& n : names) EXPECT_EQ(n.get(), "test-blocking");
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  executor.stop();
  executor.join();
}

// One thread, held by a job; one place in the queue. The next job waits in
// it, the one after is refused, destroyed unrun; an awaited answer to a
// refused job is an error, not a hang.
TEST(BlockingExecutor, AFullQueueRefusesTheJobAndItsAnswerFails) {
  BlockingExecutor executor({"test-full", 1, 1});
  Gate gate;
  ASSERT_TRUE(executor.post(gate.job()));
  gate.began.wait();
  Probe waiting, refused;
  ASSERT_TRUE(executor.post(waiting.job()));
  EXPECT_FALSE(executor.post(refused.job()));
  EXPECT_TRUE(refused.destroyed());
  EXPECT_FALSE(refused.ran->load());

  boost::asio::io_context ctx;
  auto answer = test::run(ctx, [](BlockingExecutor& executor) -> awaitable<std::optional<Result<int>>> {
    auto job = [] { return 1; };
    co_return co_await run_blocking(executor.get_executor(), std::move(job));
  }(executor));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());

  gate.open.set_value();
  executor.stop();
  executor.join();
  // Queued before the stop, the waiting job may have run or been dropped,
  // but it is gone either way.
  EXPECT_TRUE(waiting.destroyed());
}

// Stopping drops what waits (each destroyed unrun, so its waiter learns),
// lets the running job finish, and refuses what comes after.
TEST(BlockingExecutor, StopDropsQueuedWorkAndLetsTheRunningJobEnd) {
  BlockingExecutor executor({"test-stop", 1, 8});
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(executor.post([&] {
    gate.job()();
    finished = true;
  }));
  gate.began.wait();
  std::vector<Probe> queued(3);
  for (auto& p : queued) ASSERT_TRUE(executor.post(p.job()));
  executor.stop();
  for (auto& p : queued) {
    EXPECT_TRUE(p.destroyed());
    EXPECT_FALSE(p.ran->load());
  }
  Probe late;
  EXPECT_FALSE(executor.post(late.job()));
  EXPECT_TRUE(late.destroyed());
  gate.open.set_value();
  executor.join();
  EXPECT_TRUE(finished);
}

// A job that throws ends itself only: the one thread goes on with the next.
// Through run_blocking the throw is the answer's error.
TEST(BlockingExecutor, AJobThatThrowsLeavesItsThreadServing) {
  BlockingExecutor executor({"test-throw", 1, 8});
  ASSERT_TRUE(executor.post([] { throw std::runtime_error("fault in the job"); }));
  ASSERT_TRUE(executor.post([] { throw 7; }));
  std::promise<std::thread::id> next;
  ASSERT_TRUE(executor.post([&] { next.set_value(std::this_thread::get_id()); }));
  auto served = next.get_future();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  boost::asio::io_context ctx;
  auto answer = test::run(ctx, [](BlockingExecutor& executor) -> awaitable<std::optional<Result<int>>> {
    auto job = []() -> int { throw std::runtime_error("thrown in the job"); };
    co_return co_await run_blocking(executor.get_executor(), std::move(job));
  }(executor));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().to_string(), "thrown in the job");
  executor.stop();
  executor.join();
}

// Destroyed while a job still blocks its thread (as at the daemon's end):
// the destructor does not wait for it, and the thread ends after the job.
TEST(BlockingExecutor, DestroyedWhileAJobBlocksDoesNotWaitForIt) {
  auto executor = std::make_unique<BlockingExecutor>(BlockingExecutor::Limits{"test-destroy", 1, 8});
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(executor->post([gate, ended] {
    gate->job()();
    ended->set_value();
  }));
  gate->began.wait();
  Probe queued;
  ASSERT_TRUE(executor->post(queued.job()));
  executor.reset();
  EXPECT_TRUE(queued.destroyed());
  EXPECT_FALSE(queued.ran->load());
  gate->open.set_value();
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace mq::async
