#include "daemon/session/launcher.hpp"

#include <exception>
#include <mutex>

#include "platform/base/log.hpp"

namespace mq::launcher {

std::pair<JobSender, JobReceiver> job_queue() { return async::unbounded<Job>(); }

void serve(JobReceiver& jobs, const std::function<bool()>& done) {
  while (auto job = jobs.recv_blocking()) {
    try {
      (*job)();
    } catch (const std::exception& e) {
      // One failed job must not take the launcher, and every later job, down.
      log::get("marrowquilld::launcher")->error("a launcher job failed: {}", e.what());
    }
    if (done()) return;
  }
}

namespace {
std::mutex g_slot_mu;
std::optional<JobSender>& slot_ref() {
  static auto* s = new std::optional<JobSender>();  // lives for the whole process
  return *s;
}
}  // namespace

bool fill_slot(JobSender sender) {
  std::lock_guard lock(g_slot_mu);
  if (slot_ref()) return false;
  slot_ref() = std::move(sender);
  return true;
}

std::optional<JobSender> slot() {
  std::lock_guard lock(g_slot_mu);
  return slot_ref();
}

}  // namespace mq::launcher
