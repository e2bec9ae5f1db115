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

}  // namespace mq::testing
