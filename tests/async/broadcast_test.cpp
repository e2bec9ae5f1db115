/*
 * Checks the broadcast channel, in which one send reaches each current receiver and a slow
 * receiver loses old items instead of holding up the sender. Receivers are read in three ways:
 * polled with try_recv, awaited in a coroutine, or blocked on from a plain thread. A receive
 * yields an item, a lag count, nothing yet, or closed, and the tests tell these four apart.
 * Senders and receivers are dropped by moving them into a local that dies at the closing brace.
 */
#include "platform/async/broadcast.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/async/support/run.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverGetsEveryItemSentAfterItSubscribed) {
  auto tx = broadcast<int>(16);
  // send returns the number of receivers the item is due to. Item 0 finds none and is not kept for
  // those who subscribe later.
  EXPECT_EQ(tx.send(0), 0u) << "nobody subscribed: discarded";
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);

  EXPECT_EQ(early.try_recv().value(), 1);
  EXPECT_EQ(early.try_recv().value(), 2);
  EXPECT_TRUE(early.try_recv().empty());
  // late joined between items 1 and 2, so its first item is 2.
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_TRUE(late.try_recv().empty());
}

// A receiver more than `capacity` items behind hears how many it missed,
// once, then resumes at the oldest item still kept.
TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  struct Case {
    int capacity;
    int sent;
    // Where there is lag this is sent minus capacity: with capacity 4 and 10 sent, items 0 to 5
    // are gone, 6 are missed and reading resumes at item 6.
    std::uint64_t missed;  // 0: no lag
  };
  for (const Case& c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 10, 6}, Case{1, 3, 2},
                        Case{1024, 1030, 6}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    auto tx = broadcast<int>(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    int expect_next = 0;
    if (c.missed != 0) {
      ASSERT_TRUE(first.lagged());
      EXPECT_EQ(first.missed(), c.missed);
      // Items are numbered from 0, so the number missed is also the value of the oldest one kept.
      expect_next = static_cast<int>(c.missed);
    } else {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first.value(), 0);
      // Without lag the first receive has already taken item 0.
      expect_next = 1;
    }
    for (int i = expect_next; i < c.sent; ++i) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(got.value(), i);
    }
    EXPECT_TRUE(rx.try_recv().empty());
  }
}

TEST(Broadcast, LagIsPerReceiver) {
  auto tx = broadcast<int>(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  // Capacity 2 keeps items 3 and 4 of the five sent, so slow missed 0, 1 and 2, while fast,
  // reading after each send, missed none.
  auto got = slow.try_recv();
  ASSERT_TRUE(got.lagged());
  EXPECT_EQ(got.missed(), 3u);
  EXPECT_EQ(slow.try_recv().value(), 3);
  EXPECT_EQ(slow.try_recv().value(), 4);
}

TEST(Broadcast, ClosesWhenTheLastSenderDropsAfterDrainingKeptItems) {
  auto tx = broadcast<std::string>(8);
  auto other = tx;
  auto rx = tx.subscribe();
  tx.send("a");
  { auto gone = std::move(tx); }
  other.send("b");
  { auto gone = std::move(other); }
  // Both senders are gone by now, yet the kept items come out before the receiver hears of the
  // close, and the close is then reported on each further call.
  EXPECT_EQ(rx.recv_blocking().value(), "a");
  EXPECT_EQ(rx.recv_blocking().value(), "b");
  EXPECT_TRUE(rx.recv_blocking().closed());
  EXPECT_TRUE(rx.try_recv().closed());
}

TEST(Broadcast, ItemsAreReleasedOnceEveryDueReceiverHasThem) {
  auto tx = broadcast<std::shared_ptr<int>>(8);
  auto item = std::make_shared<int>(1);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  tx.send(item);
  // One count is the test's own pointer and the other the single copy the channel holds, shared by
  // both receivers.
  EXPECT_EQ(item.use_count(), 2);
  (void)a.try_recv();
  EXPECT_EQ(item.use_count(), 2) << "b still has to read it";
  { auto gone = std::move(b); }
  EXPECT_EQ(item.use_count(), 1) << "a dropped receiver gives up its claim";
}

TEST(Broadcast, CoroutineReceiversWakeForSendsFromPlainThreads) {
  constexpr int kItems = 500;
  // The receivers are drained one after another, so the last may have all 500 items waiting. A
  // capacity of 1024 rules out lag however the threads are timed.
  auto tx = broadcast<int>(1024);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  boost::asio::io_context ctx;  // outlives the producer's last wake-up
  // The thread owns the only sender, and dropping it after the last item is what ends each
  // receiver's loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) tx.send(i);
    { auto gone = std::move(tx); }
  });
  auto counts = test::run(
      ctx,
      [](std::vector<BroadcastReceiver<int>>& receivers) -> awaitable<std::vector<int>> {
        std::vector<int> counts;
        for (auto& rx : receivers) {
          int next = 0;
          for (;;) {
            auto got = co_await rx.recv();
            if (got.closed()) break;
            EXPECT_FALSE(got.lagged());
            EXPECT_EQ(got.value(), next);
            ++next;
          }
          counts.push_back(next);
        }
        co_return counts;
      }(receivers),
      2);
  producer.join();
  EXPECT_EQ(counts, std::vector<int>(3, kItems));
}

TEST(Broadcast, CancelledReceiveKeepsItsPlace) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  // The receive must really be waiting when it is cancelled. Item 1, sent afterwards, must then
  // still reach this receiver.
  ASSERT_TRUE(test::cancel_while_pending(rx.recv()));
  tx.send(1);
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Broadcast, TimedBlockingReceive) {
  auto tx = broadcast<int>(4);
  auto rx = tx.subscribe();
  // Nothing was sent and the sender is alive, so running out of time reads as empty, not as
  // closed.
  EXPECT_TRUE(rx.recv_blocking_for(10ms).empty());
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    tx.send(5);
  });
  auto got = rx.recv_blocking_for(test::kHangLimit);
  later.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), 5);
}

}  // namespace
}  // namespace mq::async
