#include "daemon/core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/p2p/endpoint.hpp"

namespace mq {
namespace {

// Runtimes that an endpoint thread may still resume work on: kept, and
// reachable, until the process ends.
void keep_to_the_exit(std::shared_ptr<void> runtime) {
  static auto* mutex = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(runtime));
}

}  // namespace

// Runs one task to completion on a fresh multi-threaded runtime, then waits
// for the runtime's threads to end. A thread that used OpenSSL (a key made,
// a login signed) frees the library's per-thread state as it ends; one still
// ending once the process has begun to exit finds the library torn down and
// its state is lost. A thread that some work still blocks is not waited for
// past `kRuntimeEndLimit`: it is left to the exit, with the runtime it uses.
//
// An endpoint call runs on the endpoint's own thread and resumes its caller
// here, holding on to this runtime until it does; one the task left
// unfinished may end after the task. So the runtime first ends the work it
// still queues (which lets go of the endpoints that work held), and is freed
// only once no endpoint thread is left; otherwise it stays to the exit.
Status block_on(boost::asio::awaitable<Status> task, unsigned max_threads, HandOn hand_on,
                const char* thread_name) {
  const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, std::max(max_threads, 1u));
  struct Context : boost::asio::io_context {
    using io_context::io_context;
    // Destroys every queued handler and wait, as the destructor would, but
    // leaves the context in place for late callers.
    using boost::asio::execution_context::shutdown;
  };
  struct Runtime {
    // The hint of one thread: a worker that takes one of several queued
    // handlers wakes no other to take the rest, and what it posts itself
    // goes on its own queue.
    explicit Runtime(unsigned threads, HandOn hand_on) : io(hand_on == HandOn::kSameWorker ? 1 : int(threads)) {}
    Context io;
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = 0;
  };
  auto runtime = std::make_shared<Runtime>(wanted, hand_on);
  std::promise<Status> done;
  auto result = done.get_future();
  // Work that a task hands on from a worker (a coroutine it wakes, the next
  // turn of a strand) runs next on that same worker, as a continuation,
  // instead of waking another worker only to leave this one idle. Work that
  // is meant to run in parallel is posted, which still forks, except on a
  // runtime whose workers keep what they hand on (`HandOn::kSameWorker`).
  auto executor = boost::asio::prefer(runtime->io.get_executor(), boost::asio::execution::relationship.continuation);
  boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        s = err("the task failed: {}", ex.what());
      } catch (...) {
        s = err("the task failed");
      }
    }
    done.set_value(std::move(s));
  });
  std::vector<std::thread> threads;
  // A command is one task: a second thread keeps it running while work it
  // handed off blocks one; more would only be started and ended again, each
  // with its own stack and allocator arena, at every command's start.
  for (unsigned i = 0; i < wanted; ++i) {
    {
      std::lock_guard lock(runtime->mutex);
      ++runtime->running;
    }
    try {
      threads.emplace_back([runtime, thread_name] {
        pthread_setname_np(pthread_self(), thread_name);
        runtime->io.run();
        std::lock_guard lock(runtime->mutex);
        --runtime->running;
        runtime->ended.notify_all();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(runtime->mutex);
      --runtime->running;
      break;
    }
  }
  if (threads.empty()) {
    // Nothing runs the task: it goes with the runtime, unstarted.
    return Error("starting the client's threads");
  }
  Status status = result.get();
  runtime->io.stop();
  std::unique_lock lock(runtime->mutex);
  const bool all = runtime->ended.wait_for(lock, kRuntimeEndLimit, [&] { return runtime->running == 0; });
  lock.unlock();
  for (auto& t : threads) {
    if (all)
      t.join();  // past its work: only its exit (and OpenSSL's cleanup in it) remains
    else
      t.detach();
  }
  if (all) {
    runtime->io.shutdown();
    if (!p2p::wait_for_endpoint_threads(kRuntimeEndLimit)) keep_to_the_exit(std::move(runtime));
  }
  return status;
}

}  // namespace mq
