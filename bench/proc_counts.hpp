#pragma once
// Counts of other processes that machine load does not disturb: the
// context switches of all their threads, and the exceptions they raised
// when started with the unwind counter preloaded.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/unwind_counts.hpp"

namespace mq::bench {

// The context switches, voluntary and not, of each thread of `pid` so far,
// by thread id, with the thread's name.
struct ThreadSwitches {
  std::string name;
  std::uint64_t switches = 0;
  std::uint64_t voluntary = 0;  // of `switches`: the thread waited
  std::uint64_t cpu_ns = 0;     // time on a processor
};
inline std::map<std::string, ThreadSwitches> thread_switches(pid_t pid) {
  std::map<std::string, ThreadSwitches> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadSwitches& thread = threads[task.path().filename().string()];
    std::ifstream(task.path() / "schedstat") >> thread.cpu_ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string field = line.substr(0, colon);
      if (field == "Name") thread.name = line.substr(line.find_first_not_of(" \t", colon + 1));
      if (!field.ends_with("ctxt_switches")) continue;
      const std::uint64_t count = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
      thread.switches += count;
      if (field == "voluntary_ctxt_switches") thread.voluntary += count;
    }
  }
  return threads;
}

// The context switches of all threads of `pid` so far.
inline std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& [tid, thread] : thread_switches(pid)) total += thread.switches;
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

  std::map<std::string, ThreadSwitches> threads;

  std::uint64_t cpu_ns = 0;

  void start() {
    threads = thread_switches(pid);
    switches = 0;
    cpu_ns = 0;
    for (const auto& [tid, thread] : threads) {
      switches += thread.switches;
      cpu_ns += thread.cpu_ns;
    }
    raised = unwinds ? unwinds->of(pid) : std::nullopt;
  }
  // Processor time per N since `start`, in microseconds (threads that ended
  // meanwhile are not counted).
  double cpu_us_per(double n) const {
    std::uint64_t now = 0;
    for (const auto& [tid, thread] : thread_switches(pid)) now += thread.cpu_ns;
    return double(now - std::min(now, cpu_ns)) / 1000.0 / n;
  }
  // "    NAME  switches per N (voluntary V)" since `start` for each thread
  // name that switched at least once per hundred N, threads of one name
  // summed: where the hand-offs are. The voluntary ones are the thread's
  // own waits; the rest are preemptions, which machine load adds.
  std::string per_thread(double n, const char* what) const {
    std::map<std::string, ThreadSwitches> by_name;
    for (const auto& [tid, thread] : thread_switches(pid)) {
      auto before = threads.find(tid);
      const bool known = before != threads.end();
      ThreadSwitches& sum = by_name[thread.name];
      sum.switches += thread.switches - (known ? before->second.switches : 0);
      sum.voluntary += thread.voluntary - (known ? before->second.voluntary : 0);
    }
    std::string lines;
    for (const auto& [name, sum] : by_name)
      if (double(sum.switches) / n >= 0.01)
        lines += fmt::format("    {:<18} {:6.2f} context switches per {} ({:.2f} voluntary)\n", name,
                             double(sum.switches) / n, what, double(sum.voluntary) / n);
    return lines;
  }
  // "  NAME  switches per N, exceptions per N" since `start`.
  std::string per(double n, const char* what) const {
    std::string line = fmt::format("  {:<20} {:6.2f} context switches and {:6.1f} us of CPU per {}", name,
                                   double(context_switches(pid) - switches) / n, cpu_us_per(n), what);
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
