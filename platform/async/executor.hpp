#pragma once
// The one place work that blocks (a spawn through the launcher, a file
// read, a check that runs a program) is run off the runtime: a named set of
// threads bounded in how many there are and in how much work may wait for
// them. It is an Asio execution context, so `run_blocking` and `post` take
// its executor like any other:
//
//   BlockingExecutor blocking({"blocking", 4, 4096});
//   co_await async::run_blocking(blocking.get_executor(), std::move(job));
//
// A job the executor cannot take (its queue is full, or it has stopped) is
// destroyed unrun, which an awaited `run_blocking` answers with an error.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace mq::async {

class BlockingExecutor : public boost::asio::execution_context {
 public:
  struct Limits {
    // The threads' name as the system shows it (15 bytes are kept).
    std::string name;
    // This many threads, started with the executor and kept until it stops.
    unsigned threads = 1;
    // At most this many jobs wait for a thread; more are refused.
    std::size_t queued = 0;
  };

  // A job as the queue holds it: moved, never copied (Asio's handlers are
  // move-only).
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  class executor_type;

  explicit BlockingExecutor(Limits limits);
  // Stops, then lets the threads end by themselves: a job that still blocks
  // one cannot hold up whoever destroys the executor.
  ~BlockingExecutor();
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  executor_type get_executor() noexcept;

  // Queues `job` for a thread. False, with the job destroyed here unrun,
  // when the queue is full or the executor has stopped. A job that throws
  // ends itself, not its thread: the thread goes on with the next.
  template <typename F>
  bool post(F&& f) {
    struct Of final : Job {
      explicit Of(F&& f) : f(std::forward<F>(f)) {}
      void run() override { f(); }
      std::decay_t<F> f;
    };
    return post_job(std::make_unique<Of>(std::forward<F>(f)));
  }
  bool post_job(std::unique_ptr<Job> job);

  // Drops every queued job unrun (destroyed here, outside the lock) and
  // refuses new ones; the jobs running go on to their end.
  void stop();
  // Waits until every thread has ended; call after stop.
  void join();

  const std::string& name() const;

 private:
  struct Shared;
  // Starts one more thread; called with the lock held.
  bool start_thread();
  std::shared_ptr<Shared> shared_;
};

// What Asio needs of an executor: run a function later, on a thread of the
// context, never inside the call that hands it over.
class BlockingExecutor::executor_type {
 public:
  explicit executor_type(BlockingExecutor& context) noexcept : context_(&context) {}

  template <typename F>
  void execute(F&& f) const {
    (void)context_->post(std::forward<F>(f));
  }
  BlockingExecutor& query(boost::asio::execution::context_t) const noexcept { return *context_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  bool operator==(const executor_type& other) const noexcept { return context_ == other.context_; }
  bool operator!=(const executor_type& other) const noexcept { return context_ != other.context_; }

 private:
  BlockingExecutor* context_;
};

inline BlockingExecutor::executor_type BlockingExecutor::get_executor() noexcept { return executor_type(*this); }

}  // namespace mq::async
