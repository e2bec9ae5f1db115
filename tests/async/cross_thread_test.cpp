// Every primitive of the folder with its two ends on different threads, as
// the daemon uses them: a coroutine on a multi-threaded context waits while
// a plain thread sends, drops its end or makes room, and the coroutine then
// drops the primitive at once. A wait that is still being set up when the
// other side completes it must not touch what that completion lets the
// coroutine free. Under AddressSanitizer or ThreadSanitizer a fault shows as
// a report; without one, as a crash or a wrong value.
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notifier.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/pipe.hpp"
#include "platform/async/select.hpp"
#include "platform/async/watch.hpp"
#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr int kWorkers = 4;  // threads of the context the coroutines run on
constexpr int kTasks = 8;    // coroutines racing at once
// Enough rounds that the old fault showed in most runs under AddressSanitizer,
// few enough for a second or two there.
constexpr int kRounds = 800;

// Plain threads that run what the coroutines hand them as soon as they can.
// They poll instead of sleeping, so that the other side acts while the
// coroutine is still starting its wait.
class Sidekicks {
 public:
  explicit Sidekicks(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Sidekicks() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (job) {
        job();
        continue;
      }
      if (stop_) return;
      std::this_thread::yield();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Runs `round(i, sidekicks)` for i below `rounds` in each of kTasks
// coroutines on a context of kWorkers threads, and fails on any exception.
template <typename Round>
void race(Round round, int rounds = kRounds) {
  boost::asio::io_context ctx;
  // Declared after the context: its threads, which may still be finishing a
  // wake-up, are joined before the context goes.
  Sidekicks sidekicks(2);
  std::atomic<int> failures{0};
  std::mutex first_mutex;
  std::string first;
  for (int t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          for (int i = 0; i < rounds; ++i) co_await round(i, sidekicks);
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          ++failures;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::lock_guard lock(first_mutex);
            if (first.empty()) first = ex.what();
          }
        });
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&] { ctx.run_for(4 * test::kHangLimit); });
  for (auto& w : workers) w.join();
  EXPECT_TRUE(ctx.stopped()) << "the rounds did not finish";
  EXPECT_EQ(failures, 0) << first;
}

template <typename T>
auto shared(T value) {
  return std::make_shared<T>(std::move(value));
}

TEST(CrossThread, OneshotSentOrDroppedWhileTheReceiverStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    const bool drop = i % 4 == 3;
    s.run([tx = shared(std::move(tx)), i, drop]() mutable {
      if (drop)
        tx.reset();
      else
        (void)tx->send(i);
    });
    auto got = co_await rx.recv();
    if (drop) {
      EXPECT_FALSE(got.ok());
    } else {
      EXPECT_TRUE(got.ok() && *got == i);
    }
  });
}

TEST(CrossThread, WatchChangedAndClosedWhileTheReceiverStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto [tx, rx] = watch(-1);
    s.run([tx = shared(std::move(tx)), i]() mutable {
      tx->send(i);
      tx.reset();
    });
    auto changed = co_await rx.changed();
    EXPECT_OK(changed);
    EXPECT_EQ(rx.get(), i);
    EXPECT_FALSE((co_await rx.changed()).ok()) << "the sender is gone";
  });
}

TEST(CrossThread, BroadcastSentAndClosedWhileTheReceiverStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto tx = broadcast<int>(4);
    auto rx = tx.subscribe();
    s.run([tx = shared(std::move(tx)), i]() mutable {
      tx->send(i);
      tx.reset();
    });
    auto got = co_await rx.recv();
    EXPECT_TRUE(got.has_value() && got.value() == i);
    EXPECT_TRUE((co_await rx.recv()).closed());
  });
}

TEST(CrossThread, ChannelSentAndClosedWhileTheReceiverStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto [tx, rx] = unbounded<int>();
    s.run([tx = shared(std::move(tx)), i]() mutable {
      (void)tx->send(i);
      tx.reset();
    });
    auto got = co_await rx.recv();
    EXPECT_EQ(got, std::optional<int>(i));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(CrossThread, BoundedSendGetsRoomOrTheEndWhileItStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto [tx, rx] = bounded<int>(1);
    int filler = -1;
    EXPECT_EQ(tx.try_send(std::move(filler)), SendStatus::Sent);
    const bool drop = i % 2 == 1;
    s.run([rx = shared(std::move(rx)), i, drop]() mutable {
      if (drop) {
        rx.reset();  // the send fails instead
        return;
      }
      EXPECT_EQ(rx->recv_blocking(), std::optional<int>(-1));
      EXPECT_EQ(rx->recv_blocking(), std::optional<int>(i));
    });
    auto sent = co_await tx.send(i);
    EXPECT_EQ(sent.ok(), !drop);
  });
}

