#pragma once
// A command's runtime: one task run to completion on a few threads of its
// own, which have ended (or are left to the exit) when it returns. The
// client runs each command on one, the daemon its whole life.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"

namespace mq {

// `task` runs to completion on up to `max_threads` threads named
// `thread_name` (a client's `kRuntimeThreadName`), which have ended when this returns, unless work
// still blocks one of them `kRuntimeEndLimit` after the task is done. One
// thread serves a command whose blocking work all runs on threads of its
// own: a second would only be woken at every event to wait for the next one.
// `kSameWorker`: what a worker hands on (a coroutine it wakes, a completed
// write, the reactor's next turn) stays on that worker, and the others take
// only what threads outside the runtime post.
inline constexpr const char* kRuntimeThreadName = "client-runtime";
inline constexpr unsigned kRuntimeThreads = 2;
inline constexpr std::chrono::seconds kRuntimeEndLimit{2};
enum class HandOn { kAnyWorker, kSameWorker };
Status block_on(boost::asio::awaitable<Status> task, unsigned max_threads = kRuntimeThreads,
                HandOn hand_on = HandOn::kAnyWorker, const char* thread_name = kRuntimeThreadName);

}  // namespace mq
