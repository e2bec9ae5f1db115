#include "daemon/heap.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>

#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"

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

void tune_daemon_heap() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedFrom));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeptFree));
}

void tune_client_heap() {
  ::mallopt(M_ARENA_MAX, 1);
  // The largest threshold the allocator takes; larger blocks are still mapped.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void trim_heap_soon(const boost::asio::any_io_executor& ex) {
  if (trim_due.exchange(true)) return;
  async::spawn(ex, "trim_after_delay", trim_after_delay());
}

}  // namespace mq::daemon
