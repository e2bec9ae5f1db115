#pragma once
// Counts of other processes that machine load does not disturb: the
// context switches of all their threads, and the exceptions they raised
// when started with the unwind counter preloaded.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/unwind_counts.hpp"

namespace mq::bench {

// The context switches, voluntary and not, of all threads of `pid` so far.
inline std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || !line.substr(0, colon).ends_with("ctxt_switches")) continue;
      total += std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    }
  }
  return total;
}

// One process's counts over a stretch of the benchmark.
struct Watched {
  // `unwinds`: where it counts its exceptions, if it does.
  Watched(std::string name, pid_t pid, const viewer::UnwindCounts* unwinds = nullptr)
      : name(std::move(name)), pid(pid), unwinds(unwinds) {}

  std::string name;
  pid_t pid;
  const viewer::UnwindCounts* unwinds;
  std::uint64_t switches = 0;
  std::optional<std::uint64_t> raised;

  void start() {
    switches = context_switches(pid);
    raised = unwinds ? unwinds->of(pid) : std::nullopt;
  }
  // "  NAME  switches per N, exceptions per N" since `start`.
  std::string per(double n, const char* what) const {
    std::string line = fmt::format("  {:<20} {:6.2f} context switches per {}", name,
                                   double(context_switches(pid) - switches) / n, what);
    if (!unwinds) return line;
    // A release executable carries its own C++ runtime, whose throws the
    // preloaded counter never sees: a zero from it would mean nothing.
    if (auto now = unwinds->of(pid); now && raised)
      line += fmt::format(", {:.3f} exceptions per {}", double(*now - *raised) / n, what);
    else
      line += ", exceptions not counted";
    return line;
  }
};

}  // namespace mq::bench
