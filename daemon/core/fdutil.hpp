#pragma once
// Descriptor helpers. Every descriptor the daemon opens is close-on-exec; the
// few that must outlive an upgrade's exec are plain duplicates or have the
// flag cleared, and the new process sets it again on what it adopts.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace mq::daemon {

// An owned descriptor, closed when dropped. -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sets (`on`) or clears close-on-exec on `fd`, leaving its other flags alone.
Status set_cloexec(int fd, bool on);
// Sets O_NONBLOCK on the open file description `fd` names (every copy of it).
Status set_nonblocking(int fd);
// A plain duplicate (lowest free number) without close-on-exec, so that it
// survives an exec.
Result<int> dup_fd(int fd);
// A close-on-exec duplicate at the lowest free number from 3 up.
Result<Fd> dup_cloexec(int fd);
// A new, empty anonymous memory file named `name`, close-on-exec.
Result<Fd> create_memfd(std::string_view name);

// Descriptors left free once nothing more may take them for long: at its
// limit the daemon could no longer accept the `kill` that would free some,
// nor give the sanitizers the pipe their checks open. `ls`, `kill` and an
// `attach` take one or two each and a session about seven, so this leaves
// room for a few of each at the cost of a handful of sessions.
inline constexpr std::size_t kDescriptorReserve = 32;
// Refused as the system refuses a descriptor past the limit ("Too many open
// files") while fewer than kDescriptorReserve are free below this process's
// limit; what takes descriptors for a long time (a session) asks first.
Status keep_descriptor_reserve();

// Descriptors this process keeps across its own exec (an upgrade's or a
// fall-back's), besides those the hand-over state names. Each stays close-
// on-exec for every other program and is made inheritable only for that
// exec.
void keep_across_exec(int fd);
std::vector<int> kept_across_exec();

// Removes leftovers from `state_dir`/upgrade, keeping the running executable
// when it lives there. Never fails; problems are logged.
void clean_upgrade_dir(const std::filesystem::path& state_dir);
// The same with the path to keep given (empty: keep nothing).
void clean_upgrade_dir(const std::filesystem::path& state_dir, const std::filesystem::path& keep);

}  // namespace mq::daemon
