#pragma once
// Running a session's program on a fresh pseudo-terminal, and the two plain
// threads beside each session: the reader, which copies the child's output
// from the master into the session's messages, and the waiter, which reports
// how the child ended. Every child is forked on the launcher thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/core/fdutil.hpp"
#include "daemon/session/launcher.hpp"
#include "platform/base/error.hpp"

namespace mq::daemon {

// ---- messages of the reader and waiter ----

struct PtyData {
  std::vector<uint8_t> bytes;  // what one or more reads in a row gave, 1 to 32768 bytes
  // Counts the bytes against the reader's limit until the message is
  // destroyed, that is until the session has fed and fanned them out.
  std::shared_ptr<void> hold;
};
struct PtyEof {};
struct ReaderStopped {};
// The master takes bytes again: sent once for each time the session asked
// for it through the reader's `want_write` flag.
struct PtyWritable {};
struct ChildExited {
  std::optional<int32_t> status;  // exit code, 128+signal, or absent when unknown
};
using PtyMessage = std::variant<PtyData, PtyEof, ReaderStopped, PtyWritable, ChildExited>;

// Where the reader and the waiter deliver. Gives false when the session's
// receiving end is gone.
using PtySink = std::function<bool(PtyMessage)>;

inline constexpr std::size_t kPtyReadBuffer = 32768;
// The output a reader has handed over and the session has not yet finished
// with: at this many bytes the reader stops reading, so that a program that
// writes faster than its terminal can take it waits on its terminal (as on
// any other) instead of piling up the daemon's memory and queueing input
// behind that pile. Reading resumes once half of it is done with.
inline constexpr std::size_t kPtyQueuedMax = 2097152;

// Starts "pty-read-{id}" on `master` (owned). Returns the wake pipe's write
// end: setting `stop` and then writing a byte there makes the reader answer
// `ReaderStopped`, also while it waits for the session to catch up. A
// hang-up on the wake pipe (the write end closed) also ends the reader, with
// `PtyEof`. Setting `want_write` and then writing a byte there makes the
// reader wait for the master to take bytes as well and answer `PtyWritable`,
// clearing the flag: the session writes its program's input without ever
// blocking on a program that does not read it.
Result<Fd> start_pty_reader(uint64_t id, Fd master, PtySink sink, std::shared_ptr<std::atomic<bool>> stop,
                            std::shared_ptr<std::atomic<bool>> want_write = nullptr);
// How long a child that was asked to end may take over its hang-up before
// its process group gets SIGKILL.
inline constexpr std::chrono::milliseconds kHangupGrace{5000};

// What a session keeps of its child's waiter: the way to end the child.
class ChildEnd {
 public:
  ChildEnd() = default;
  // A request not yet served: made before the waiter, so that whoever kills
  // the session can end its program whatever the session's thread is doing.
  static Result<ChildEnd> create();
  bool valid() const { return request_ != nullptr; }
  // Asks the waiter to hang up on the child and, when the child is still
  // there kHangupGrace later or has ended by then, to SIGKILL its process
  // group. The waiter does the signalling because only it knows whether the
  // pid is still the child's. Nothing once the child has been reaped.
  void end() const;
  // The descriptor the waiter watches for the request.
  int request_fd() const;
  // Closes the request once the waiter is done: a session kept long after
  // its program ended holds no descriptor for it.
  void retire() const;

