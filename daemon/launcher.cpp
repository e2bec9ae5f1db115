#include "daemon/launcher.hpp"

namespace mq::launcher {

bool JobQueue::send(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::optional<Job> JobQueue::recv() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Job> JobQueue::try_recv() {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // `dropped` goes out of scope here, outside the lock: a job's destructor
  // may wake a waiter that sends again.
}

bool JobQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {
std::mutex g_slot_mu;
JobSender& slot_ref() {
  static JobSender* s = new JobSender();  // lives for the whole process
  return *s;
}
}  // namespace

bool fill_slot(JobSender sender) {
  std::lock_guard lock(g_slot_mu);
  if (slot_ref()) return false;
  slot_ref() = std::move(sender);
  return true;
}

JobSender slot() {
  std::lock_guard lock(g_slot_mu);
  return slot_ref();
}

}  // namespace mq::launcher
