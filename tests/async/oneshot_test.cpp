/*
 * Drives a one-value reply channel from both ends: the sender is used in place or moved into a
 * plain thread, while the receiver waits in a coroutine, blocks its own thread or polls. Besides
 * delivery, the cases pin down the error text each end gets once the other is gone or the value is
 * spent, and that a receive which was cancelled or timed out leaves the channel usable.
 */
#include "platform/async/oneshot.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(Oneshot, ValueFromAPlainThreadReachesACoroutine) {
  auto [tx, rx] = oneshot<std::string>();
  boost::asio::io_context ctx;  // outlives the replier's wake-up
  std::thread replier([tx = std::move(tx)]() mutable {
    // The pause gives the receiver time to start waiting, so that the send usually has to wake it;
    // the checks hold in either order.
    std::this_thread::sleep_for(5ms);
    EXPECT_OK(tx.send("frozen"));
  });
  auto got = test::run(ctx, [](OneshotReceiver<std::string> rx) -> awaitable<std::string> {
    auto r = co_await rx.recv();
    EXPECT_OK(r);
    co_return r.ok() ? *r : std::string();
  }(std::move(rx)));
  replier.join();
  EXPECT_EQ(got, "frozen");
}

TEST(Oneshot, DroppedSenderFailsTheReceiver) {
  struct Case {
    const char* name;
    bool blocking;
  };
  for (const Case& c : {Case{"blocking", true}, Case{"coroutine", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<int>();
    boost::asio::io_context ctx;  // outlives the dropper's wake-up
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      { auto gone = std::move(tx); }
    });
    Result<int> got = c.blocking ? rx.recv_blocking()
                                 : test::run(ctx, [](OneshotReceiver<int>& rx) -> awaitable<std::optional<Result<int>>> {
                                     co_return co_await rx.recv();
                                   }(rx)).value();
    dropper.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "reply sender dropped without a value");
  }
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGoneAndDropsTheValue) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto item = std::make_shared<int>(3);
  auto sent = tx.send(item);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "reply receiver dropped");
  // The test keeps its own reference and passes a copy, so a count of 1 shows that neither the
  // channel nor the returned error held on to the value.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Oneshot, ValueIsTakenOnceAndTheSenderIsSpent) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value()) << "pending";
  ASSERT_OK(tx.send(1));
  // The receiver still exists here: a sender that has sent its value counts as closed too.
  EXPECT_TRUE(tx.is_closed());
  auto again = tx.send(2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "reply already sent");
  auto first = rx.recv_blocking();
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  auto second = rx.recv_blocking();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "reply already received");
}

TEST(Oneshot, CancelledReceiveLeavesTheReplyInPlace) {
  auto [tx, rx] = oneshot<int>();
  // The cancelled wait must not use up the single take, so the 8 sent afterwards is still there
  // for the next receive.
  ASSERT_TRUE(test::cancel_while_pending(rx.recv()));
  ASSERT_OK(tx.send(8));
  auto got = rx.recv_blocking();
  ASSERT_OK(got);
  EXPECT_EQ(*got, 8);
}

TEST(Oneshot, TimedReceiveGivesUpAndStaysUsable) {
  auto [tx, rx] = oneshot<int>();
  // An empty optional means the time ran out; a dropped sender would be reported in the Result
  // inside it, hence the double unwrapping below.
  EXPECT_FALSE(rx.recv_blocking_for(10ms).has_value());
  std::thread replier([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(4);
  });
  auto got = rx.recv_blocking_for(test::kHangLimit);
  replier.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, 4);
}

}  // namespace
}  // namespace mq::async