 private:
  struct Request {
    std::mutex mu;
    Fd fd;
  };
  explicit ChildEnd(std::shared_ptr<Request> request) : request_(std::move(request)) {}
  std::shared_ptr<Request> request_;
};

// Starts "pty-wait-{id}", which reaps `pid` and sends one `ChildExited`.
// The waiter also ends the child when asked through the returned handle
// (`end`, when valid, else a new one); dropping the handle unasked leaves
// the child alone.
Result<ChildEnd> start_pty_waiter(uint64_t id, pid_t pid, PtySink sink, ChildEnd end = {});
// Ends and reaps a child that has no waiter, at once: SIGKILL to its process
// group. For a child spawned moments ago whose session could not be built.
void end_child_now(pid_t pid);
// Whether `pid` is a child of this process that can be waited for. The
// children of a daemon that went back after a failed upgrade are not: the
// process that started them is gone.
bool is_own_child(pid_t pid);
// For such a program: starts "pty-wait-{id}", which sends one `ChildExited`
// without a status once `pid` has ended, and ends it as the waiter does when
// asked through `end`.
Status start_adopted_child_watcher(uint64_t id, pid_t pid, PtySink sink, ChildEnd end = {});
// The exit status form of a wait status: the exit code, or 128 + signal.
std::optional<int32_t> exit_status_of(int wait_status);

// ---- launcher ----

// Makes sure the process has a launcher: when the slot is empty, starts the
// detached "session-launcher" thread and fills the slot with its queue.
void start_launcher();

// Runs `f` on the launcher thread and returns its answer, blocking the caller.
// A launcher that is gone, or drops the job unrun, is an internal fault and
// throws.
template <typename F>
auto run_on_launcher(F f) -> decltype(f()) {
  using R = decltype(f());
  std::promise<R> reply;
  auto answer = reply.get_future();
  launcher::Job job([f = std::move(f), reply = std::move(reply)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      reply.set_value();
    } else {
      reply.set_value(f());
    }
  });
  start_launcher();
  auto sender = launcher::slot();
  if (!sender || !sender->send(std::move(job)).ok()) throw std::runtime_error("the launcher thread is alive");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    throw std::runtime_error("the launcher thread answers");
  }
}

// ---- spawning ----

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What the registry asks for when it creates a session.
struct SpawnRequest {
  std::optional<uint64_t> sandbox;
  std::vector<std::string> argv;  // empty: the user's shell
  EnvList env;                    // applied in order, the last pair for a key wins
  std::optional<std::string> cwd;
  std::optional<std::string> display_command;
  std::optional<std::string> profile;
  uint64_t id = 0;
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool clear_env = false;
};

// A fully prepared command for the pseudo-terminal facility.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // after the program
  EnvList env;                    // exactly the child's environment
  std::optional<std::string> cwd;
};

// The command and the texts a session shows for it.
struct PreparedSpawn {
  PtyCommand command;
  std::string command_text;
  std::string title;
};

// The daemon's own environment, in order.
EnvList current_environment();
// Builds the command of `req` over the daemon's environment `daemon_env`:
// program choice, the environment rules (TERM, COLORTERM, the session id),
// the command text and the title.
PreparedSpawn prepare_spawn(const SpawnRequest& req, const EnvList& daemon_env);
// Whether a terminfo entry "xterm-ghostty" is found from `env`'s search path.
bool ghostty_terminfo_present(const EnvList& env);

// A pseudo-terminal pair of the given size; both ends close-on-exec, the
// master non-blocking: a session never waits on its program.
struct PtyPair {
  Fd master;
  Fd slave;
};
Result<PtyPair> open_pty(uint16_t cols, uint16_t rows);

// Forks and execs `cmd` on `slave` so that the child leads a new session with
// the slave as its controlling terminal and standard streams, with no other
// descriptor of ours open and default signal handling. Must run on the
// launcher thread. Gives the child's pid; an exec that fails is reported
// with the reason.
Result<pid_t> spawn_on_slave(const PtyCommand& cmd, int slave);

// The child's pid and a close-on-exec master of a freshly spawned program.
struct SpawnedChild {
  pid_t pid = -1;
  Fd master;
};
// Opens a pair of `cols` x `rows`, spawns `cmd` on it through the launcher
// and closes the slave. Errors: "openpty", "spawning {program}".
Result<SpawnedChild> spawn_child(const PtyCommand& cmd, uint16_t cols, uint16_t rows);

// Names the calling thread (the kernel keeps the first 15 bytes).
void name_thread(const std::string& name);

}  // namespace mq::daemon
