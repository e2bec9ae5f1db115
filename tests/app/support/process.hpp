#pragma once
// Runs the built executable as a child process and collects what it printed.
#include <map>
#include <string>
#include <vector>

namespace mq::test {

struct Outcome {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// The executable under test, from MQ_BINARY_DIR.
std::string executable();

// Runs `program` with `args` and exactly the environment `env`; the child is
// killed after `timeout_ms` (the outcome's status is then -1). The default
// only catches a hang: an instrumented command that checks for leaks at its
// exit takes seconds on a loaded machine.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int timeout_ms = 30000);

}  // namespace mq::test
