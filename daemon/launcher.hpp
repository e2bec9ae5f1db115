#pragma once
// The launcher: the one thread that spawns every session child and performs
// the exec of an upgrade. Other threads hand it jobs over an unbounded queue
// and wait for the answer through a reply channel the job carries itself.
//
// Under `start` the main thread is the launcher: process entry creates the
// queue and puts a sender into the process-wide slot before any other thread
// exists. Code that finds the slot empty starts a launcher thread of its own
// and fills the slot with that thread's sender.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mq::launcher {

// A one-shot procedure with no arguments and no result. Move-only, so that a
// job can own its reply channel (a promise, a one-shot sender).
class Job {
 public:
  Job() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, Job>)
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Runs the job once; a job that was run (or is empty) does nothing.
  void operator()() {
    if (auto impl = std::move(impl_)) impl->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Unbounded queue of jobs: many senders, one receiver. Once closed, sends
// fail and the jobs still queued are dropped (dropping their reply channels,
// so that whoever waits on them learns the launcher is gone).
class JobQueue {
 public:
  // False when the queue is closed; the job is dropped then.
  bool send(Job job);
  // Waits for the next job; nothing once the queue is closed.
  std::optional<Job> recv();
  // The next job if one is queued, without waiting.
  std::optional<Job> try_recv();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

using JobSender = std::shared_ptr<JobQueue>;

// The process-wide once-set slot. `fill_slot` stores `sender` when the slot
// is empty and gives true; when it is already filled it changes nothing and
// gives false.
bool fill_slot(JobSender sender);
// The sender in the slot, or nothing while it is empty.
JobSender slot();

}  // namespace mq::launcher
