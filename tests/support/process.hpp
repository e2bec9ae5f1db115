#pragma once
// Small helpers shared by the suites that drive outside programs (tmux,
// OpenSSH, the built tools).
#include <filesystem>
#include <string>

namespace mq::testing {

// The whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
// Runs a shell command and returns its standard output ("" on failure);
// `status` gets its exit status, -1 when it did not exit normally.
std::string shell(const std::string& cmd, int* status = nullptr);
// `s` as one single-quoted shell word.
std::string quote(const std::string& s);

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

}  // namespace mq::testing
