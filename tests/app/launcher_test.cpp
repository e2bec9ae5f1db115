// The launcher: its jobs, its loop and its process-wide slot.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/session/launcher.hpp"
#include "tests/support/ok.hpp"

namespace mq::launcher {
namespace {

TEST(LauncherJob, RunsOnceAndOwnsWhatItCarries) {
  int runs = 0;
  auto token = std::make_unique<int>(7);  // move-only state travels with the job
  Job job([&runs, t = std::move(token)] { runs += *t; });
  ASSERT_TRUE(job);
  job();
  job();
  EXPECT_EQ(runs, 7);
  EXPECT_FALSE(job);
  Job empty;
  empty();  // nothing to run, nothing happens
}

TEST(LauncherServe, RunsJobsOnTheCallingThreadInArrivalOrderUntilDone) {
  auto [tx, rx] = job_queue();
  std::vector<int> seen;  // touched only by the serving thread
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([tx = tx, t, &seen] {
      for (int i = 0; i < 50; ++i) ASSERT_OK(tx.send(Job([&seen, t, i] { seen.push_back(t * 1000 + i); })));
    });
  for (auto& s : senders) s.join();
  // The job a caller waits on answers through its own channel, from this thread.
  std::promise<std::thread::id> answer;
  auto got = answer.get_future();
  ASSERT_OK(tx.send(Job([a = std::move(answer)]() mutable { a.set_value(std::this_thread::get_id()); })));
  ASSERT_OK(tx.send(Job([] {})));  // must stay queued: serving stops before it

  int jobs = 0;
  serve(rx, [&] { return ++jobs == 201; });
  EXPECT_EQ(got.get(), std::this_thread::get_id());
  ASSERT_EQ(seen.size(), 200u);
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);  // each sender's jobs keep their order
    last[v / 1000] = v % 1000;
  }
  EXPECT_EQ(rx.size(), 1u);
}

TEST(LauncherServe, AFailingJobDoesNotStopTheLoop) {
  auto [tx, rx] = job_queue();
  bool later = false;
  ASSERT_OK(tx.send(Job([] { throw std::runtime_error("spawn failed"); })));
  ASSERT_OK(tx.send(Job([&later] { later = true; })));
  tx.close();
  serve(rx, [] { return false; });  // returns once the closed queue is empty
  EXPECT_TRUE(later);
}

TEST(LauncherServe, ADroppedQueueTellsTheWaiters) {
  std::future<int> waiter;
  std::optional<JobSender> kept;
  {
    auto [tx, rx] = job_queue();
    std::promise<int> never;
    waiter = never.get_future();
    ASSERT_OK(tx.send(Job([p = std::move(never)]() mutable { p.set_value(1); })));
    kept = tx;
  }
  EXPECT_THROW(waiter.get(), std::future_error);
  EXPECT_FALSE(kept->send(Job([] {})).ok());
}

TEST(LauncherSlot, FirstSenderStays) {
  auto [first, first_rx] = job_queue();
  auto [second, second_rx] = job_queue();
  EXPECT_FALSE(slot());
  EXPECT_TRUE(fill_slot(first));
  EXPECT_FALSE(fill_slot(second));
  auto s = slot();
  ASSERT_TRUE(s);
  ASSERT_OK(s->send(Job([] {})));
  EXPECT_EQ(first_rx.size(), 1u);
  EXPECT_EQ(second_rx.size(), 0u);
}

}  // namespace
}  // namespace mq::launcher
