/*
 * Checks `select`, which awaits several coroutines at once and gives a variant whose index tells
 * which branch finished first. Most tests hand it a short branch and some long ones inside
 * `test::run`, then look at the winner's index and at what the losers left behind. Losers report
 * through shared pointers, since their frames are gone by then. Other tests cover a branch's
 * exception, items left in channels, the caller's strand, a context destroyed midway and
 * cancellation from outside.
 */
#include "platform/async/select.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/async/channel.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/pipe.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/watch.hpp"
#include "tests/async/support/run.hpp"
#include "tests/async/support/unwinds.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;

awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await test::sleep_for(delay);
  co_return value;
}

// Sleeps; records whether it finished or was cancelled.
awaitable<void> sleeper(std::chrono::milliseconds delay, std::shared_ptr<std::string> outcome) {
  try {
    co_await test::sleep_for(delay);
    *outcome = "finished";
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == boost::asio::error::operation_aborted ? "cancelled" : "error";
    // Passing the error on lets a cancelled sleep end its awaiting coroutine too; swallowed here,
    // it would look like a normal finish and `timed` would go on to return its value.
    throw;
  }
}

// Sleeps, then gives `value`; records whether it finished or was cancelled.
awaitable<int> timed(std::chrono::milliseconds delay, int value, std::shared_ptr<std::string> outcome) {
  co_await sleeper(delay, std::move(outcome));
  co_return value;
}

TEST(Select, FirstToFinishWinsAndLosersAreCancelledBeforeItReturns) {
  struct Case {
    std::chrono::milliseconds first, second;
    std::size_t winner;
  };
  // Both orders are tried, so a `select` that merely favoured a position would fail one of them.
  for (const Case& c : {Case{1ms, 5000ms, 0}, Case{5000ms, 1ms, 1}}) {
    SCOPED_TRACE(c.winner);
    std::vector<std::shared_ptr<std::string>> outcome{std::make_shared<std::string>(),
                                                      std::make_shared<std::string>()};
    auto won = test::run([](Case c, auto outcome) -> awaitable<std::variant<int, int>> {
      co_return co_await select(timed(c.first, 10, outcome[0]), timed(c.second, 11, outcome[1]));
    }(c, outcome));
    ASSERT_EQ(won.index(), c.winner);
    // With winner 1 the value must be 10 + 1 = 11, which is what the second branch returns.
    EXPECT_EQ(c.winner == 0 ? std::get<0>(won) : std::get<1>(won), 10 + static_cast<int>(c.winner));
    EXPECT_EQ(*outcome[c.winner], "finished");
    EXPECT_EQ(*outcome[1 - c.winner], "cancelled") << "the loser has unwound by the time select returns";
  }
}

TEST(Select, VoidBranchAndSameTypedBranchesAreToldApartByIndex) {
  auto outcome = std::make_shared<std::string>();
  auto won = test::run([](std::shared_ptr<std::string> outcome)
                           -> awaitable<std::variant<int, int, std::monostate>> {
    co_return co_await select(value_after(5s, 1), value_after(5s, 2), sleeper(1ms, outcome));
  }(outcome));
  EXPECT_EQ(won.index(), 2u);
  EXPECT_EQ(*outcome, "finished");
}

TEST(Select, WinnersExceptionIsRethrown) {
  // The sleep puts the throw after a suspension rather than in the branch's first step.
  // `test::run` rethrows what the coroutine ended with, so the error reaches `EXPECT_THROW`.
  auto thrower = []() -> awaitable<int> {
    co_await test::sleep_for(1ms);
    throw std::runtime_error("branch failed");
  };
  EXPECT_THROW(test::run([](auto thrower) -> awaitable<void> {
                 (void)co_await select(thrower(), value_after(5s, 1));
               }(thrower)),
               std::runtime_error);
}

