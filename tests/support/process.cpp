/*
 * Helpers for tests that start and watch other processes. Some read /proc or a file once; the
 * others own a resource, a temporary directory or a child with two pipes, and give it up in their
 * destructor. For a child, `pid_` and `stdin_` become -1 once reaped or closed, and the later
 * steps rely on that to do nothing twice.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mq::testing {

namespace {

std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

std::size_t descriptor_count(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/fd"); }

std::size_t thread_count(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/task"); }

uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // stoull skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

std::string read_file(const std::filesystem::path& p) {
  // Copying the buffer through a stream turns a failing read into a failed
  // stream; an istreambuf_iterator would let it throw out of the test (as a
  // /proc file of a process that ends while it is read does).
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

std::string shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PipedChild::PipedChild(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the started program; if it held a copy of in[1],
  // close_stdin would never end its input.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe2");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

PipedChild::~PipedChild() {
  close_stdin();
  ::close(stdout_);
  // wait_exit sets `pid_` to -1 after reaping, so a number the system may have given to another
  // process is not signalled.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PipedChild::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // Marks the descriptor as closed, so the destructor does not close a number that has since been
  // reused.
  stdin_ = -1;
}

// Polls every 20 ms without blocking. A child ended by SIGTERM gives 128 + 15 = 143, and a limit
// of zero returns -1 without looking.
int PipedChild::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::usleep(20000);
  }
  return -1;
}

}  // namespace mq::testing
