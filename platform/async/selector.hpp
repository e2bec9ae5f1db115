#pragma once
// Waits, again and again, for the first of several sources, with the
// sources armed once for the life of the loop:
//
//   async::Selector sel(async::on_recv(queue), async::on_recv(resync), async::on_change(carry));
//   for (;;) {
//     auto won = co_await sel.next();
//     switch (won.index()) { ... }  // as with `select`: one alternative per arm
//   }
//
// `select` runs each branch as a coroutine of its own and cancels the
// losers, which costs several coroutine frames, a strand and a shared state
// for every event a loop waits on. The sources of this folder (channels,
// broadcasts, watches, `Pending` operations) can all be looked at without
// waiting, and each change of one moves a notifier. A selector forwards
// those notifiers to one of its own when it is made, so a turn is: look at
// each source in order, and if none has anything, wait once on its own
// notifier. Nothing is spawned, nothing is cancelled, and a turn that finds
// something ready does not suspend at all.
//
// What each arm gives is what the matching single wait gives: `on_recv` of
// a receiver `std::optional<T>` (nothing once closed and drained), of a
// broadcast receiver its `BroadcastRecv<T>`, of a `Pending` operation its
// outcome (`std::optional<T>`), and `on_change` of a watch the value after a
// change. An arm on a `std::optional` of a source never fires while that
// optional is empty, and follows it when it is filled again; a watch whose
// sender is gone empties its optional (as `carry_changed` does) and stays
// silent. Earlier arms win when several are ready.
//
// Nothing is taken from a source except by the turn that returns it, so a
// `next()` that is cancelled (it throws `operation_aborted`, or is dropped
// quietly as a losing branch of `select`) loses nothing, and neither does
// destroying the selector while it waits. The selector and its sources are
// used by one coroutine; they may be changed from any thread. It must stay
// where it is made (its sources forward to it): it cannot be moved.

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/notifier.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/watch.hpp"

namespace mq::async {

namespace detail {

template <typename S>
S* present(S& source) {
  return &source;
}
template <typename S>
S* present(std::optional<S>& source) {
  return source ? &*source : nullptr;
}

// What a look at a source found, as the arm's answer: nothing yet, or what
// the source's `recv()` would have given.
template <typename T>
std::optional<std::optional<T>> taken(TryRecv<T> got) {
  if (got.value) return std::optional<T>(std::move(got.value));
  if (got.closed) return std::optional<T>();
  return std::nullopt;
}
template <typename T>
std::optional<BroadcastRecv<T>> taken(BroadcastRecv<T> got) {
  if (got.empty()) return std::nullopt;
  return got;
}

// The next item of a channel or a broadcast: what its `recv()` gives.
template <typename Holder, typename V>
struct RecvArm {
  using Value = V;
  Holder* source;

  const Notifier* notifier() const {
    auto* r = present(*source);
    return r ? &r->readable() : nullptr;
  }
  std::optional<Value> poll(const boost::asio::any_io_executor&) {
    auto* r = present(*source);
    if (!r) return std::nullopt;
    return taken(r->try_recv());
  }
};

// The outcome of an operation kept across turns: started by the first turn
// that looks at it, handed over by the turn that finds it ended.
template <typename T>
struct PendingArm {
  using Value = std::optional<T>;
  Pending<T>* source;

  const Notifier* notifier() const { return &source->ready(); }
  std::optional<Value> poll(const boost::asio::any_io_executor& ex) {
    auto got = source->try_next(ex);
    if (!got.value) return std::nullopt;
    return Value(std::move(got.value));
  }
};

// The value of a watch after a change this arm had not seen.
template <typename T>
struct ChangeArm {
  using Value = T;
  std::optional<WatchReceiver<T>>* source;

  const Notifier* notifier() const { return *source ? &(*source)->changes() : nullptr; }
  std::optional<Value> poll(const boost::asio::any_io_executor&) {
    auto& w = *source;
    if (!w) return std::nullopt;
    if (w->has_changed()) return T(*w->borrow_and_update());
    if (w->is_closed() && !w->has_changed()) w.reset();
    return std::nullopt;
  }
};

}  // namespace detail

template <typename T>
detail::RecvArm<Receiver<T>, std::optional<T>> on_recv(Receiver<T>& rx) {
  return {&rx};
}
template <typename T>
detail::RecvArm<std::optional<Receiver<T>>, std::optional<T>> on_recv(std::optional<Receiver<T>>& rx) {
  return {&rx};
}
template <typename T>
detail::RecvArm<BroadcastReceiver<T>, BroadcastRecv<T>> on_recv(BroadcastReceiver<T>& rx) {
  return {&rx};
}
template <typename T>
detail::RecvArm<std::optional<BroadcastReceiver<T>>, BroadcastRecv<T>> on_recv(
    std::optional<BroadcastReceiver<T>>& rx) {
  return {&rx};
}
template <typename T>
detail::PendingArm<T> on_recv(Pending<T>& op) {
  return {&op};
}
template <typename T>
detail::ChangeArm<T> on_change(std::optional<WatchReceiver<T>>& watch) {
  return {&watch};
}

template <typename... Arms>
  requires(sizeof...(Arms) >= 1)
class Selector {
 public:
  static constexpr std::size_t kArms = sizeof...(Arms);
  using Result = std::variant<typename Arms::Value...>;

  explicit Selector(Arms... arms) : arms_(std::move(arms)...) { arm(); }
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // The first arm with something ready, waiting until one has. Throws
  // `operation_aborted` when the calling coroutine is cancelled, before
  // taking anything.
  boost::asio::awaitable<Result> next() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto cancelled = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      // Armed before the epoch is read, the epoch read before the sources
      // are looked at: a change after either look moves the epoch.
      arm();
      const auto seen = wake_.epoch();
      if (auto won = poll(ex)) co_return std::move(*won);
      co_await wake_.async_wait(seen, boost::asio::use_awaitable);
    }
  }

  // The first arm with something ready now, without waiting.
  std::optional<Result> try_next(const boost::asio::any_io_executor& ex) {
    arm();
    return poll(ex);
  }

 private:
  // Forwards each present source to `wake_`, once; an arm whose source was
  // replaced or emptied since follows it.
  void arm() {
    [this]<std::size_t... Is>(std::index_sequence<Is...>) {
      (arm_one<Is>(), ...);
    }(std::index_sequence_for<Arms...>{});
  }
  template <std::size_t I>
  void arm_one() {
    if (const auto* source = std::get<I>(arms_).notifier()) {
      source->forward_to(wake_, forwards_[I]);
    } else {
      forwards_[I].reset();
    }
  }

  template <std::size_t I = 0>
  std::optional<Result> poll(const boost::asio::any_io_executor& ex) {
    if constexpr (I == kArms) {
      return std::nullopt;
    } else {
      if (auto got = std::get<I>(arms_).poll(ex)) return Result(std::in_place_index<I>, std::move(*got));
      return poll<I + 1>(ex);
    }
  }

  std::tuple<Arms...> arms_;
  detail::Notifier wake_;
  // Declared after `wake_`, so removed before it goes.
  std::array<detail::Forward, kArms> forwards_;
};

}  // namespace mq::async
