// Counts the exceptions this process raises: every throw and rethrow goes
// through the unwinder's raise, which this definition takes the place of.

#include "tests/async/support/unwinds.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {
std::atomic<std::uint64_t> raised{0};
}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto real = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  raised.fetch_add(1, std::memory_order_relaxed);
  return real(e);
}

namespace mq::async::test {
std::uint64_t exceptions_raised() { return raised.load(std::memory_order_relaxed); }
}  // namespace mq::async::test
