#include "daemon/heap.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/async/sleep.hpp"

namespace mq::daemon {

void trim_heap_soon(const boost::asio::any_io_executor& ex) {
  static std::atomic<bool> due{false};
  if (due.exchange(true)) return;
  boost::asio::co_spawn(
      ex,
      []() -> boost::asio::awaitable<void> {
        co_await async::sleep_for(kHeapTrimDelay);
        // Cleared first: a connection that ends during the trim asks for
        // the next one.
        due = false;
        ::malloc_trim(0);
      },
      boost::asio::detached);
}

}  // namespace mq::daemon