// Receives that lose leave their items in the channel, also under load: every
// item sent on either channel is received exactly once across many selects.
TEST(Select, LosingReceivesTakeNoItem) {
  constexpr int kEach = 2000;
  auto [atx, arx] = unbounded<int>();
  auto [btx, brx] = unbounded<int>();
  boost::asio::io_context ctx;  // outlives the producers' last wake-ups
  // Each producer owns its sender, so the channel closes when the thread's lambda is destroyed,
  // and that end is what lets the receiving loops stop. The first sends 0 to 1999 and the second
  // 2000 to 3999, so no two items share a number.
  std::thread pa([tx = std::move(atx)] {
    for (int i = 0; i < kEach; ++i) (void)tx.send(i);
  });
  std::thread pb([tx = std::move(btx)] {
    for (int i = 0; i < kEach; ++i) (void)tx.send(kEach + i);
  });
  auto seen = test::run(
      ctx,
      [](Receiver<int>& a, Receiver<int>& b) -> awaitable<std::vector<int>> {
        std::vector<int> seen;
        bool a_open = true, b_open = true;
        // Stops at the first closed channel, because its receive would be ready at once from then
        // on and could keep winning.
        while (a_open && b_open) {
          auto r = co_await select(a.recv(), b.recv());
          auto& got = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
          if (got) {
            seen.push_back(*got);
          } else {
            (r.index() == 0 ? a_open : b_open) = false;
          }
        }
        // The other channel may still hold items or have a running producer, so both are read
        // until they report their end; the closed one does so at once.
        for (auto* rest : {&a, &b}) {
          while (auto v = co_await rest->recv()) seen.push_back(*v);
        }
        co_return seen;
      }(arx, brx),
      4);
  pa.join();
  pb.join();
  std::vector<int> count(2 * kEach, 0);
  for (int v : seen) ++count[v];
  // A count of 0 means a losing receive dropped the item, and 2 means it was handed out twice.
  for (int i = 0; i < 2 * kEach; ++i) ASSERT_EQ(count[i], 1) << "item " << i;
}

// Ends with the frame it lives in; tells whether that happened.
struct FrameGone {
  std::shared_ptr<bool> gone;
  // Runs on a normal return, on unwinding and when a suspended frame is destroyed, so it also
  // notices a branch dropped without an exception.
  ~FrameGone() { *gone = true; }
};

// A branch that waits on `wait` inside a frame of its own, as the hot loops'
// helpers do (a watch that is waited on only when set, a pending read).
awaitable<int> nested(std::function<awaitable<void>()> wait, std::shared_ptr<bool> gone) {
  FrameGone marker{std::move(gone)};
  // `wait` is a by-value parameter, so the closure lives in this frame for as long as the
  // coroutine it made is suspended.
  co_await wait();
  co_return 0;
}

