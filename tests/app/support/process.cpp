/*
 * Finds the built program and runs it as a child with its standard output and error captured
 * through two pipes. The parent forks, gives up its own write ends, polls both read ends until
 * each reaches its end or the deadline passes, then reaps the child. Reading both pipes in one
 * loop keeps a child from blocking on one full pipe while the parent waits on the other.
 */
#include "tests/app/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>

namespace mq::test {

std::string executable() {
  if (const char* dir = std::getenv("MQ_BINARY_DIR")) return std::string(dir) + "/app/marrowquill";
  // Run by hand or without the variable: the test sits in <build>/tests/app.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // A test at /b/tests/app/t gives /b/tests/app, /b/tests and then /b, so the result is
  // /b/app/marrowquill.
  return (self.parent_path().parent_path().parent_path() / "app" / "marrowquill").string();
}

Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int timeout_ms) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the pipe descriptors at execve. The copies made by dup2 do not inherit the
  // flag, so only descriptors 0, 1 and 2 carry over.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_text is complete, since growing it could move the strings
  // they point into.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, and the caller sees status 127.
    _exit(127);
  }
  // A read end reports end of file only when no write end is left open, the parent's own included.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // An interrupted poll goes round again with the remaining time worked out afresh, so the
    // deadline does not move.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe can stay in the array while the
        // other is still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!killed && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

}  // namespace mq::test
