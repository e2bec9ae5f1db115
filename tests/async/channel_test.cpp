/*
 * Checks the unbounded and bounded channels, which carry items from any number of senders to one
 * receiver. The tests follow an item through sending, queueing and receiving, from coroutines as
 * well as plain threads, and then through each way a channel ends: the last sender dropped, the
 * receiver dropped, or an explicit close. Queued items survive the loss of the senders but not the
 * loss of the receiver. Many tests drop a handle by moving it into a local that dies at the
 * closing brace, because the count of live senders decides when the receiver sees the end.
 */
#include "platform/async/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::run;

TEST(Channel, DeliversInOrderThenReportsEndAfterLastSenderDrops) {
  auto [tx, rx] = unbounded<int>();
  auto second = tx;
  for (int i = 0; i < 5; ++i) ASSERT_OK(tx.send(i));
  ASSERT_OK(second.send(5));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";
  { auto gone = std::move(second); }

  // The loop in the coroutine ends only because both senders are gone. One left alive would keep
  // recv waiting after item 5.
  auto got = run([](Receiver<int> rx) -> awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // The end is sticky.
    EXPECT_FALSE((co_await rx.recv()).has_value());
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Channel, MoveOnlyItemsAndMovedSendersKeepTheCount) {
  auto [tx, rx] = unbounded<std::unique_ptr<std::string>>();
  // Moving hands over the sender's place in the count. The emptied tx stays in scope to the end of
  // the test and must not hold the channel open.
  UnboundedSender<std::unique_ptr<std::string>> moved = std::move(tx);
  ASSERT_OK(moved.send(std::make_unique<std::string>("a")));
  auto copy = moved;
  copy = moved;  // assigning a copy over a copy must not drop the count
  { auto gone = std::move(moved); }
  ASSERT_OK(copy.send(std::make_unique<std::string>("b")));
  EXPECT_EQ(*rx.recv_blocking().value(), "a");
  EXPECT_EQ(*rx.recv_blocking().value(), "b");
  // copy is still alive, so a drained queue reads as empty here and as closed only after copy
  // goes.
  EXPECT_TRUE(rx.try_recv().empty());
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.try_recv().closed);
}

TEST(Channel, ManyThreadsSendEveryItemExactlyOnceInPerSenderOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  auto [tx, rx] = unbounded<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the sender, and the original is dropped below, so the
    // channel ends when the last producer is finished.
    producers.emplace_back([t, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_OK(tx.send({t, i}));
    });
  }
  { auto gone = std::move(tx); }

  auto last = run(
      [](Receiver<std::pair<int, int>> rx) -> awaitable<std::vector<int>> {
        // next[t] is the number expected next from sender t. Items of different senders may
        // interleave freely, but a lost, repeated or reordered item breaks its own sender's
        // sequence.
        std::vector<int> next(kThreads, 0);
        while (auto v = co_await rx.recv()) {
          EXPECT_EQ(v->second, next[v->first]) << "sender " << v->first;
          next[v->first] = v->second + 1;
        }
        co_return next;
      }(std::move(rx)),
      3);
  for (auto& p : producers) p.join();
  // Each entry ends one past the last number received, so 2000 means that items 0 to 1999 arrived.
  EXPECT_EQ(last, std::vector<int>(kThreads, kEach));
}

TEST(Channel, BlockingReceiveOnAPlainThreadWakesForEachSend) {
  auto [tx, rx] = unbounded<int>();
  std::vector<int> got;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK(tx.send(i));
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // let the consumer block in between
  }
  { auto gone = std::move(tx); }
  // got is filled by the consumer without a lock and may be read only after this join. The join
  // returns because dropping the last sender ended the consumer's loop.
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, TimedBlockingReceive) {
  auto [tx, rx] = unbounded<int>();
  auto empty = rx.recv_blocking_for(20ms);
  // Timing out with a live sender gives empty, not closed.
  EXPECT_TRUE(empty.empty());

  std::thread later([tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(7);
  });
  auto got = rx.recv_blocking_for(test::kHangLimit);
  later.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got.value, 7);

  { auto gone = std::move(tx); }
  // The other sender went with the joined thread, so the channel has ended and the wait returns
  // closed.
  EXPECT_TRUE(rx.recv_blocking_for(test::kHangLimit).closed);
}