// A select whose other branches lose on every message throws nothing: each
// kind of wait this folder offers is dropped quietly when it loses, also one
// level down in a frame of its own, and that frame is gone before select
// returns.
TEST(Select, LosersOfEveryKindThrowNothing) {
  constexpr int kRounds = 200;
  // The sending ends stay in scope to the end of the test; if one went, the receive on its source
  // could end and win instead of staying idle.
  auto [idle_tx, idle_rx] = unbounded<int>();
  auto [full_tx, full_rx] = bounded<int>(1);
  // Fills the only slot, so the later `send(1)` has to wait.
  ASSERT_EQ(full_tx.try_send(0), SendStatus::Sent);
  auto [watch_tx, watch_rx] = watch(0);
  auto [one_tx, one_rx] = oneshot<int>();
  auto cast_tx = broadcast<int>(4);
  auto cast_rx = cast_tx.subscribe();
  auto [pipe_writer, pipe_reader] = pipe(16);
  std::vector<uint8_t> pipe_buf(4);
  Pending<int> pending([&]() -> awaitable<int> {
    auto v = co_await idle_rx.recv();
    co_return v.value_or(-1);
  });
  struct Case {
    const char* name;
    std::function<awaitable<void>()> wait;
  };
  // Factories rather than awaitables, because an awaitable can be awaited only once and each round
  // needs two fresh ones.
  const std::vector<Case> cases{
      {"channel receive", [&]() -> awaitable<void> { (void)co_await idle_rx.recv(); }},
      {"send to a full channel", [&]() -> awaitable<void> { (void)co_await full_tx.send(1); }},
      {"watch change", [&]() -> awaitable<void> { (void)co_await watch_rx.changed(); }},
      {"oneshot receive", [&]() -> awaitable<void> { (void)co_await one_rx.recv(); }},
      {"broadcast receive", [&]() -> awaitable<void> { (void)co_await cast_rx.recv(); }},
      {"pipe read", [&]() -> awaitable<void> { (void)co_await pipe_reader.read_some(pipe_buf); }},
      {"pending operation", [&]() -> awaitable<void> { (void)co_await pending.next(); }},
      {"never", []() -> awaitable<void> { co_await never<void>(); }},
      {"sleep", []() -> awaitable<void> { co_await sleep_for(std::chrono::seconds(30)); }},
      {"sleep until a deadline",
       []() -> awaitable<void> { co_await sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded<int>();
    auto before = test::exceptions_raised();
    int frames_gone_in_time = test::run([](const Case& c, UnboundedSender<int>& tx, Receiver<int>& rx,
                                           int rounds) -> awaitable<int> {
      int in_time = 0;
      for (int i = 0; i < rounds; ++i) {
        (void)tx.send(i);
        auto gone = std::make_shared<bool>(false);
        // The losers start first and are waiting when the receive wins.
        auto won = co_await select(c.wait(), nested(c.wait, gone), rx.recv());
        EXPECT_EQ(won.index(), 2u);
        EXPECT_EQ(std::get<2>(won), std::optional<int>(i));
        // Read right after `select` returns: a frame destroyed later adds 0, and the sum falls
        // short of 200.
        in_time += *gone ? 1 : 0;
      }
      co_return in_time;
    }(c, tx, rx, kRounds));
    EXPECT_EQ(test::exceptions_raised() - before, 0u) << "exceptions over " << kRounds << " selects";
    EXPECT_EQ(frames_gone_in_time, kRounds) << "a losing branch's frame outlived the select";
  }
  // `idle_tx` sent nothing, so the operation is still in its receive; losing dropped the wait on
  // it and not the operation.
  EXPECT_FALSE(pending.idle()) << "the operation a lost wait started goes on";
}

TEST(Select, ReceiveOrTimeout) {
  auto [tx, rx] = oneshot<int>();
  // The receiver is passed by reference so that it outlives the run and can be read again below.
  auto timed_out = test::run([](OneshotReceiver<int>& rx) -> awaitable<bool> {
    auto r = co_await select(rx.recv(), test::sleep_for(5ms));
    co_return r.index() == 1;
  }(rx));
  EXPECT_TRUE(timed_out);
  ASSERT_OK(tx.send(3));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, 3) << "the timed-out receive left the reply in place";
}

TEST(Select, BranchesRunWithinTheCallersStrand) {
  boost::asio::io_context ctx;
  auto strand = boost::asio::make_strand(ctx);
  auto check = [](decltype(strand) strand, std::chrono::milliseconds delay) -> awaitable<bool> {
    // Sampled before and after the wait, so both the branch's start and its resumption after the
    // timer must be on the strand.
    bool inside = strand.running_in_this_thread();
    co_await test::sleep_for(delay);
    co_return inside && strand.running_in_this_thread();
  };
  auto won = test::run(
      ctx,
      boost::asio::co_spawn(
          strand,
          [](auto strand, auto check) -> awaitable<std::variant<bool, bool>> {
            co_return co_await select(check(strand, 1ms), check(strand, 5000ms));
          }(strand, check),
          boost::asio::use_awaitable),
      3);
  ASSERT_EQ(won.index(), 0u);
  EXPECT_TRUE(std::get<0>(won));
}

// A context shut down in the middle of a select destroys the caller and
// every branch, whatever they wait on (LeakSanitizer checks).
TEST(Select, PendingSelectIsDestroyedWithItsContext) {
  auto [tx, rx] = unbounded<int>();
  auto alive = std::make_shared<int>(0);
  {
    boost::asio::io_context ctx;
    // The receiver and the pointer are parameters, so they live in the coroutine frame and go with
    // it; captures would die with the temporary lambda before the context runs.
    boost::asio::co_spawn(
        ctx,
        [](Receiver<int> rx, std::shared_ptr<int> alive) -> awaitable<void> {
          (void)co_await select(rx.recv(), test::sleep_for(5s));
          ++*alive;
        }(std::move(rx), alive),
        boost::asio::detached);
    ctx.run_for(10ms);
    // One owner is the test and the other the suspended frame; after the scope, a count of 1 shows
    // that the frame was destroyed.
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_EQ(*alive, 0);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Select, CancellingTheSelectCancelsEveryBranch) {
  boost::asio::io_context ctx;
  auto a = std::make_shared<std::string>("running");
  auto b = std::make_shared<std::string>("running");
  boost::asio::cancellation_signal stop;
  bool aborted = false;
  boost::asio::co_spawn(
      ctx,
      [](auto a, auto b) -> awaitable<void> { (void)co_await select(sleeper(5s, a), sleeper(5s, b)); }(a, b),
      boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          aborted = err.code() == boost::asio::error::operation_aborted;
        }
      }));
  // Lets both branches reach their sleep. The signal is then emitted while no thread runs the
  // context, so it can't race with the branches.
  ctx.run_for(10ms);
  stop.emit(boost::asio::cancellation_type::terminal);
  ctx.run_for(test::kHangLimit);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(*a, "cancelled");
  EXPECT_EQ(*b, "cancelled");
}

}  // namespace
}  // namespace mq::async
