/*
 * Holds a flock on a file in the state directory for as long as the process lives, and tests
 * whether anything accepts on a control socket. The lock belongs to the open file and not to the
 * process, so it survives an exec through an inherited descriptor, while a second open of the same
 * file would conflict with it even in the same process. A continuing daemon therefore first looks
 * among its own descriptors for one of that file, and locks afresh only if it finds none.
 */
#include "daemon/upgrade/state_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/core/fdutil.hpp"
#include "platform/base/product.hpp"
#include "proto/state_file.hpp"

namespace mq::daemon {

namespace {

// Only a number, with no owner that would close it: closing the descriptor would give up the lock.
std::atomic<int> held{-1};

// A descriptor of the same file as `st` that this process already has open:
// the lock an old daemon carried across its exec.
int inherited_descriptor_of(const struct stat& st, int except) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which have no digits, the descriptor of this listing itself, and the one
    // the caller has just opened.
    if (end == e->d_name || *end != '\0' || n == ::dirfd(dir) || n == except) continue;
    struct stat other {};
    if (::fstat(int(n), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      found = int(n);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string daemon_starting_text(const StateLocation& location) {
  return fmt::format("a {} daemon is starting on {}", product_name(), location.dir.string());
}

Status lock_state_dir(const StateLocation& location, bool continuing) {
  const auto path = location.dir / kLockFile;
  auto opened = open_state_file(path, O_RDWR, true);
  if (!opened) return std::move(opened).error().context(fmt::format("opening {}", path.string()));
  Fd fd(**opened);
  if (continuing) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0)
      if (int carried = inherited_descriptor_of(st, fd.get()); carried >= 0) {
        // The old daemon's lock: already ours, since the open file is the
        // one it locked.
        MQ_TRY(set_cloexec(carried, true));
        // `fd` closes on return, which does not touch the lock: that hangs on the open file behind
        // `carried`.
        held.store(carried);
        keep_across_exec(carried);
        return ok();
      }
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return err("{} and does not answer on {} yet", daemon_starting_text(location),
                 control_socket_path(location).string());
    return Error::from_errno(fmt::format("locking {}", path.string()));
  }
  // Released from its owner, whose destructor would otherwise close the file and drop the lock.
  held.store(fd.release());
  // The next executable of an upgrade goes on holding it.
  keep_across_exec(held.load());
  return ok();
}

int held_state_lock() { return held.load(); }

}  // namespace mq::daemon

namespace mq {

int probe_control_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // One byte stays free for the terminating zero: with the 108 bytes Linux has here, 107 is the
  // longest path accepted.
  if (p.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // The error number is saved before close, which may overwrite errno.
  int e = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace mq
