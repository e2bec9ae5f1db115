#pragma once
// Spawning a task that nobody awaits, so that its failure is never silent:
// an exception that escapes the task is logged with the task's name (a
// cancelled operation is not a failure). Every task the daemon leaves to
// run by itself starts here.
//
//   async::spawn(ex, "control-socket accept loop", accept_local_loop(listener, state));
//   async::spawn(ex, "session stream writer", writer(...), [done](std::exception_ptr) { done.send(0); });

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace mq::async {

// Logs `error` of the task `name`: a warning with what it says, or a debug
// line for an operation cancelled (an io_context that stops, a closed socket).
void log_task_failure(std::string_view name, const std::exception_ptr& error);

template <typename Executor, typename Task>
void spawn(Executor&& ex, std::string name, Task&& task) {
  boost::asio::co_spawn(std::forward<Executor>(ex), std::forward<Task>(task),
                        [name = std::move(name)](std::exception_ptr error, auto&&...) {
                          if (error) log_task_failure(name, error);
                        });
}

// The same, with a completion of the caller's own that gets the outcome
// (the exception_ptr, then the task's value) after a failure was logged.
template <typename Executor, typename Task, typename Done>
void spawn(Executor&& ex, std::string name, Task&& task, Done&& done) {
  boost::asio::co_spawn(
      std::forward<Executor>(ex), std::forward<Task>(task),
      [name = std::move(name), done = std::forward<Done>(done)](std::exception_ptr error, auto&&... value) mutable {
        if (error) log_task_failure(name, error);
        done(std::move(error), std::forward<decltype(value)>(value)...);
      });
}

}  // namespace mq::async
