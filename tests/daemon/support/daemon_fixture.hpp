#pragma once
// A real relay and a real daemon as child processes on loopback, for the
// end-to-end suites, and the viewers that talk to them. Everything started
// here is killed when its owner goes away, also when a test fails half-way.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"
#include "tools/viewer_client.hpp"

namespace mq::testing {

using namespace std::chrono_literals;

using viewer::Child;
using viewer::Daemon;
using viewer::Relay;
using viewer::built;
using viewer::eventually;
using viewer::kGuard;

// One relay and one ready daemon in a fresh home, and viewers of it.
class DaemonEnv {
 public:
  // `args` and `program` as for Daemon.
  explicit DaemonEnv(std::vector<std::string> args = {}, std::vector<std::string> program = {});
  ~DaemonEnv();

  Daemon& daemon() { return *daemon_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  Relay& relay() { return *relay_; }

  // A control-socket viewer that has said hello (fails the test otherwise).
  std::unique_ptr<viewer::Connection> local(const std::string& label = "");
  // An endpoint viewer of `ticket` (the banner's when empty), not yet
  // greeted.
  std::unique_ptr<viewer::Connection> dial(const std::string& ticket = "");
  // A fresh ticket from the control socket.
  std::string mint_ticket(AccessMode mode = AccessMode::ReadWrite, uint64_t ttl_secs = 600);
  // An endpoint viewer let in by a fresh ticket of `mode` (ticketExchange).
  std::unique_ptr<viewer::Connection> remote(AccessMode mode = AccessMode::ReadWrite);

 private:
  TempDir dir_{"mq-daemon"};
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<viewer::Connection> minter_;
};

// The replies a request brings, session events left out (they come
// whenever a session changes).
std::vector<Reply> answers(viewer::Connection& c, const Request& request);
// The one reply a request must bring, described ("(none)" when there is
// none, every reply joined with " | " when several).
std::string answer(viewer::Connection& c, const Request& request);

// A loopback TCP port that nothing listens on (for a while).
uint16_t free_port();

// The live daemons of `home` by their command line, zombies left out.
std::vector<pid_t> daemons_of(const std::filesystem::path& home);

// Ends the daemons of a home that are nobody's child here (one that went
// back after a failed upgrade, one a script started), when the test ends.
struct StopDaemons {
  std::filesystem::path home;
  ~StopDaemons();
};

}  // namespace mq::testing
