#pragma once
// What an old daemon hands to its replacement across an upgrade's exec: the
// descriptors that stay open (pseudo-terminal masters, snapshot files, the
// control socket, local connections) and one message in a memory file that
// names them and carries the rest. Also the exec itself, on the launcher
// thread, and the way back to the previous executable when a new one cannot
// continue.
//
// Every descriptor a state holds is owned by it: dropping a state that will
// not be used closes them all, while the old process's sessions keep their
// own.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/session/frozen.hpp"
#include "proto/frame.hpp"
#include "proto/handoff.capnp.h"
#include "proto/replay.hpp"

namespace mq::daemon {

inline constexpr uint32_t kHandoffVersion = 2;
inline constexpr const char* kHandoffFdEnv = "MARROWQUILL_HANDOFF_FD";
inline constexpr const char* kHandoffFallbackEnv = "MARROWQUILL_HANDOFF_FALLBACK";
inline constexpr const char* kHandoffFileName = "marrowquill-handoff";

// What a control-mode client takes across an upgrade.
struct CarriedClientState {
  struct Window {
    uint64_t id = 0;
    bool paused = false;
    bool operator==(const Window&) const = default;
  };
  struct PaneOption {
    uint64_t pane_id = 0;
    std::string name;
    std::string value;
    bool operator==(const PaneOption&) const = default;
  };
  struct Size {
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool operator==(const Size&) const = default;
  };
  std::optional<uint64_t> current_window;
  std::vector<Window> windows;
  std::vector<std::pair<std::string, std::string>> user_options;
  std::vector<PaneOption> pane_options;
  std::string session_name;
  std::optional<uint32_t> pause_after;
  uint64_t command_counter = 0;
  std::optional<Size> client_size;
  // What the client had not read yet, written before anything else.
  Bytes pending_output;
  bool operator==(const CarriedClientState&) const = default;
};

namespace carried {
// Serving the request loop on its control stream.
struct RequestLoop {
  bool operator==(const RequestLoop&) const = default;
};
// An inline session stream: the session shown and the attach's tag.
struct SessionStream {
  uint64_t session = 0;
  uint32_t stream_tag = 0;
  bool operator==(const SessionStream&) const = default;
};
// A control-mode client.
struct ControlMode {
  CarriedClientState state;
  bool operator==(const ControlMode&) const = default;
};
}  // namespace carried
using CarriedKind = std::variant<carried::RequestLoop, carried::SessionStream, carried::ControlMode>;
// "control", "attach" or "control mode".
std::string_view carried_kind_name(const CarriedKind& kind);

// One local connection carried over an upgrade; owns its socket copy.
struct CarriedViewer {
  Fd fd;
  AccessMode access = AccessMode::ReadWrite;
  CarriedKind kind;
  uint64_t viewer_id = 0;
  std::optional<uint64_t> inside_session;
  Bytes pending_input;
  std::string label;
};

// A record that only arrives from elsewhere; kept and not used.
struct DaemonExtra {
  Fd fd;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
};

struct HandoffState {
  uint32_t version = kHandoffVersion;
  // Bytes of a path, as the system reported the running executable.
  std::string previous_executable;
  std::string previous_version;
  std::vector<std::string> args;
  uint64_t next_session_id = 1;
  uint64_t next_viewer_id = 1;
  std::vector<FrozenSession> sessions;
  std::vector<std::pair<uint64_t, SessionExtra>> session_extras;
  std::vector<CarriedSocket> session_sockets;
  Fd control_fd;
  std::optional<DaemonExtra> daemon_extra;
  std::set<std::pair<uint64_t, uint64_t>> join_grants;
  std::vector<CarriedViewer> viewers;
  // The user options ("@name") control-mode clients set, by name.
  std::vector<std::pair<std::string, std::string>> control_mode_options;
  // The single-use tickets already used and still valid.
  std::vector<UsedOnce::Recorded> used_tickets;
  // Reading side only: the inherited descriptor the state came from.
  Fd state_fd;
};

// Moves a freeze's four parts into a hand-over state.
HandoffState handoff_state(FrozenState frozen);
// Gives up a state that will not be used, closing what it carries.
void release_handoff_state(HandoffState state);
// Lets go of every descriptor the state names (not `state_fd`) without
// closing any: for a state whose descriptors someone else owns.
void forget_descriptors(HandoffState& state);
// Every descriptor the state names (not `state_fd`), in no set order.
std::vector<int> handoff_descriptors(const HandoffState& state);

// ---- encoding ----

// The state as one message in the stream framing.
Result<Bytes> encode_handoff_state(const HandoffState& state);
// A new memory file "marrowquill-handoff" holding the state, positioned at
// its end and inheritable, ready to be named in MARROWQUILL_HANDOFF_FD.
Result<Fd> write_handoff_state(const HandoffState& state);
// The in-memory state of a message's root. Descriptors it names are taken
// over, except that of a viewer entry of unknown kind, which is closed.
Result<HandoffState> decode_handoff_state(const wire::HandoffState::Reader& root);
// Reads and decodes one message from `fd` (from offset 0) and checks its
// version; `fd` itself is left open. Errors: "parsing the handoff state",
// "handoff state format {} (this executable reads {})".
Result<HandoffState> read_handoff_state_from(int fd);
// At process start: the state MARROWQUILL_HANDOFF_FD names, if any. Removes
// the variable from the environment first.
Result<std::optional<HandoffState>> read_handoff_state();

// ---- the exec ----

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// The environment a new program gets before the overrides: this process's,
// without the overridden names and without MARROWQUILL_HANDOFF_FALLBACK.
std::vector<std::string> build_child_env(const EnvOverrides& overrides);
// Replaces the process image by `path` with `args` after the program name
// and the environment plus `overrides`. Only `inherit` (and the standard
// streams) stay open across the exec: every other descriptor is marked
// close-on-exec first. The signal mask and ignored signals are reset for
// the new program, and put back when the exec fails. Returns only on
// failure, with the system's error.
// With `program_fd`, that open file is run (argv[0] is still `path`).
// `last_step` runs just before the exec, once the descriptors and signals
// are as the new program gets them.
Error exec_with_env(const std::string& path, const std::vector<std::string>& args, const EnvOverrides& overrides,
                    const std::vector<int>& inherit, int program_fd = -1,
                    const std::function<void()>& last_step = {});

// Runs the upgrade's exec job on the launcher thread from asynchronous code.
// The wait for the launcher happens on a thread of `blocking_pool`, never on
// a runtime worker. Completes with the job's error; a successful exec never
// completes, the process image being replaced.
boost::asio::awaitable<Error> exec_on_launcher_task(boost::asio::any_io_executor blocking_pool,
                                                    std::function<Error()> exec_job);

// The restore of `state` failed with `why`: executes the previous executable
// with the same state, once. Always an error: on success it never returns.
Error fall_back_to_previous(HandoffState state, const Error& why);

// Opens the running executable once, at start-up, so that it can still be
// run after a package manager has replaced or deleted its file. Close-on-
// exec; later calls change nothing.
void keep_own_executable();
// That descriptor, -1 when it could not be opened.
int own_executable();

// The running executable's path as the system reports it, without the
// " (deleted)" mark of a file replaced or deleted since it started: the
// descriptor of `keep_own_executable` still runs it.
Result<std::string> running_executable_path();

// The hand-over state's record of the way back: an inheritable copy of the
// running executable's descriptor, which the fall-back runs rather than a
// path that may name another file by then.
Result<DaemonExtra> previous_executable_record(const std::string& path);
// The descriptor such a record names, -1 when the state has none.
int previous_executable_fd(const HandoffState& state);

}  // namespace mq::daemon
