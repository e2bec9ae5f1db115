#pragma once
// The guard of an upgrade: a process of the previous executable that holds
// its own copies of everything the hand-over carries (the sessions'
// terminals, the hand-over state, the sockets, the state lock) while the new
// executable starts. When the new process ends, or has not answered on the
// control socket within kTakeOverLimit, the guard stops it and serves the
// sessions itself, as a daemon started from the hand-over; once the new
// daemon answers, the guard ends and lets its copies go.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/fdutil.hpp"
#include "proto/identity.hpp"

namespace mq::daemon {

inline constexpr const char* kUpgradeGuardEnv = "MARROWQUILL_UPGRADE_GUARD";
// What the guard tells the `upgrade` client when it took the sessions back.
inline constexpr const char* kUpgradeOutcomeFile = "upgrade-outcome";
// Long enough for a sound new executable on a loaded machine to restore
// every session; a hung one costs the sessions this long a pause.
inline constexpr std::chrono::seconds kTakeOverLimit{30};

struct GuardStart;

// The old daemon's side, on the launcher thread around the exec.
class UpgradeGuard {
 public:
  // Everything the guard's start needs, made while memory may still be
  // allocated. A guard that cannot be prepared is logged and left out: the
  // upgrade then goes on as it would without one.
  static UpgradeGuard prepare(const std::vector<std::string>& args, int state_fd);
  UpgradeGuard();
  UpgradeGuard(UpgradeGuard&&) noexcept;
  UpgradeGuard& operator=(UpgradeGuard&&) noexcept;
  ~UpgradeGuard();

  // Starts the guard with the descriptors the exec is about to pass on. It
  // is a grandchild, so that no process of ours ever has to reap it; it
  // shares this process's memory until its exec, and a process that starts
  // it keeps that memory until this process's exec, which then has less to
  // take apart. Only system calls run in them.
  void start();
  // The exec failed: the guard ends without doing anything.
  void stand_down();

 private:
  struct Unmap {
    void operator()(GuardStart* start) const;
  };
  bool ready_ = false;
  Fd exec_read_, exec_write_, pidfd_, holder_read_, holder_write_;
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
  std::unique_ptr<GuardStart, Unmap> start_;
};

// The upgrade's job for the launcher: MARROWQUILL_HANDOFF_FD names
// `state_fd`, which is kept open with `inherit`. A guard started just
// before the exec keeps the sessions until the new process has taken over.
Error exec_upgrade_job(const std::string& path, const std::vector<std::string>& args, int state_fd,
                       std::vector<int> inherit);

enum class GuardVerdict {
  // Not started as a guard.
  NotAGuard,
  // Nothing to do (the new daemon took over, or the exec failed): end.
  Done,
  // Serve the hand-over as the previous executable.
  FallBack,
};

// In a process started as a guard: watches the new executable and decides.
// For FallBack the environment is that of a daemon started by a fall-back.
GuardVerdict stand_guard(const StateLocation& location);

// How a process that had not taken over ended, from its status.
std::string ended_before_take_over(int wait_status);

// The guard's report for the `upgrade` client; read once and removed.
void record_upgrade_outcome(const std::filesystem::path& state_dir, const std::string& text);
std::optional<std::string> take_upgrade_outcome(const std::filesystem::path& state_dir);

}  // namespace mq::daemon