TEST(CrossThread, PipeWrittenShutOrAbandonedWhileTheOtherEndStartsWaiting) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    const uint8_t byte = uint8_t(i);
    if (i % 2 == 0) {
      // The coroutine reads; a plain thread writes and shuts down.
      auto [writer, reader] = pipe(4);
      s.run([writer = shared(std::move(writer)), byte]() mutable {
        EXPECT_OK(writer->write_all_blocking(std::span(&byte, 1)));
        writer.reset();
      });
      uint8_t got[4];
      std::size_t total = 0;
      for (;;) {
        std::size_t n = co_await reader.read_some(got);
        if (n == 0) break;
        EXPECT_EQ(got[0], byte);
        total += n;
      }
      EXPECT_EQ(total, 1u);
    } else {
      // The coroutine waits for room; a plain thread drops the reader.
      auto [writer, reader] = pipe(1);
      EXPECT_OK((co_await writer.write_all(std::span(&byte, 1))));
      s.run([reader = shared(std::move(reader))]() mutable { reader.reset(); });
      EXPECT_FALSE((co_await writer.write_all(std::span(&byte, 1))).ok());
    }
  });
}

// The winner of a select cancels the loser on the select's strand while a
// plain thread completes the loser's wait: the loser either takes nothing
// or is not cancelled, and its value stays for the next receive.
TEST(CrossThread, SelectCancelsALoserThatAnotherThreadCompletes) {
  race([](int i, Sidekicks& s) -> awaitable<void> {
    auto [atx, arx] = oneshot<int>();
    auto [btx, brx] = oneshot<int>();
    s.run([a = shared(std::move(atx)), b = shared(std::move(btx)), i] {
      if (i % 2 == 0) {
        (void)a->send(1);
        (void)b->send(2);
      } else {
        (void)b->send(2);
        (void)a->send(1);
      }
    });
    auto won = co_await select(arx.recv(), brx.recv());
    auto& winner = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
    EXPECT_TRUE(winner.ok() && *winner == int(won.index()) + 1);
    // Not `co_await (c ? brx.recv() : arx.recv())`: GCC 12 destroys the
    // chosen awaitable twice.
    auto& loser_rx = won.index() == 0 ? brx : arx;
    auto loser = co_await loser_rx.recv();
    EXPECT_TRUE(loser.ok() && *loser == 2 - int(won.index()));
  }, kRounds / 4);
}

// Forwards to the executor it wraps, except that its first hand-over after
// `armed` is set announces itself and then dawdles: it holds the notifying
// thread inside a waiter's completion for as long as the test needs.
struct Dawdle {
  std::atomic<bool> armed{false};
  std::latch entered{1};
};

template <typename Inner>
class DawdlingExecutor {
 public:
  DawdlingExecutor(Inner inner, std::shared_ptr<Dawdle> dawdle)
      : inner_(std::move(inner)), dawdle_(std::move(dawdle)) {}

  template <typename F>
  void execute(F&& f) const {
    if (dawdle_->armed.exchange(false)) {
      dawdle_->entered.count_down();
      std::this_thread::sleep_for(300ms);
    }
    inner_.execute(std::forward<F>(f));
  }
  template <typename Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <typename Property>
  auto require(const Property& p) const -> DawdlingExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), dawdle_};
  }
  template <typename Property>
  auto prefer(const Property& p) const -> DawdlingExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), dawdle_};
  }
  friend bool operator==(const DawdlingExecutor& a, const DawdlingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const DawdlingExecutor& a, const DawdlingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<Dawdle> dawdle_;
};

// A context that ends while another thread is in the middle of waking one of
// its waiters: the waiter had left the notifier's list, so the context's
// shutdown found nothing of it to drop, and the waking thread then used the
// context's scheduler after it was freed.
TEST(CrossThread, AContextEndsWhileAnotherThreadWakesOneOfItsWaiters) {
  detail::Notifier notifier;
  auto dawdle = std::make_shared<Dawdle>();
  auto ctx = std::make_unique<boost::asio::io_context>();
  auto handler_state = std::make_shared<int>(0);
  bool ran = false;
  notifier.async_wait(
      notifier.epoch(),
      boost::asio::bind_executor(
          DawdlingExecutor(ctx->get_executor(), dawdle),
          [&ran, handler_state](boost::system::error_code) { ran = true; }));
  dawdle->armed = true;
  std::thread waker([&] { notifier.notify_all(); });
  dawdle->entered.wait();
  ctx.reset();
  waker.join();
  EXPECT_FALSE(ran) << "a handler ran on a context that had ended";
  EXPECT_EQ(handler_state.use_count(), 1) << "the context's end kept the handler";
}

}  // namespace
}  // namespace mq::async
