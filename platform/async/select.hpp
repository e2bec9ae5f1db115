#pragma once
// Waits for the first of several awaitables and cancels the others:
//
//   auto won = co_await mq::async::select(rx.recv(), timer.async_wait(use_awaitable));
//   switch (won.index()) {
//     case 0: handle(std::get<0>(won)); break;  // std::optional<Item>
//     case 1: timed_out(); break;                // std::monostate (void branch)
//   }
//
// The result is a `std::variant` with one alternative per branch, in order
// (void branches give `std::monostate`); `index()` names the winner. An
// exception from the winning branch is rethrown. The losers are cancelled
// (terminal cancellation) and select returns only once every branch has
// finished, so nothing of a loser runs afterwards. Cancelling the select
// itself cancels every branch.
//
// The branches run on a strand over the caller's executor (so a caller on a
// strand keeps its serialisation), and the winner cancels the others on that
// strand before any of them runs again. The receives of this folder look at
// their cancellation state before taking an item, so a losing receive never
// takes one. A loser that finishes with a value anyway (an operation that
// ignores cancellation) has it discarded.
//
// A loser waiting on a channel, watch or other wait of this folder is not
// resumed to unwind by an exception: its wait is dropped and its coroutine
// destroyed (on the strand, before select returns), so a select that loses
// its other branches on every message throws nothing. Only a loser inside
// some other operation (a timer, a socket) ends with `operation_aborted`.

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"

namespace mq::async {

namespace detail {

template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename... Rs>
class SelectState {
 public:
  static constexpr std::size_t kBranches = sizeof...(Rs);
  using Variant = std::variant<Rs...>;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Done = std::function<void(std::exception_ptr, std::optional<Variant>)>;

  explicit SelectState(Strand strand) : strand_(std::move(strand)) {}

  const Strand& strand() const { return strand_; }
  boost::asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }

  // On the strand: true once a branch has won. A branch that only starts
  // after that (the winner finished while the later ones were being
  // spawned, before their cancellation slots existed) does not run at all.
  bool decided() const { return winner_.has_value(); }

  // On the strand: the first branch to finish wins.
  template <std::size_t I, typename V>
  void win(V&& value) {
    if (winner_) return;
    winner_ = I;
    result_.emplace(std::in_place_index<I>, std::forward<V>(value));
    cancel_others(I, boost::asio::cancellation_type::terminal);
  }
  void fail(std::size_t i, std::exception_ptr error) {
    if (winner_) return;
    winner_ = i;
    error_ = std::move(error);
    cancel_others(i, boost::asio::cancellation_type::terminal);
  }
  // On the strand: the select itself was cancelled. The branches end as a
  // cancelled coroutine does, and the select fails with what they threw.
  void cancel_all(boost::asio::cancellation_type type) { cancel_others(kBranches, type); }

  // On the strand, as branch `i`'s coroutine is destroyed: a loser whose
  // wait was dropped ends here, the others through their spawn's handler.
  void branch_destroyed(std::size_t i) {
    if (dropped_[i]) branch_done(i);
  }

  // On the strand, when branch `i`'s coroutine has ended.
  void branch_done(std::size_t i) {
    finished_[i] = true;
    if (++done_count_ < kBranches) return;
    auto done = std::move(done_);
    if (error_) {
      done(error_, std::nullopt);
    } else {
      done(nullptr, std::move(result_));
    }
  }

  void set_done(Done done) { done_ = std::move(done); }

 private:
  void cancel_others(std::size_t except, boost::asio::cancellation_type type) {
    const bool quiet = except < kBranches;  // the losers of a decided select
    for (std::size_t j = 0; j < kBranches; ++j) {
      if (j == except || finished_[j] || dropped_[j]) continue;
      auto outer = std::exchange(quiet_cancel, QuietCancel{quiet, false});
      signals_[j].emit(type);
      dropped_[j] = std::exchange(quiet_cancel, outer).dropped;
    }
  }

  Strand strand_;
  std::array<boost::asio::cancellation_signal, kBranches> signals_;
  std::array<bool, kBranches> finished_{};
  std::array<bool, kBranches> dropped_{};
  std::size_t done_count_ = 0;
  std::optional<std::size_t> winner_;
  std::optional<Variant> result_;
  std::exception_ptr error_;
  Done done_;
};

// Tells the select when a branch's frame goes, however it ends.
template <typename State>
struct BranchFrame {
  State* state;
  std::size_t index;
  ~BranchFrame() { state->branch_destroyed(index); }
};

template <std::size_t I, typename State, typename T>
boost::asio::awaitable<void> run_branch(std::shared_ptr<State> state,
                                        boost::asio::awaitable<T> branch) {
  BranchFrame<State> frame{state.get(), I};
  if (state->decided()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      state->template win<I>(std::monostate{});
    } else {
      state->template win<I>(co_await std::move(branch));
    }
  } catch (...) {
    state->fail(I, std::current_exception());
  }
}

template <typename State, typename... Ts, std::size_t... Is>
void start_branches(const std::shared_ptr<State>& state, std::index_sequence<Is...>,
                    std::tuple<boost::asio::awaitable<Ts>...>& branches) {
  (boost::asio::co_spawn(
       state->strand(), run_branch<Is>(state, std::move(std::get<Is>(branches))),
       boost::asio::bind_cancellation_slot(
           state->slot(Is),
           boost::asio::bind_executor(state->strand(),
                                      [state](std::exception_ptr) { state->branch_done(Is); }))),
   ...);
}

}  // namespace detail

template <typename... Ts>
  requires(sizeof...(Ts) >= 1)
boost::asio::awaitable<std::variant<detail::SelectValue<Ts>...>> select(
    boost::asio::awaitable<Ts>... branches) {
  using State = detail::SelectState<detail::SelectValue<Ts>...>;
  using Variant = typename State::Variant;

  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<State>(boost::asio::make_strand(ex));
  std::tuple<boost::asio::awaitable<Ts>...> pending(std::move(branches)...);

  std::optional<Variant> result = co_await boost::asio::async_initiate<
      decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<Variant>)>(
      [&state, &pending](auto handler) {
        using Handler = decltype(handler);
        // From here on only the branches and the handler keep the state: the
        // caller's frame must not, or a context shut down mid-select would
        // leave the frame and the state holding each other.
        auto st = std::move(state);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto handler_ex = boost::asio::get_associated_executor(handler);
        auto shared_handler = std::make_shared<Handler>(std::move(handler));
        // The select's own cancellation reaches the branches on their strand.
        // The handler is held weakly here: the slot lives in the caller's
        // coroutine, which owns the handler.
        std::weak_ptr<State> weak = st;
        if (slot.is_connected()) {
          slot.assign([weak](boost::asio::cancellation_type type) {
            if (auto s = weak.lock()) {
              boost::asio::dispatch(s->strand(), [s, type] { s->cancel_all(type); });
            }
          });
        }
        st->set_done([shared_handler, handler_ex](std::exception_ptr error,
                                                     std::optional<Variant> value) mutable {
          boost::asio::dispatch(handler_ex, [shared_handler, error, value = std::move(value)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(*shared_handler);
            if (slot.is_connected()) slot.clear();
            std::move (*shared_handler)(error, std::move(value));
          });
        });
        auto strand = st->strand();
        boost::asio::dispatch(strand, [st = std::move(st), &pending]() {
          detail::start_branches(st, std::index_sequence_for<Ts...>{}, pending);
        });
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace mq::async
