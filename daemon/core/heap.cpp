#include "daemon/core/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
  // Each session's threads would otherwise take arenas of their own, up to
  // eight per processor, and each arena keeps its own partly used pages: no
  // more threads than processors allocate at once, so one arena each keeps
  // them from waiting on one another.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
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
