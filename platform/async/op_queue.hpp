#pragma once
// A queue of operations that tasks hand to one thread that carries them out
// in order (the thread of an SSH session or of all SSH connections):
// producers push from any thread; the owning thread drains, and an
// operation it cannot finish yet stays first for its next turn. Once closed,
// every operation queued and every later push fails.
//
// Only a push onto an empty queue wakes the owner: while the queue holds
// something the owner has been woken already and not yet emptied it (it
// drains at every turn), and an operation it could not finish keeps the
// queue from being empty until it comes back to it by itself.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/error.hpp"

namespace mq::async {

template <typename Op>
class OpQueue {
 public:
  // `gone` is the error of a push after `close`; `wake` tells the owning
  // thread that there is work, after a push onto an empty queue.
  OpQueue(std::string gone, std::function<void()> wake) : gone_(std::move(gone)), wake_(std::move(wake)) {}
  OpQueue(const OpQueue&) = delete;
  OpQueue& operator=(const OpQueue&) = delete;

  Status push(Op op) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Error(gone_);
      was_empty = ops_.empty();
      ops_.push_back(std::move(op));
    }
    if (was_empty) wake_();
    return ok();
  }

  // Runs `step` on the queued operations in order while it reports them
  // finished; an unfinished one stays at the front.
  template <typename Step>
  void drain(Step&& step) {
    for (;;) {
      Op op;
      {
        std::lock_guard lock(mutex_);
        if (ops_.empty()) return;
        op = std::move(ops_.front());
        ops_.pop_front();
      }
      if (!step(op)) {
        std::lock_guard lock(mutex_);
        ops_.push_front(std::move(op));
        return;
      }
    }
  }

  // Refuses every later push and hands each operation still queued to
  // `fail` with the queue's error.
  template <typename Fail>
  void close(Fail&& fail) {
    std::deque<Op> failed;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      failed.swap(ops_);
    }
    for (auto& op : failed) fail(op, Error(gone_));
  }

 private:
  const std::string gone_;
  const std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Op> ops_;
  bool closed_ = false;
};

}  // namespace mq::async
