// Loaded into a process with LD_PRELOAD, counts the exceptions it raises
// (every throw and rethrow goes through the unwinder's raise) in a file
// named for the process under the folder that MQ_UNWIND_COUNTS names, which
// another process reads at any time: the count, then whether the process's
// throws reach this counter at all. A program that links the C++ runtime
// and the unwinder in calls its own raise directly, past any preload; its
// count stays zero and means nothing.
//
// Needs neither the C++ runtime nor the shared unwinder itself, so that
// finding either loaded tells the program's own use of them.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct CountFile {
  std::atomic<std::uint64_t> raised;
  std::atomic<std::uint64_t> reached;
};

std::atomic<CountFile*> counts{nullptr};

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
std::atomic<Raise> real_raise{nullptr};

// The shared C++ runtime or the shared unwinder is in the process: its
// throws call the raise through the dynamic linker, which finds ours first.
bool throws_reach_us() {
  return ::dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) -> int {
               const char* base = std::strrchr(info->dlpi_name, '/');
               base = base ? base + 1 : info->dlpi_name;
               return std::strncmp(base, "libstdc++.so", 12) == 0 || std::strncmp(base, "libgcc_s.so", 11) == 0;
             },
             nullptr) != 0;
}

// The file exists from the start, so that a reader finds zero rather than
// nothing in a process that never throws.
[[gnu::constructor]] void open_counter() {
  real_raise.store(reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException")));
  const char* dir = std::getenv("MQ_UNWIND_COUNTS");
  if (!dir) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%d", dir, int(::getpid()));
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* at = ::ftruncate(fd, sizeof(CountFile)) == 0
                 ? ::mmap(nullptr, sizeof(CountFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                 : MAP_FAILED;
  ::close(fd);
  if (at == MAP_FAILED) return;
  auto* file = static_cast<CountFile*>(at);
  file->reached.store(throws_reach_us() ? 1 : 0);
  counts.store(file);
}

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  if (auto* file = counts.load(std::memory_order_relaxed)) file->raised.fetch_add(1, std::memory_order_relaxed);
  Raise real = real_raise.load(std::memory_order_relaxed);
  if (!real) {
    real = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    real_raise.store(real);
  }
  return real(e);
}
