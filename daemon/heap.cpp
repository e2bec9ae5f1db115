#include "daemon/heap.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/async/sleep.hpp"

namespace mq::daemon {

namespace {

std::atomic<bool> trim_due{false};

// Clears the mark however the wait ends, also when its runtime is shut down
// first, so that a later runtime still trims.
struct DueMark {
  ~DueMark() { trim_due = false; }
};

boost::asio::awaitable<void> trim_after_delay() {
  DueMark mark;
  co_await async::sleep_for(kHeapTrimDelay);
  // Cleared first: a connection that ends during the trim asks for the
  // next one.
  trim_due = false;
  ::malloc_trim(0);
}

}  // namespace

void trim_heap_soon(const boost::asio::any_io_executor& ex) {
  if (trim_due.exchange(true)) return;
  boost::asio::co_spawn(ex, trim_after_delay(), boost::asio::detached);
}

}  // namespace mq::daemon