TEST(Channel, ExplicitCloseRefusesSendsButDrainsQueuedItems) {
  struct Case {
    const char* name;
    bool close_from_receiver;
  };
  for (const Case& c : {Case{"receiver closes", true}, Case{"sender closes", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded<int>();
    ASSERT_OK(tx.send(1));
    ASSERT_OK(tx.send(2));
    if (c.close_from_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    // Either side's close is visible to the sender at once, even with two items still queued.
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send(3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "channel closed");
    // Items 1 and 2 were accepted before the close and still come out. The refused 3 does not, and
    // the end follows as an empty optional.
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), 2);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
}

TEST(Channel, DroppingTheReceiverFailsSendsAndReleasesQueuedItems) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  ASSERT_OK(tx.send(item));
  // The test holds one reference and the queue the other.
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1) << "queued items must go with the receiver";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item).ok());
}

TEST(Channel, ReceiverWaitingInACoroutineSeesTheLastSenderDropFromAThread) {
  auto [tx, rx] = unbounded<int>();
  // Declared before the thread so that it is still there when the dropped sender wakes the waiting
  // coroutine.
  boost::asio::io_context ctx;  // outlives the dropper's wake-up
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
  });
  // Nothing is ever sent, so the empty optional can only come from the sender being dropped,
  // normally while the receive is already waiting.
  auto got = run(ctx, [](Receiver<int> rx) -> awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  dropper.join();
  EXPECT_FALSE(got.has_value());
}

TEST(BoundedChannel, TrySendReportsFullAndKeepsTheValue) {
  auto [tx, rx] = bounded<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Sent);
  // std::move is only a cast, so c keeps its text as long as try_send does not take it. The same
  // string can then be offered again once there is room.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c") << "a refused value is not moved from";
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv_blocking(), "a");
  // Taking "a" left one of the two places free.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
  rx.close();
  std::string d = "d";
  EXPECT_EQ(tx.try_send(std::move(d)), SendStatus::Closed);
  // A closed channel, like a full one, leaves the caller's value as it was.
  EXPECT_EQ(d, "d");
}

TEST(BoundedChannel, ZeroCapacityStillHoldsOneItem) {
  auto [tx, rx] = bounded<int>(0);
  // Capacity 0 behaves as 1: the first item fits with no receiver waiting and the second finds the
  // channel full.
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Full);
}

