#pragma once
// Outcomes shared by the channels of this folder.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace mq::async {

// The outcome of a receive that does not wait for ever (`try_recv`, a
// blocking receive with a timeout): a value, or nothing because the channel
// is empty for now (or the time ran out), or nothing because it is closed
// and drained.
template <typename T>
struct TryRecv {
  std::optional<T> value;
  bool closed = false;

  bool has_value() const { return value.has_value(); }
  explicit operator bool() const { return value.has_value(); }
  // Neither a value nor closed: try again later.
  bool empty() const { return !value && !closed; }
};

// The outcome of `try_send` on a bounded channel. The value passed in is moved
// from only when the result is `Sent`.
enum class SendStatus { Sent, Full, Closed };

namespace detail {

// Throws `operation_aborted` when the calling coroutine has been asked to
// stop. Receives call this before taking an item, so that a receive that has
// been cancelled (a losing branch of `select`, say) never takes one.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail
}  // namespace mq::async
