/*
 * Exercises a channel that holds one latest value, with a sender that replaces or edits it and
 * receivers that each keep their own mark of what they have seen. The tests read that mark
 * directly, wait on it from a coroutine and from plain threads, then cancel a wait or drop the
 * sender. The sleeps only make it likely that a waiter is already waiting; the expectations hold
 * whichever side runs first.
 */
#include "platform/async/watch.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Info {
  std::string title;
  int cols = 80;
};

TEST(Watch, LatestValueWinsAndEachReceiverTracksWhatItSaw) {
  auto [tx, rx] = watch(Info{"start", 80});
  auto other = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  tx.send(Info{"one", 80});
  tx.modify([](Info& i) { i.title = "two"; });
  tx.modify([](Info& i) { i.cols = 120; });
  EXPECT_TRUE(rx.has_changed());
  {
    auto ref = rx.borrow_and_update();
    EXPECT_EQ(ref->title, "two");
    EXPECT_EQ(ref->cols, 120);
  }
  EXPECT_FALSE(rx.has_changed()) << "three changes, seen as one";
  EXPECT_TRUE(other.has_changed()) << "another receiver's view is its own";
  EXPECT_EQ(other.get().title, "two");
  EXPECT_TRUE(other.has_changed()) << "get() does not mark the value seen";
  other.mark_seen();
  EXPECT_FALSE(other.has_changed());
  auto copy = other;  // a copy starts from what its source saw
  EXPECT_FALSE(copy.has_changed());
  EXPECT_EQ(tx.borrow()->cols, 120);
}

TEST(Watch, ChangedWakesACoroutineForAChangeFromAPlainThread) {
  auto [tx, rx] = watch(Info{});
  boost::asio::io_context ctx;  // outlives the writer's wake-up
  std::thread writer([tx = &tx] {
    std::this_thread::sleep_for(10ms);
    tx->modify([](Info& i) { i.title = "vim"; });
  });
  // The receiver is a by-value parameter, so the coroutine frame holds a copy. Its source had not
  // seen the change, so even a write made before the wait starts is noticed.
  auto title = test::run(ctx, [](WatchReceiver<Info> rx) -> awaitable<std::string> {
    auto status = co_await rx.changed();
    EXPECT_OK(status);
    co_return rx.get().title;
  }(rx));
  writer.join();
  EXPECT_EQ(title, "vim");
  EXPECT_TRUE(rx.has_changed()) << "the coroutine had its own copy";
}

TEST(Watch, ChangedReturnsAtOnceForAnUnseenChange) {
  auto [tx, rx] = watch(1);
  tx.send(2);
  // No other thread exists to wake this call, so it must find 2 unseen after the initial 1 and
  // return without waiting.
  EXPECT_OK(rx.changed_blocking());
  EXPECT_EQ(*rx.borrow(), 2);
}

TEST(Watch, SenderDropIsObservableAndTheLastValueStays) {
  struct Case {
    const char* name;
    bool change_before_drop;
  };
  for (const Case& c : {Case{"no pending change", false}, Case{"a change before the drop", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = watch(std::string("first"));
    if (c.change_before_drop) tx.send("last");
    // The init-capture makes the thread own the sender, and `mutable` lets the body move it on
    // into `gone`, whose scope ends after the sleep and drops it.
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      { auto gone = std::move(tx); }
    });
    if (c.change_before_drop) {
      EXPECT_OK(rx.changed_blocking()) << "the change made before the drop is still seen";
    }
    auto status = rx.changed_blocking();
    dropper.join();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "watch sender dropped");
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.get(), c.change_before_drop ? "last" : "first");
  }
}

TEST(Watch, CancelledWaitLeavesTheChangeUnseen) {
  auto [tx, rx] = watch(0);
  ASSERT_TRUE(test::cancel_while_pending(rx.changed()));
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ManyWaitersAllWake) {
  auto [tx, rx] = watch(0);
  std::vector<std::thread> waiters;
  // -1 marks a thread that stored nothing. Each thread writes its own element and is joined before
  // the comparison, so no lock is needed.
  std::vector<int> seen(4, -1);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&seen, i, rx = rx]() mutable {
      EXPECT_OK(rx.changed_blocking());
      seen[i] = *rx.borrow();
    });
  }
  std::this_thread::sleep_for(5ms);
  tx.send(9);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(seen, std::vector<int>(4, 9));
}

}  // namespace
}  // namespace mq::async
