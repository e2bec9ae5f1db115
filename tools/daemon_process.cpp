/*
 * Starts the relay and daemon executables as child processes and learns their state by polling
 * what they print. Child redirects the output to files and owns the process: its destructor kills
 * and reaps whatever has not been reaped yet. Relay and Daemon each build a command line, hand it
 * to a Child, then reread the files through eventually() until the expected text appears. The
 * Relay constructor returns only once the port is known, so its URL can be passed to a Daemon,
 * whereas a Daemon needs wait_ready() before its banner can be relied on.
 */
#include "tools/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace mq::viewer {

std::string read_whole_file(const std::filesystem::path& p) {
  // Through a stream, a failing read ends the text instead of throwing.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// wait can overrun by one sleep plus the time the condition takes.
bool eventually(const std::function<bool()>& done, Millis limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string built(const std::string& relative) {
  if (const char* dir = std::getenv("MQ_BINARY_DIR")) return std::string(dir) + "/" + relative;
  // Run by hand: the build tree is the nearest folder above this program
  // that holds the executable.
  auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The root has no relative path, which ends the climb; its parent is itself, so the loop would
  // otherwise never stop.
  for (auto d = dir; d.has_relative_path(); d = d.parent_path())
    if (std::filesystem::exists(d / "app" / "marrowquill")) return (d / relative).string();
  return (dir / relative).string();
}

// ------------------------------------------------------------------ Child

Child::Child(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file) {
  // Close-on-exec drops these descriptors in the new program, while the copies dup2 makes on 1 and
  // 2 stay open.
  int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("opening the output files of " + argv[0]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent; wait_exit() then reports 127.
    _exit(127);
  }
  ::close(out);
  ::close(err);
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Once the status is stored the process has been reaped and its number may belong to another, so
// nothing is sent.
void Child::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(Millis limit) {
  if (status_) return status_;
  eventually([&] {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }, limit);
  return status_;
}

// ------------------------------------------------------------------ Relay

Relay::Relay(const std::filesystem::path& dir, uint16_t port) : err_((dir / "relay.err").string()) {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{built("platform/p2p/marrowquill-relay"), "--listen", fmt::format("127.0.0.1:{}", port)},
      (dir / "relay.out").string(), err_);
  static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  // The match holds iterators into this string, so it must outlive the lambda and stay unchanged
  // until the port is read.
  std::string text;
  bool up = eventually([&] {
    text = log();
    return std::regex_search(text, m, listening) || !child_->running();
  });
  if (!up || m.empty()) throw std::runtime_error("the relay did not start: " + text);
  url_ = fmt::format("http://127.0.0.1:{}/", m[1].str());
}

// ----------------------------------------------------------------- Daemon

Daemon::Daemon(const std::filesystem::path& home, const std::string& relay_url, std::vector<std::string> args,
               std::vector<std::string> program)
    : home_(home) {
  // Several daemons may start on one home (the second is refused): each
  // keeps its own output.
  static std::atomic<int> started{0};
  int n = ++started;
  out_ = fmt::format("{}.{}.out", home.string(), n);
  err_ = fmt::format("{}.{}.err", home.string(), n);
  std::vector<std::string> argv = program.empty() ? std::vector<std::string>{built("app/marrowquill")} : program;
  for (std::string a : {"--home", home.c_str(), "start", "--relay-url", relay_url.c_str()}) argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv, out_, err_);
}

// Only lines ended by a newline count, so a half-written one is left out: "a\nb" gives just "a".
std::vector<std::string> Daemon::banner() const {
  std::vector<std::string> lines;
  std::string text = out();
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

bool Daemon::wait_ready() {
  bool ready = eventually([&] { return banner().size() >= 4 || !child_->running(); });
  // The wait also ends when the process exits, so the count is checked again.
  return ready && banner().size() >= 4;
}

std::string Daemon::ticket() const {
  auto lines = banner();
  if (lines.size() < 2) return "";
  // A link ("open: BASE#t=TICKET"), or the ticket alone.
  if (auto at = lines[1].find("#t="); at != std::string::npos) return lines[1].substr(at + 3);
  std::string_view alone = "ticket: ";
  return lines[1].starts_with(alone) ? lines[1].substr(alone.size()) : "";
}

bool Daemon::wait_log(std::string_view text, Millis limit) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

// Empty if the process outlasts the wait; the Child destructor then kills it.
std::optional<int> Daemon::stop() {
  child_->signal(SIGTERM);
  return child_->wait_exit();
}

}  // namespace mq::viewer
