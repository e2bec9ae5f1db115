#pragma once
// Small helpers shared by the suites that drive outside programs (tmux,
// OpenSSH, the built tools).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mq::testing {

// The whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
// Runs a shell command and returns its standard output ("" on failure);
// `status` gets its exit status, -1 when it did not exit normally.
std::string shell(const std::string& cmd, int* status = nullptr);
// `s` as one single-quoted shell word.
std::string quote(const std::string& s);

// What a running process holds, from /proc: its open descriptors, its
// threads and its resident memory in KiB. Throw when the process is gone.
std::size_t descriptor_count(pid_t pid);
std::size_t thread_count(pid_t pid);
uint64_t resident_kib(pid_t pid);

// A fresh directory under the system's temporary folder, removed with
// everything in it when dropped. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mq-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A child process with its standard input and output on pipes (`argv[0]`
// is looked up in PATH); sent SIGTERM and reaped when dropped, unless it was
// already reaped by `wait_exit`.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> argv);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  // Ends the child's input.
  void close_stdin();
  // The exit status (128 + the signal for a killed child) once it ended
  // within `limit`; -1 while it still runs.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

}  // namespace mq::testing
