/*
 * Wraps the system calls on descriptors so that failures come back as errors, and looks after what
 * must survive an upgrade. A mutex guards the process-wide list of kept descriptors, which callers
 * add to and read back as a copy. Clearing the upgrade directory first resolves the running
 * executable, then unlinks the other entries.
 */
#include "daemon/core/fdutil.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/log.hpp"

namespace mq::daemon {

void Fd::reset(int fd) {
  // Resetting to the number already held must not close it, or the object would own a closed
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status set_cloexec(int fd, bool on) {
  // The flags are read first because F_SETFD replaces the whole set.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Error::from_errno(fmt::format("fcntl(F_GETFD) on fd {}", fd));
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (::fcntl(fd, F_SETFD, flags) < 0) return Error::from_errno(fmt::format("fcntl(F_SETFD) on fd {}", fd));
  return ok();
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::from_errno(fmt::format("fcntl(F_GETFL) on fd {}", fd));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::from_errno(fmt::format("fcntl(F_SETFL) on fd {}", fd));
  return ok();
}

Result<int> dup_fd(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return Error::from_errno(fmt::format("dup of fd {}", fd));
  return copy;
}

Result<Fd> dup_cloexec(int fd) {
  // The minimum of 3 keeps the copy off the standard streams' numbers even when one of those is
  // closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Error::from_errno(fmt::format("dup of fd {}", fd));
  return Fd(copy);
}

Status keep_descriptor_reserve() {
  // The reserve is taken and given back at once: that costs the same however
  // many descriptors are open, where counting /proc/self/fd cost more with
  // every session. One more than the reserve must fit, so that the reserve
  // is still free once the caller has taken its own.
  std::array<int, kDescriptorReserve + 1> taken;
  // Counts the descriptors actually held. With a reserve of 32 the array has 33 slots; if the 33rd
  // duplicate fails, n stays 32 and the failed slot is not closed below.
  std::size_t n = 0;
  int failure = 0;
  taken[n] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (taken[n] < 0) {
    failure = errno;
  } else {
    for (++n; n < taken.size(); ++n) {
      taken[n] = ::fcntl(taken[0], F_DUPFD_CLOEXEC, 0);
      if (taken[n] < 0) {
        failure = errno;
        break;
      }
    }
  }
  // The error was saved in failure beforehand, since close may overwrite errno.
  for (std::size_t i = 0; i < n; ++i) ::close(taken[i]);
  if (failure == EMFILE || failure == ENFILE) return Error::system(failure);
  // Without /dev/null the limit is met where it is.
  return ok();
}

namespace {
std::mutex g_kept_mu;
std::vector<int>& kept_fds() {
  static auto* fds = new std::vector<int>();  // lives for the whole process
  return *fds;
}
}  // namespace

void keep_across_exec(int fd) {
  std::lock_guard lock(g_kept_mu);
  kept_fds().push_back(fd);
}

std::vector<int> kept_across_exec() {
  std::lock_guard lock(g_kept_mu);
  // The copy is made before the lock is released, so the caller can walk it while others add.
  return kept_fds();
}

Result<Fd> create_memfd(std::string_view name) {
  // c_str() would end at an embedded NUL and silently shorten the name.
  if (name.find('\0') != std::string_view::npos) return err("memfd name contains a NUL byte");
  std::string n(name);
  int fd = ::memfd_create(n.c_str(), MFD_CLOEXEC);
  if (fd < 0) return Error::from_errno("memfd_create");
  return Fd(fd);
}

namespace {
std::filesystem::path running_executable() {
  std::error_code ec;
  // Once the running file has been unlinked, Linux appends " (deleted)" to this link's target, so
  // canonical normally fails and the result is empty: nothing is kept.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto canon = std::filesystem::canonical(exe, ec);
  if (ec) return {};
  return canon;
}
}  // namespace

void clean_upgrade_dir(const std::filesystem::path& state_dir) {
  clean_upgrade_dir(state_dir, running_executable());
}

void clean_upgrade_dir(const std::filesystem::path& state_dir, const std::filesystem::path& keep) {
  namespace fs = std::filesystem;
  const fs::path dir = state_dir / "upgrade";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or unreadable ends the cleanup without a log line.
  if (ec) return;
  auto log = log::get("marrowquilld::upgrade");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = dir / it->path().filename();
    if (!keep.empty()) {
      // Kept apart from ec, which belongs to the iteration.
      std::error_code cec;
      auto canon = fs::canonical(path, cec);
      // Both sides must be canonical to match, so keep has to arrive resolved. An entry that can't
      // be resolved, such as a dangling link, goes on to be unlinked.
      if (!cec && canon == keep) continue;
    }
    if (::unlink(path.c_str()) != 0) log->warn("removing {}: {}", path.string(), std::strerror(errno));
  }
}

}  // namespace mq::daemon
