// What an idle session costs: the resident memory this process grows by for
// each of N sessions running `sh` (at 80x24 unless asked) that print their prompt and
// nothing more (the daemon's registry, threads, terminals and pty readers,
// in process), beside a tmux server's growth for N windows of the same in
// the same run.
//
//   idle_sessions [--sessions N] [--settle-ms MS] [--cols N] [--rows N]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "daemon/core/heap.hpp"
#include "daemon/session/registry.hpp"
#include "tests/support/process.hpp"

namespace {

using mq::testing::quote;
using mq::testing::shell;

size_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// KiB per session of this process, and its threads per session.
std::pair<double, double> ours(int sessions, std::chrono::milliseconds settle, uint16_t cols, uint16_t rows) {
  mq::daemon::Registry reg;
  // One session first, so that what every session shares (the launcher
  // thread, the allocator's first arenas) is there before the count.
  auto first = reg.create_session({"/bin/sh"}, cols, rows, std::nullopt);
  if (!first) throw std::runtime_error(first.error().to_string());
  std::this_thread::sleep_for(settle);
  malloc_trim(0);
  const size_t before = resident_kib(::getpid());
  const size_t heap_before = mallinfo2().uordblks;
  const size_t threads_before = thread_count();
  for (int i = 0; i < sessions; ++i) {
    auto s = reg.create_session({"/bin/sh"}, cols, rows, std::nullopt);
    if (!s) throw std::runtime_error(s.error().to_string());
  }
  std::this_thread::sleep_for(settle);
  malloc_trim(0);
  const size_t after = resident_kib(::getpid());
  // The heap in use beside the resident memory: an allocation whose pages
  // are never touched (a read buffer) counts in the one and not the other.
  std::printf("marrowquill  heap in use   %7.1f KiB each\n", (mallinfo2().uordblks - heap_before) / 1024.0 / sessions);
  const double threads = static_cast<double>(thread_count() - threads_before) / sessions;
  for (const auto& info : reg.list_sessions()) reg.kill_session(info.id);
  return {static_cast<double>(after - before) / sessions, threads};
}

// KiB per window of a tmux server.
double theirs(int windows, std::chrono::milliseconds settle, uint16_t cols, uint16_t rows) {
  mq::testing::TempDir dir{"mq-idle-tmux"};
  std::ofstream(dir.file("conf")) << "set -g status off\n";
  const std::string tmux = "tmux -S " + quote(dir.file("sock")) + " -f " + quote(dir.file("conf"));
  int st = -1;
  shell(tmux + fmt::format(" new-session -d -x {} -y {} /bin/sh", cols, rows), &st);
  if (st != 0) throw std::runtime_error("tmux did not start");
  const pid_t server = static_cast<pid_t>(std::stol(shell(tmux + " display -p '#{pid}'")));
  std::this_thread::sleep_for(settle);
  const size_t before = resident_kib(server);
  std::string add;
  for (int i = 0; i < windows; ++i) add += (i ? " \\; " : " ") + std::string("new-window -d /bin/sh");
  shell(tmux + add, &st);
  std::this_thread::sleep_for(settle);
  const size_t after = resident_kib(server);
  shell(tmux + " kill-server");
  return static_cast<double>(after - before) / windows;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Resident memory of idle sessions beside tmux windows"};
  int sessions = 100;
  int settle_ms = 1000;
  uint16_t cols = 80, rows = 24;
  app.add_option("--sessions", sessions, "sessions (and tmux windows) to start")->check(CLI::Range(1, 2000));
  app.add_option("--settle-ms", settle_ms, "wait for the shells to print their prompts")->check(CLI::Range(0, 60000));
  app.add_option("--cols", cols, "screen width")->check(CLI::Range(2, 1000));
  app.add_option("--rows", rows, "screen height")->check(CLI::Range(2, 1000));
  CLI11_PARSE(app, argc, argv);
  const std::chrono::milliseconds settle(settle_ms);
  // The allocator as the daemon sets it up.
  mq::daemon::tune_daemon_heap();
  try {
    const auto [kib, threads] = ours(sessions, settle, cols, rows);
    std::printf("marrowquill  %4d sessions  %7.1f KiB each  %.1f threads each\n", sessions, kib, threads);
    if (shell("command -v tmux").empty()) {
      std::printf("tmux         not installed\n");
      return 0;
    }
    const double tmux_kib = theirs(sessions, settle, cols, rows);
    std::printf("tmux %-6s  %4d windows   %7.1f KiB each\n", shell("tmux -V | cut -d' ' -f2 | tr -d '\\n'").c_str(),
                sessions, tmux_kib);
    if (tmux_kib > 0) std::printf("ratio        %.1fx\n", kib / tmux_kib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_sessions: %s\n", e.what());
    return 1;
  }
  return 0;
}
