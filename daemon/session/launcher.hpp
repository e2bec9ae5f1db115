#pragma once
// The launcher: the one thread that spawns every session child and performs
// the exec of an upgrade. Other threads hand it jobs over an unbounded queue
// and wait for the answer through a reply channel the job carries itself.
//
// Under `start` the main thread is the launcher: process entry creates the
// queue and puts a sender into the process-wide slot before any other thread
// exists. Code that finds the slot empty starts a launcher thread of its own
// and fills the slot with that thread's sender.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/channel.hpp"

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

// The job queue: unbounded, many senders, one receiver (the launcher).
using JobSender = async::UnboundedSender<Job>;
using JobReceiver = async::Receiver<Job>;
std::pair<JobSender, JobReceiver> job_queue();

// The launcher's loop: runs each job to completion on the calling thread, one
// at a time in arrival order, and after each job asks `done` whether to stop.
// Returns when `done` says so or when the queue is closed and empty.
void serve(JobReceiver& jobs, const std::function<bool()>& done);

// The process-wide once-set slot. `fill_slot` stores `sender` when the slot
// is empty and gives true; when it is already filled it changes nothing and
// gives false. The slot keeps its sender for the life of the process.
bool fill_slot(JobSender sender);
// A sender from the slot, or nothing while it is empty.
std::optional<JobSender> slot();

}  // namespace mq::launcher
