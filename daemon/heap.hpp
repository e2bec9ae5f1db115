#pragma once
// Memory that connections freed goes back to the system: the allocator keeps
// what a burst of connections freed in its per-thread arenas otherwise, and
// the daemon's size would stay at the burst's peak.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace mq::daemon {

// How long after a connection ended the heap is trimmed; the connections
// that end meanwhile share that one trim.
inline constexpr std::chrono::milliseconds kHeapTrimDelay{1000};

// Trims the heap once `kHeapTrimDelay` has passed, unless a trim is due
// already.
void trim_heap_soon(const boost::asio::any_io_executor& ex);

}  // namespace mq::daemon
