#include "platform/async/executor.hpp"

#include <sys/prctl.h>

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"

namespace mq::async {

namespace {
std::shared_ptr<spdlog::logger> elog() {
  static const auto logger = log::get("marrowquilld::executor");
  return logger;
}
}  // namespace

// What the threads share with the executor: they hold it, so that a thread
// still in a job outlives an executor destroyed under it.
struct BlockingExecutor::Shared {
  Limits limits;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Job>> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopped = false;

  void serve() {
    // PR_SET_NAME truncates to the kernel's 15 bytes instead of refusing.
    ::prctl(PR_SET_NAME, limits.name.c_str(), 0, 0, 0);
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopped || !queue.empty(); });
      --idle;
      if (queue.empty()) break;  // stopped
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job->run();
      } catch (const std::exception& e) {
        elog()->warn("{}: a job failed: {}", limits.name, e.what());
      } catch (...) {
        elog()->warn("{}: a job failed", limits.name);
      }
      job.reset();  // what it holds goes before the next job, not after
      lock.lock();
    }
    --threads;
    ended.notify_all();
  }
};

BlockingExecutor::BlockingExecutor(Limits limits) : shared_(std::make_shared<Shared>()) {
  shared_->limits = std::move(limits);
  // All at once: a process whose thread count changes with each burst of
  // work looks, from outside, like one that leaks them.
  std::lock_guard lock(shared_->mu);
  while (shared_->threads < shared_->limits.threads && start_thread()) {
  }
}

bool BlockingExecutor::start_thread() {
  try {
    std::thread([shared = shared_] { shared->serve(); }).detach();
    ++shared_->threads;
    return true;
  } catch (const std::system_error& e) {
    // The threads there are take the jobs in turn; with none, a job waits
    // for the next post to try again.
    elog()->warn("{}: no thread started: {}", shared_->limits.name, e.what());
    return false;
  }
}

BlockingExecutor::~BlockingExecutor() { stop(); }

bool BlockingExecutor::post_job(std::unique_ptr<Job> job) {
  std::unique_lock lock(shared_->mu);
  Shared& s = *shared_;
  if (s.stopped || s.queue.size() >= s.limits.queued) {
    const bool full = !s.stopped;
    lock.unlock();
    if (full) elog()->warn("{}: {} jobs wait already; refusing another", s.limits.name, s.limits.queued);
    job.reset();
    return false;
  }
  s.queue.push_back(std::move(job));
  // Only where a thread could not be started before.
  if (s.idle < s.queue.size() && s.threads < s.limits.threads) (void)start_thread();
  lock.unlock();
  s.wake.notify_one();
  return true;
}

void BlockingExecutor::stop() {
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
  // Destroyed outside the lock: a job's destructor may post again (which is
  // refused) or wake a waiter that does.
  dropped.clear();
}

void BlockingExecutor::join() {
  std::unique_lock lock(shared_->mu);
  shared_->ended.wait(lock, [&] { return shared_->threads == 0; });
}

const std::string& BlockingExecutor::name() const { return shared_->limits.name; }

}  // namespace mq::async
