#include "platform/async/selector.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Each kind of arm gives what the single wait on its source gives, and the
// end of a source is an answer too (a closed channel, a broadcast without
// senders), except for a watch, whose arm falls silent.
TEST(Selector, EachArmGivesWhatItsSourceGives) {
  test::run([]() -> awaitable<void> {
    auto [tx, rx] = unbounded<int>();
    auto btx = broadcast<std::string>(4);
    auto brx = btx.subscribe();
    auto [wtx, wrx] = watch(false);
    std::optional<WatchReceiver<bool>> carry(std::move(wrx));
    auto [otx, orx] = unbounded<int>();
    Pending<int> op([otx = otx]() -> awaitable<int> { co_return 42; });

    Selector sel(on_recv(rx), on_recv(brx), on_change(carry), on_recv(op));
    // Nothing but the operation, which starts on the first look and ends
    // on its own.
    auto won = co_await sel.next();
    EXPECT_EQ(won.index(), 3u);
    EXPECT_EQ(std::get<3>(won), std::optional<int>(42));

    (void)tx.send(7);
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won), std::optional<int>(7));

    (void)btx.send("hello");
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 1u);
    EXPECT_EQ(std::get<1>(won).value(), "hello");

    wtx.send(true);
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 2u);
    EXPECT_TRUE(std::get<2>(won));

    // A watch whose sender goes empties its optional and stays silent (the
    // look that finds it gone starts the next operation, which may even
    // have ended by then); the channel's end is an answer.
    { auto gone = std::move(wtx); }
    auto now = sel.try_next(co_await boost::asio::this_coro::executor);
    EXPECT_FALSE(carry.has_value());
    if (!now) now = co_await sel.next();
    EXPECT_EQ(now->index(), 3u);
    tx.close();
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won), std::nullopt);
  }());
}

// Earlier arms win, and a turn takes one item from one source: what the
// other arms had ready is still there for the next turns, in order.
TEST(Selector, EarlierArmWinsAndTheOthersKeepTheirItems) {
  test::run([]() -> awaitable<void> {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<int>();
    Selector sel(on_recv(arx), on_recv(brx));
    (void)btx.send(10);
    (void)btx.send(11);
    (void)atx.send(1);
    std::vector<std::pair<std::size_t, int>> got;
    for (int i = 0; i < 3; ++i) {
      auto won = co_await sel.next();
      got.emplace_back(won.index(), won.index() == 0 ? *std::get<0>(won) : *std::get<1>(won));
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {1, 10}, {1, 11}}));
  }());
}

// An arm on an optional source is silent while it is empty and follows the
// source that fills it between turns.
TEST(Selector, ArmOnAnOptionalSourceFollowsIt) {
  test::run([]() -> awaitable<void> {
    std::optional<Receiver<int>> orders;
    auto [tx, rx] = unbounded<int>();
    auto [ttx, trx] = unbounded<int>();
    Selector sel(on_recv(orders), on_recv(trx));
    (void)ttx.send(1);
    auto won = co_await sel.next();
    EXPECT_EQ(won.index(), 1u);

    orders.emplace(std::move(rx));
    // Sent from another thread while the selector waits: only the new
    // source's forward can wake it.
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(5);
    });
    won = co_await sel.next();
    sender.join();
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won), std::optional<int>(5));
  }());
}

// An operation that ends while the loop serves another arm is handed over
// by the next turn without a new wake-up, and the turn after that starts the
// next operation.
TEST(Selector, OperationEndingWhileAnotherArmIsServedIsNotLost) {
  test::run([]() -> awaitable<void> {
    auto [gate_tx, gate_rx] = unbounded<int>();
    auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
    int started = 0;
    Pending<int> op([gate, &started]() -> awaitable<int> {
      ++started;
      auto v = co_await gate->recv();
      co_return v.value_or(-1);
    });
    auto [tx, rx] = unbounded<int>();
    Selector sel(on_recv(op), on_recv(rx));

    (void)tx.send(1);
    auto won = co_await sel.next();  // starts the operation, which waits
    EXPECT_EQ(won.index(), 1u);
    EXPECT_EQ(started, 1);

    // The operation ends while nobody waits on the selector.
    (void)gate_tx.send(100);
    co_await test::sleep_for(5ms);
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won), std::optional<int>(100));

    (void)gate_tx.send(101);
    won = co_await sel.next();
    EXPECT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won), std::optional<int>(101));
    EXPECT_EQ(started, 2);
  }());
}

// A wait that is cancelled takes nothing, whether it throws (a cancelled
// coroutine) or is dropped quietly (a losing branch of `select`); the
// selector waits again afterwards as if nothing had happened.
TEST(Selector, CancelledWaitTakesNothing) {
  boost::asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  Selector sel(on_recv(rx));
  boost::asio::cancellation_signal stop;
  std::string outcome;
  boost::asio::co_spawn(ctx, sel.next(),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, auto) {
                          try {
                            if (e) std::rethrow_exception(e);
                            outcome = "finished";
                          } catch (const boost::system::system_error& err) {
                            outcome = err.code() == boost::asio::error::operation_aborted ? "aborted" : "error";
                          }
                        }));
  ctx.poll();
  stop.emit(boost::asio::cancellation_type::terminal);
  ctx.run_for(test::kHangLimit);
  EXPECT_EQ(outcome, "aborted");
  (void)tx.send(1);

  ctx.restart();
  auto lost = test::run(ctx, [](auto& sel) -> awaitable<std::size_t> {
    auto won = co_await select(sel.next(), async::sleep_for(0ms));
    co_return won.index();
  }(sel));
  EXPECT_EQ(lost, 0u) << "an item already there wins over a timer that has not run";

  (void)tx.send(2);
  ctx.restart();
  auto timed_out = test::run(ctx, [](auto& sel, auto& rx) -> awaitable<std::size_t> {
    (void)co_await rx.recv();  // takes the 2: the selector's branch must wait
    auto won = co_await select(sel.next(), async::sleep_for(1ms));
    co_return won.index();
  }(sel, rx));
  EXPECT_EQ(timed_out, 1u);

  (void)tx.send(3);
  ctx.restart();
  auto after = test::run(ctx, [](auto& sel) -> awaitable<int> { co_return *std::get<0>(co_await sel.next()); }(sel));
  EXPECT_EQ(after, 3) << "the dropped branch left the item for the next turn";
}

