// The wake-up list under every channel: a change nobody waits for takes no
// lock and wakes nobody, so a waiter that is on its way to sleep while the
// change comes must still see it. The ping-pongs below make the other side
// go to sleep just as each message arrives, thousands of times; a lost
// wake-up shows as a wait that runs into its (long) deadline.
#include "platform/async/notifier.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/channel.hpp"
#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using detail::Notifier;
using namespace std::chrono_literals;

// Long past any scheduling delay on a loaded machine: a wait this long is a
// wake-up that was lost.
constexpr auto kLost = 20s;
constexpr int kRounds = 10000;

TEST(Notifier, AChangeNobodyWaitedForIsSeenByTheNextWait) {
  Notifier n;
  const auto seen = n.epoch();
  n.notify_all();
  EXPECT_NE(n.epoch(), seen);
  // Neither kind of wait sleeps for a change that came before it.
  EXPECT_TRUE(n.wait_blocking_until(seen, std::chrono::steady_clock::now()));
  boost::asio::io_context ctx;
  test::run(ctx, [&]() -> awaitable<void> { co_await n.async_wait(seen, boost::asio::use_awaitable); }());
  // The epoch of now is not moved by waits that came and went.
  EXPECT_FALSE(n.wait_blocking_until(n.epoch(), std::chrono::steady_clock::now() + 1ms));
}

// Two plain threads hand one item back and forth through two channels: each
// receive finds the channel empty and blocks just as the other side sends.
TEST(Notifier, BlockingPingPongLosesNoWakeUp) {
  auto [ping_tx, ping_rx] = unbounded<int>();
  auto [pong_tx, pong_rx] = unbounded<int>();
  std::thread other([&, rx = std::move(ping_rx), tx = pong_tx]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      auto got = rx.recv_blocking_for(kLost);
      if (!got.value) return;
      (void)tx.send(*got.value + 1);
    }
  });
  int value = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_OK(ping_tx.send(value));
    auto got = pong_rx.recv_blocking_for(kLost);
    ASSERT_TRUE(got.value) << "round " << i << " never came back";
    value = *got.value;
  }
  other.join();
  EXPECT_EQ(value, kRounds);
}

// A coroutine on a context of two threads and a plain thread do the same:
// the coroutine's wait is registered while the thread already notifies.
TEST(Notifier, AsyncPingPongWithAThreadLosesNoWakeUp) {
  auto [ping_tx, ping_rx] = unbounded<int>();
  auto [pong_tx, pong_rx] = unbounded<int>();
  boost::asio::io_context ctx(2);
  std::thread other([&, rx = std::move(ping_rx), tx = pong_tx]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      auto got = rx.recv_blocking_for(kLost);
      if (!got.value) return;
      (void)tx.send(*got.value + 1);
    }
  });
  int value = test::run(
      ctx,
      [&, tx = ping_tx, rx = std::move(pong_rx)]() mutable -> awaitable<int> {
        int v = 0;
        for (int i = 0; i < kRounds; ++i) {
          (void)tx.send(v);
          auto got = co_await rx.recv();
          if (!got) co_return -1;
          v = *got;
        }
        co_return v;
      }(),
      2);
  other.join();
  EXPECT_EQ(value, kRounds);
}

// One change wakes every kind of waiter at once: threads blocked on it and
// coroutines waiting on it, however many.
TEST(Notifier, OneChangeWakesEveryWaiter) {
  constexpr int kThreads = 3, kCoroutines = 3;
  Notifier n;
  const auto seen = n.epoch();
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      if (n.wait_blocking_until(seen, std::chrono::steady_clock::now() + kLost)) woken.fetch_add(1);
    });
  boost::asio::io_context ctx;
  for (int i = 0; i < kCoroutines; ++i)
    boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          co_await n.async_wait(seen, boost::asio::use_awaitable);
          woken.fetch_add(1);
        },
        boost::asio::detached);
  ctx.poll();  // every coroutine is waiting now
  EXPECT_EQ(woken.load(), 0);
  std::thread notifier([&] { n.notify_all(); });
  notifier.join();
  ctx.run_for(kLost);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kThreads + kCoroutines);
}

}  // namespace
}  // namespace mq::async
