// The launcher's job queue and its process-wide slot.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/launcher.hpp"

namespace mq::launcher {
namespace {

TEST(JobQueue, JobsRunOnceInArrivalOrderAcrossSenders) {
  auto q = std::make_shared<JobQueue>();
  std::vector<int> seen;  // touched only by the receiving thread
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([q, t, &seen] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->send(Job([&seen, t, i] { seen.push_back(t * 1000 + i); })));
    });
  for (auto& s : senders) s.join();
  for (int n = 0; n < 400; ++n) {
    auto job = q->recv();
    ASSERT_TRUE(job);
    (*job)();
    (*job)();  // a job runs once
  }
  ASSERT_EQ(seen.size(), 400u);
  // Each sender's jobs keep their order.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_FALSE(q->try_recv());
}

TEST(JobQueue, JobsCarryTheirOwnReplyChannel) {
  auto q = std::make_shared<JobQueue>();
  std::thread launcher([q] {
    while (auto job = q->recv()) (*job)();
  });
  std::promise<std::thread::id> answer;
  auto got = answer.get_future();
  ASSERT_TRUE(q->send(Job([a = std::move(answer)]() mutable { a.set_value(std::this_thread::get_id()); })));
  EXPECT_EQ(got.get(), launcher.get_id());
  q->close();
  launcher.join();
}

TEST(JobQueue, ClosingDropsQueuedJobsAndRefusesNewOnes) {
  auto q = std::make_shared<JobQueue>();
  std::promise<int> never;
  auto waiter = never.get_future();
  ASSERT_TRUE(q->send(Job([p = std::move(never)]() mutable { p.set_value(1); })));
  q->close();
  // Whoever waited on the dropped job learns that it will not run.
  EXPECT_THROW(waiter.get(), std::future_error);
  EXPECT_FALSE(q->send(Job([] {})));
  EXPECT_FALSE(q->recv());
  EXPECT_TRUE(q->closed());
}

TEST(JobQueue, RecvWakesForAJobSentLater) {
  auto q = std::make_shared<JobQueue>();
  std::atomic<bool> ran{false};
  std::thread later([q, &ran] { q->send(Job([&ran] { ran = true; })); });
  auto job = q->recv();
  later.join();
  ASSERT_TRUE(job);
  (*job)();
  EXPECT_TRUE(ran);
}

TEST(LauncherSlot, FirstSenderStays) {
  auto first = std::make_shared<JobQueue>();
  auto second = std::make_shared<JobQueue>();
  EXPECT_EQ(slot(), nullptr);
  EXPECT_TRUE(fill_slot(first));
  EXPECT_FALSE(fill_slot(second));
  EXPECT_EQ(slot(), first);
}

}  // namespace
}  // namespace mq::launcher