TEST(BoundedChannel, SendersWaitForRoomAndNeverOverfill) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  auto [tx, rx] = bounded<int>(kCapacity);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx = tx, t] {
      // The numbers do not overlap between threads: thread 2 with i = 5 sends 2 * 200 + 5 = 405,
      // and together the threads cover 0 to 799. Each number can therefore index seen directly.
      for (int i = 0; i < kEach; ++i) ASSERT_OK(tx.send_blocking(t * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<bool> seen(kThreads * kEach, false);
  std::size_t most = 0;
  while (auto v = rx.recv_blocking()) {
    // Sampled just after an item is taken, when waiting senders may already have refilled the
    // queue, so it can reach the capacity of 3 but must not pass it.
    most = std::max(most, rx.size());
    ASSERT_FALSE(seen[*v]);
    seen[*v] = true;
  }
  for (auto& p : producers) p.join();
  EXPECT_LE(most, kCapacity);
  // With repeats ruled out in the loop, 800 marks mean that each item arrived.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kEach);
}

TEST(BoundedChannel, AsyncSendWaitsUntilTheReceiverTakesAnItem) {
  auto [tx, rx] = bounded<int>(1);
  auto result = run(
      [](BoundedSender<int> tx, Receiver<int> rx) -> awaitable<std::vector<int>> {
        EXPECT_OK((co_await tx.send(1)));
        // Lives in this coroutine's frame and is written by the spawned one through a reference,
        // so this coroutine must not finish before the second send has.
        std::atomic<bool> second_sent = false;
        auto ex = co_await boost::asio::this_coro::executor;
        // The lambda object is gone after this statement while its coroutine goes on, so the
        // sender and flag are passed as parameters. Parameters are kept in the coroutine's frame,
        // but captures would dangle.
        boost::asio::co_spawn(
            ex,
            [](BoundedSender<int> tx, std::atomic<bool>& flag) -> awaitable<void> {
              EXPECT_OK((co_await tx.send(2)));
              flag = true;
            }(tx, second_sent),
            boost::asio::detached);
        // Sleeping gives up the executor, which lets the spawned coroutine run as far as its
        // blocked send.
        co_await test::sleep_for(20ms);
        EXPECT_FALSE(second_sent) << "the channel is full: the second send must wait";
        std::vector<int> out;
        out.push_back(*co_await rx.recv());
        out.push_back(*co_await rx.recv());
        // Item 2 can arrive before its sender has been resumed. This pause gives that coroutine
        // time to set the flag.
        co_await test::sleep_for(1ms);
        EXPECT_TRUE(second_sent);
        co_return out;
      }(std::move(tx), std::move(rx)));
  EXPECT_EQ(result, (std::vector<int>{1, 2}));
}

TEST(BoundedChannel, WaitingSendFailsWhenTheReceiverGoes) {
  auto [tx, rx] = bounded<int>(1);
  // Fills the single place, so that the send below has to wait until the receiver goes.
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(rx); }
  });
  // The queued item is never taken, so room cannot appear. Only the dropped receiver can end this
  // wait, and it ends it with an error.
  auto status = tx.send_blocking(2);
  dropper.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "channel closed");
}

// A receive cancelled while it waits takes nothing: the item sent afterwards
// is there for the next receive.
TEST(Channel, CancelledReceiveLosesNoItem) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(test::cancel_while_pending(rx.recv()));
  ASSERT_OK(tx.send(42));
  // A cancelled receive that stayed registered could claim 42 for a coroutine that no longer
  // exists.
  EXPECT_EQ(rx.try_recv().value, 42);
}

// A send cancelled while it waits for room queues nothing.
TEST(BoundedChannel, CancelledSendQueuesNothing) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  ASSERT_TRUE(test::cancel_while_pending(tx.send(2)));
  // Only item 1 was queued. A 2 here would mean that the send went through although it was
  // cancelled.
  EXPECT_EQ(rx.try_recv().value, 1);
  EXPECT_TRUE(rx.try_recv().empty());
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent) << "the cancelled send left no claim on the room";
}

// A pending receive keeps its context running, and shutting the context down
// with one still pending destroys the coroutine (LeakSanitizer checks).
TEST(Channel, PendingReceiveKeepsRunAliveAndIsDestroyedWithTheContext) {
  auto [tx, rx] = unbounded<int>();
  auto alive = std::make_shared<int>(0);
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [](Receiver<int> rx, std::shared_ptr<int> alive) -> awaitable<void> {
          (void)co_await rx.recv();
          ++*alive;
        }(std::move(rx), alive),
        boost::asio::detached);
    // Returns when the time is up. Had the pending receive not counted as work, the context would
    // have run dry and be marked stopped.
    ctx.run_for(20ms);
    EXPECT_FALSE(ctx.stopped()) << "run must not run out of work while the receive is pending";
    // One reference is the test's own and the other sits in the suspended coroutine's frame.
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1) << "the suspended coroutine must be destroyed";
  // The increment follows the receive, so 0 shows that the coroutine was destroyed where it waited
  // and not resumed.
  EXPECT_EQ(*alive, 0);
  EXPECT_TRUE(tx.is_closed()) << "its receiver went with it";
}

}  // namespace
}  // namespace mq::async
