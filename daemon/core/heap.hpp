#pragma once
// Memory that connections freed goes back to the system: the allocator keeps
// what a burst of connections freed in its per-thread arenas otherwise, and
// the daemon's size would stay at the burst's peak.

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace mq::daemon {

// How long after a connection ended the heap is trimmed; the connections
// that end meanwhile share that one trim.
inline constexpr std::chrono::milliseconds kHeapTrimDelay{1000};

// Trims the heap once `kHeapTrimDelay` has passed, unless a trim is due
// already.
void trim_heap_soon(const boost::asio::any_io_executor& ex);

// Memory is first written through a page fault, which costs far more than
// writing it again (ten microseconds and more on a virtual machine). The
// allocator's defaults give blocks of a snapshot's size back to the system
// as soon as they are freed, so that every attach faulted them in anew.
//
// The daemon: blocks up to `kHeapMappedFrom` come from the arenas, and
// freed memory stays in them up to `kHeapKeptFree` until a trim.
inline constexpr std::size_t kHeapMappedFrom = 2u << 20;
inline constexpr std::size_t kHeapKeptFree = 16u << 20;
void tune_daemon_heap();
// A client command, which runs few threads: one arena for all of them, and
// blocks of any size a snapshot needs from it, so that what one step frees
// the next one reuses instead of faulting in fresh memory.
void tune_client_heap();

}  // namespace mq::daemon
