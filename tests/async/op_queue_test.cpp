#include "platform/async/op_queue.hpp"

#include <atomic>
#include <chrono>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

struct Op {
  int n = 0;
  int steps = 1;  // turns it takes to finish
};

// The owner is woken when the queue gets work, not for every operation: a
// push behind work it has not taken yet, or behind one it could not finish,
// finds it woken already.
TEST(OpQueue, CarriesOutInOrderAndKeepsAnUnfinishedOneFirst) {
  int wakes = 0;
  OpQueue<Op> queue("gone", [&] { ++wakes; });
  for (int n : {1, 2, 3}) ASSERT_OK(queue.push(Op{n, n == 2 ? 2 : 1}));
  EXPECT_EQ(wakes, 1);
  std::vector<int> done;
  auto step = [&](Op& op) {
    if (--op.steps > 0) return false;
    done.push_back(op.n);
    return true;
  };
  queue.drain(step);
  EXPECT_EQ(done, (std::vector<int>{1}));  // 2 needs another turn
  ASSERT_OK(queue.push(Op{4}));
  EXPECT_EQ(wakes, 1);
  queue.drain(step);
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
  ASSERT_OK(queue.push(Op{5}));
  EXPECT_EQ(wakes, 2);  // emptied: the next push wakes the owner again
}

TEST(OpQueue, ClosingFailsWhatIsQueuedAndEveryLaterPush) {
  OpQueue<Op> queue("the connection is gone", [] {});
  ASSERT_OK(queue.push(Op{1}));
  ASSERT_OK(queue.push(Op{2}));
  std::vector<std::string> failed;
  queue.close([&](Op& op, Error e) { failed.push_back(std::to_string(op.n) + " " + e.to_string()); });
  EXPECT_EQ(failed, (std::vector<std::string>{"1 the connection is gone", "2 the connection is gone"}));
  auto late = queue.push(Op{3});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "the connection is gone");
  int ran = 0;
  queue.drain([&](Op&) { return ++ran > 0; });
  EXPECT_EQ(ran, 0);
}

// Pushes from several threads while one thread drains, and sleeps between
// its turns until it is woken: each producer's operations arrive whole and
// in its own order, and no push is left behind a wake-up that was skipped
// while the owner was on its way to sleep.
TEST(OpQueue, PushesFromManyThreadsKeepEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> wakes{0};
  std::counting_semaphore<> woken(0);
  OpQueue<Op> queue("gone", [&] {
    wakes.fetch_add(1);
    woken.release();
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_OK(queue.push(Op{t * kEach + i}));
    });
  std::vector<int> last(kThreads, -1);
  int seen = 0;
  auto step = [&](Op& op) {
    const int t = op.n / kEach;
    EXPECT_LT(last[t], op.n);
    last[t] = op.n;
    ++seen;
    return true;
  };
  while (seen < kThreads * kEach) {
    // Long past any scheduling delay: a wait this long is a lost wake-up.
    ASSERT_TRUE(woken.try_acquire_for(std::chrono::seconds(20))) << seen << " operations carried out";
    queue.drain(step);
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(seen, kThreads * kEach);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), kThreads * kEach);
}

}  // namespace
}  // namespace mq::async
