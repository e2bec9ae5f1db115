#pragma once
// Reads the exceptions that processes started with the unwind counter
// preloaded (tools/unwind_count.cpp) have raised.

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/daemon_process.hpp"

namespace mq::viewer {

// The processes started with `env()` count their exceptions in files of
// `dir`, one per process.
class UnwindCounts {
 public:
  explicit UnwindCounts(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  // The preload and the folder; nothing when the counter was not built. An
  // instrumented build's runtime wants to be loaded first, and is told that
  // the counter before it is no concern of its own.
  std::vector<std::pair<std::string, std::string>> env() const {
    const std::string lib = built("tools/mq-unwind-count.so");
    if (!std::filesystem::exists(lib)) return {};
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    return {{"LD_PRELOAD", lib}, {"MQ_UNWIND_COUNTS", dir_.string()}, {"ASAN_OPTIONS", asan}};
  }
  // Sets `env()` for the processes this one starts until the guard goes.
  class Scope {
   public:
    explicit Scope(const UnwindCounts& counts) {
      for (auto& [name, value] : counts.env()) {
        const char* was = std::getenv(name.c_str());
        saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ~Scope() {
      for (auto& [name, was] : saved_) {
        if (was) ::setenv(name.c_str(), was->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
    }

   private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };
  // The exceptions `pid` raised so far; nothing when it does not count,
  // either because it was started without the counter or because its
  // throws never reach it (see `unreached`).
  std::optional<std::uint64_t> of(pid_t pid) const {
    auto file = read(pid);
    if (!file || !file->reached) return std::nullopt;
    return file->raised;
  }
  // `pid` loaded the counter, but raises its exceptions past it: its
  // executable carries the C++ runtime and unwinder of its own.
  bool unreached(pid_t pid) const {
    auto file = read(pid);
    return file && !file->reached;
  }

 private:
  // The counter's file: the count, then whether the throws reach it.
  struct File {
    std::uint64_t raised = 0;
    std::uint64_t reached = 0;
  };
  std::optional<File> read(pid_t pid) const {
    std::ifstream in(dir_ / std::to_string(pid), std::ios::binary);
    File file;
    if (!in.read(reinterpret_cast<char*>(&file), sizeof file)) return std::nullopt;
    return file;
  }

  std::filesystem::path dir_;
};

}  // namespace mq::viewer
