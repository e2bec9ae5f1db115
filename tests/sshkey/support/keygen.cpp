/*
 * Runs outside programs for the key tests and builds ssh-keygen calls on top of that. The child's
 * standard output and standard error go into one pipe, which is read to its end before the child
 * is reaped, so a child with much output cannot block on a full pipe. A key request becomes an
 * argument list for the same runner, and a failure there is thrown with the output collected so
 * far.
 */
#include "tests/sshkey/support/keygen.hpp"

#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mq::sshkey::test {

Run run(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec drops both pipe ends in the new program; the copies dup2 makes on 1 and 2 do not
  // carry the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must give up its write end, or read would never report the end of the output.
  close(fds[1]);
  Run r;
  // Only a hang guard: key generation on a loaded machine can take many
  // times its usual second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline gives -1; one whose program could not be started gives 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void write_file(const std::string& path, const std::string& text, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  // The inner block has closed and flushed the stream by now. Setting the mode explicitly makes it
  // independent of the umask.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string& path) { return mq::testing::read_file(path); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string generate_key(const TempDir& dir, const std::string& name, const std::string& type, int bits,
                         const std::string& comment) {
  std::string path = dir.file(name);
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", comment, "-f", path};
  if (bits) {
    argv.push_back("-b");
    argv.push_back(std::to_string(bits));
  }
  Run r = run(argv);
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
  return path;
}

}  // namespace mq::sshkey::test