// A selector destroyed while it waits (its coroutine goes with its
// context) or after it armed its sources leaves them usable: a later send
// touches nothing of it, and nothing leaks.
TEST(Selector, DestroyedWithArmedSources) {
  auto [tx, rx] = unbounded<int>();
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [](Receiver<int>& rx) -> awaitable<void> {
          Selector sel(on_recv(rx));
          (void)co_await sel.next();
          ADD_FAILURE() << "nothing was sent";
        }(rx),
        boost::asio::detached);
    ctx.poll();
  }
  {
    Selector sel(on_recv(rx));
  }
  ASSERT_OK(tx.send(9));
  auto got = rx.try_recv();
  EXPECT_EQ(got.value, std::optional<int>(9));
}

// A context shutting down drops a coroutine that holds a source's sender;
// the source's end wakes a selector whose coroutine, on a strand already
// shut down, is destroyed as it is woken and removes its forward from that
// source. The shutdown ends; it used to wait on the source's lock forever.
TEST(Selector, ASourceEndingAtShutdownWakesASelectorThatGoesAtOnce) {
  auto [tx, rx] = unbounded<int>();
  auto [hold_tx, hold_rx] = unbounded<int>();
  auto [first_tx, first_rx] = unbounded<int>();
  {
    boost::asio::io_context ctx;
    // The waiters' service comes before the strands', so it shuts down after
    // them, as in the daemon.
    boost::asio::co_spawn(
        ctx, [](Receiver<int>& rx) -> awaitable<void> { (void)co_await rx.recv(); }(first_rx), boost::asio::detached);
    ctx.poll();
    boost::asio::co_spawn(
        boost::asio::make_strand(ctx),
        [](UnboundedSender<int> tx, Receiver<int>& hold) -> awaitable<void> {
          (void)co_await hold.recv();
          ADD_FAILURE() << "nothing was sent to hold";
          (void)tx;
        }(std::move(tx), hold_rx),
        boost::asio::detached);
    boost::asio::co_spawn(
        boost::asio::make_strand(ctx),
        [](Receiver<int>& rx) -> awaitable<void> {
          Selector sel(on_recv(rx));
          (void)co_await sel.next();
        }(rx),
        boost::asio::detached);
    ctx.poll();
  }
  EXPECT_TRUE(rx.try_recv().closed);
}

// Producers on other threads, and a context run by several threads: every
// item of every source arrives, in order per source, and the loop never
// sleeps through one.
TEST(Selector, NoLostWakeUpAcrossThreads) {
  constexpr int kItems = 20000;
  boost::asio::io_context ctx;
  auto [atx, a_rx] = unbounded<int>();
  auto [btx, b_rx] = unbounded<int>();
  std::optional<Receiver<int>> arx(std::move(a_rx)), brx(std::move(b_rx));
  auto [wtx, wrx] = watch(0);
  std::optional<WatchReceiver<int>> counter(std::move(wrx));
  std::thread a([tx = std::move(atx)]() mutable {
    for (int i = 0; i < kItems; ++i) (void)tx.send(i);
  });
  std::thread b([tx = std::move(btx), &wtx]() mutable {
    for (int i = 0; i < kItems; ++i) {
      (void)tx.send(i);
      if (i % 100 == 0) wtx.send(i);
    }
  });
  struct Seen {
    int a = 0, b = 0, changes = 0;
    bool in_order = true;
  };
  auto seen = test::run(
      ctx,
      [](std::optional<Receiver<int>>& arx, std::optional<Receiver<int>>& brx,
         std::optional<WatchReceiver<int>>& counter) -> awaitable<Seen> {
        Seen s;
        // A source that ended is let go, or its end would win every turn.
        Selector sel(on_change(counter), on_recv(arx), on_recv(brx));
        for (int open = 2; open > 0;) {
          auto won = co_await sel.next();
          if (won.index() == 0) {
            ++s.changes;
            continue;
          }
          auto& item = won.index() == 1 ? std::get<1>(won) : std::get<2>(won);
          if (!item) {
            (won.index() == 1 ? arx : brx).reset();
            --open;
            continue;
          }
          int& next = won.index() == 1 ? s.a : s.b;
          s.in_order = s.in_order && *item == next;
          ++next;
        }
        co_return s;
      }(arx, brx, counter),
      3);
  a.join();
  b.join();
  EXPECT_EQ(seen.a, kItems);
  EXPECT_EQ(seen.b, kItems);
  EXPECT_TRUE(seen.in_order);
  EXPECT_GE(seen.changes, 1);
}

}  // namespace
}  // namespace mq::async
