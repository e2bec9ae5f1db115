// Loaded into a process with LD_PRELOAD, counts the exceptions it raises
// (every throw and rethrow goes through the unwinder's raise) in a file of
// eight bytes named for the process under the folder that
// MQ_UNWIND_COUNTS names, which another process reads at any time.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t>* counter() {
  static std::atomic<std::uint64_t>* mapped = [] () -> std::atomic<std::uint64_t>* {
    const char* dir = std::getenv("MQ_UNWIND_COUNTS");
    if (!dir) return nullptr;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%d", dir, int(::getpid()));
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* at = ::ftruncate(fd, sizeof(std::uint64_t)) == 0
                   ? ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(at);
  }();
  return mapped;
}

// The file exists from the start, so that a reader finds zero rather than
// nothing in a process that never throws.
[[gnu::constructor]] void open_counter() { (void)counter(); }

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto real = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  if (auto* c = counter()) c->fetch_add(1, std::memory_order_relaxed);
  return real(e);
}
