#pragma once
// A terminal session as an actor: one thread, "session-{id}", owns the
// session's terminal, its viewers and its controller, and serves one message
// channel fed by the pty reader and waiter and by the rest of the daemon.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/core/fdutil.hpp"
#include "daemon/session/pty.hpp"
#include "daemon/session/snapshot_image.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/watch.hpp"
#include "platform/base/error.hpp"
#include "proto/records.hpp"

namespace mq::daemon {

// The bytes queued to one viewer and not yet written to it. A viewer that
// falls this far behind is dropped ("viewer N lagging, dropped for
// resync") rather than let the session hold its backlog without end: it
// starts again from the current screen. 4 MiB is four whole
// frames, so a burst of output to a viewer that keeps up stays under it.
inline constexpr uint64_t kLagLimit = 4'194'304;
// What a queued frame (an event, the hello) counts toward kLagLimit: a
// small fixed weight, not its size, so that the limit measures the
// program's output a viewer has not taken, which is charged by the byte.
inline constexpr uint64_t kFrameWeight = 64;
// The session events (created, renamed, ended, ...) the registry's
// broadcast keeps for a subscriber that has not read them; one that falls
// further behind is told how many it missed and goes on from the oldest
// still kept.
inline constexpr std::size_t kEventCapacity = 1024;
// The texts of a session's record are cut (at a character boundary) to these
// many bytes, so that a hello frame, whatever else the record holds, stays far
// inside the frame limit and a session can always be attached. Programs set
// the title and the directory, viewers the title and their label.
inline constexpr std::size_t kTitleMaxBytes = 4096;
inline constexpr std::size_t kCwdMaxBytes = 4096;
inline constexpr std::size_t kLabelMaxBytes = 4096;
inline constexpr std::size_t kCommandMaxBytes = 65536;
// A list of sessions (a hello's answer, `ls`) or of pending approvals
// carries each record's texts cut to this many bytes: the whole list must
// fit one frame, whatever the programs print. A session's own record (its
// stream's hello, its creation) carries them whole.
inline constexpr std::size_t kListTextMaxBytes = 256;
// The largest terminal a session gets. Its screens cost memory by the cell
// whatever they show, so a viewer that asks for more gets this much, and
// the program's pty, the emulator and the record all say so.
inline constexpr uint16_t kMaxTerminalCols = 2000;
inline constexpr uint16_t kMaxTerminalRows = 1000;

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Input a session's program has been given and has not read yet: viewers'
// keys, control mode's send-keys and the terminal's answers to the
// program's queries wait here while the terminal takes no more. A paste of
// a large file into a program that reads it more slowly than it arrives
// fits; beyond it the program has plainly stopped reading, and more input
// is refused to its sender rather than kept without end.
inline constexpr uint64_t kInputQueueMax = 1'048'576;

// The bytes queued for a session's program, shared by its senders (who
// reserve before they send) and its actor (which gives back what the
// program took).
struct InputBudget {
  std::atomic<uint64_t> queued{0};
  // Set by the first refusal after the program last read, so that one
  // stall is one log line.
  std::atomic<bool> refusing{false};
};

using EventItem = std::pair<uint64_t, SessionEvent>;
using EventSender = async::BroadcastSender<EventItem>;

// The snapshot codec the sessions use: encode through a writer into pieces;
// decode bytes into a new terminal. `image`, when set, encodes for a viewer:
// an image it reads in pieces, the screens first (else the bytes `encode`
// writes are its one piece).
//
// `decode_split`, when set, decodes a carried snapshot in two steps: the
// screens at once, after the whole snapshot has been checked, and the
// history later, so that a restored session need not wait for the others'
// histories (else `decode` reads it whole).
struct SplitTerminal {
  std::unique_ptr<vt::Terminal> screens;
  // Adds the history to `screens`, which nothing else may use meanwhile.
  std::function<Status(vt::Terminal&)> history;
};
// Bytes and whatever keeps them in memory (a buffer, a mapping).
struct HeldBytes {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> owner;
};
struct SnapshotCodec {
  std::function<Status(const vt::Terminal&, const std::function<bool(std::span<const uint8_t>)>&)> encode;
  std::function<Result<std::unique_ptr<vt::Terminal>>(std::span<const uint8_t>)> decode;
  std::function<Result<SharedImage>(const vt::Terminal&)> image;
  std::function<Result<SplitTerminal>(HeldBytes)> decode_split;
};

// What every session of a registry starts with. Tests shorten the freeze's
// wait and look at what the reader sends.
struct SessionSetup {
  SessionSetup() = default;
  SessionSetup(SnapshotCodec c) : codec(std::move(c)) {}  // NOLINT: implicit on purpose
  SnapshotCodec codec;
  // How long a freeze waits for the reader to stop.
  std::chrono::milliseconds freeze_reader_wait{10'000};
  // When set, wraps the sink of every reader the session starts.
  std::function<PtySink(PtySink)> wrap_reader_sink;
};

// ---- viewers ----

namespace item {
struct Output {
  uint64_t offset = 0;
  SharedBytes bytes;
};
struct FrameBytes {
  SharedBytes bytes;
};
struct InitialSnapshot {
  uint64_t offset = 0;
  SharedImage snapshot;
  std::string pending;
};
}  // namespace item
using ViewerItem = std::variant<item::Output, item::FrameBytes, item::InitialSnapshot>;

struct RequestedSize {
  uint16_t cols = 0, rows = 0, pixel_width = 0, pixel_height = 0;
};

struct ViewerEntry {
  std::string label;
  std::optional<async::UnboundedSender<ViewerItem>> queue;
  std::shared_ptr<std::atomic<uint64_t>> queued_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  uint64_t viewer_id = 0;
  uint32_t attach_tag = 0;
  bool may_write = false;
  std::optional<RequestedSize> requested_size;
};

// Adds `weight` to the entry's count and queues `item` unless that passes
// the lag limit or the queue is closed. False when the item was not queued.
bool queue_to_viewer(ViewerEntry& entry, ViewerItem item, uint64_t weight);

// ---- hand-over ----

struct PendingExit {
  std::optional<int32_t> status;
};

// One session carried over an upgrade; owns its two descriptors.
struct FrozenSession {
  SessionInfo info;
  uint64_t id = 0;
  uint32_t pid = 0;
  Fd master_fd;
  Fd snapshot_fd;
  uint64_t output_offset = 0;
  std::optional<PendingExit> pending_exit;
  bool exit_recorded = false;
  bool pty_eof_seen = false;
  // The title was given by a rename, so the program's titles leave it be.
  bool renamed = false;
};

// ---- commands and messages ----

namespace cmd {
struct AttachViewer {
  ViewerEntry entry;
};
struct Detach {
  uint64_t viewer = 0;
};
struct Input {
  SharedBytes bytes;
  uint64_t viewer = 0;
  // The bytes `send_input` counted against the session's input budget.
  uint64_t reserved = 0;
};
struct Resize {
  uint64_t viewer = 0;
  uint16_t cols = 0, rows = 0, pixel_width = 0, pixel_height = 0;
};
struct TakeControl {
  uint64_t viewer = 0;
};
struct SetTitle {
  std::string title;
};
struct CaptureText {
  uint64_t extra_lines = 0;
  std::shared_ptr<async::OneshotSender<std::string>> reply;
  bool alternate = false;
  // When given, the lines capture-pane asks for instead.
  std::optional<CaptureRange> range;
};
struct PaneState {
  std::shared_ptr<async::OneshotSender<daemon::PaneState>> reply;
};
struct TakeSnapshot {
  std::shared_ptr<async::OneshotSender<Result<std::vector<uint8_t>>>> reply;
};
struct Freeze {
  std::shared_ptr<async::OneshotSender<Result<FrozenSession>>> reply;
};
struct ResumeReading {};
struct KillChild {};
}  // namespace cmd

using SessionCommand = std::variant<cmd::AttachViewer, cmd::Detach, cmd::Input, cmd::Resize, cmd::TakeControl,
                                    cmd::SetTitle, cmd::CaptureText, cmd::PaneState, cmd::TakeSnapshot,
                                    cmd::Freeze, cmd::ResumeReading, cmd::KillChild>;
using SessionMessage = std::variant<SessionCommand, PtyData, PtyEof, ReaderStopped, PtyWritable, ChildExited>;
using MessageSender = async::UnboundedSender<SessionMessage>;

// What everyone but the actor holds of a session.
struct SessionHandle {
  SessionHandle(MessageSender sender, async::WatchReceiver<SessionInfo> shared, uint64_t id,
                std::shared_ptr<InputBudget> input = std::make_shared<InputBudget>(), ChildEnd program_end = {})
      : sender(std::move(sender)),
        shared(std::move(shared)),
        id(id),
        input(std::move(input)),
        program_end(std::move(program_end)) {}
  MessageSender sender;
  async::WatchReceiver<SessionInfo> shared;
  uint64_t id = 0;
  std::shared_ptr<InputBudget> input;
  // Ends the program without the session's thread: a kill must not depend
  // on what that thread is doing.
  ChildEnd program_end;
};

// A copy of the session's current record; also after its actor has ended.
SessionInfo session_info(const SessionHandle& handle);
// False when the actor has ended (the command is dropped).
bool send_command(const SessionHandle& handle, SessionCommand command);
// Input from `viewer` for the session's program, refused with an error for
// its sender when the program has not read kInputQueueMax bytes it was
// given (the first refusal of a stall is logged; ErrorKind::Refused), or
// when the session has ended (ErrorKind::Stopped).
Status send_input(const SessionHandle& handle, SharedBytes bytes, uint64_t viewer);
// Whether the session's thread is gone: its record no longer changes.
inline bool session_ended(const SessionHandle& handle) { return handle.shared.is_closed(); }

// Starts a new session for `req`: the child on a fresh pseudo-terminal, its
// reader and waiter, and its session thread; sends `Created` on `events`.
// `before_created`, when given, gets the handle just before that, so that a
// listener that looks the new session up finds it.
Result<SessionHandle> spawn_session(SpawnRequest req, EventSender events, SessionSetup setup,
                                    const std::function<void(const SessionHandle&)>& before_created = {});
// Continues a frozen session in this process around its carried descriptors,
// with the terminal decoded from its snapshot, in two steps: `prepare` makes
// its handle, which takes commands at once, and `start` its thread, which
// starts the reader and the waiter, takes the terminal when it is ready and
// serves the commands from then on. Dropped unstarted, it closes what it
// carried.
using TerminalToCome = std::future<std::unique_ptr<vt::Terminal>>;
class RestoredSession {
 public:
  static Result<RestoredSession> prepare(FrozenSession frozen, TerminalToCome terminal, EventSender events,
                                         SessionSetup setup);
  RestoredSession(RestoredSession&&) noexcept;
  RestoredSession& operator=(RestoredSession&&) noexcept;
  ~RestoredSession();
  const SessionHandle& handle() const { return handle_; }
  // The child's pid, and whether it was already reaped before the upgrade.
  pid_t pid() const { return pid_; }
  bool child_reaped() const { return child_reaped_; }
  Status start();

  struct Pending;

 private:
  RestoredSession(SessionHandle handle, std::unique_ptr<Pending> pending, pid_t pid, bool reaped);
  SessionHandle handle_;
  std::unique_ptr<Pending> pending_;
  pid_t pid_ = -1;
  bool child_reaped_ = false;
};

// `text` cut to at most `max` bytes at a UTF-8 character boundary.
std::string cap_text(std::string text, std::size_t max);
inline std::string cap_title(std::string title) { return cap_text(std::move(title), kTitleMaxBytes); }

// Logs that a list reply holds `kept` of `all` records ("a {list} holds
// {kept} of {all} {records}: no more fit one frame").
void log_shortened_list(std::string_view list, std::size_t kept, std::size_t all, std::string_view records);

// Queues a reply listing `items` with `queue`: `cut(item, max)` cuts each
// record's texts to kListTextMaxBytes and, while `queue` answers that the
// reply passes the frame limit (TooLarge), shorter, down to nothing, then the
// list is shortened, so that a list always goes out. Any other failure is
// returned as it came, after one try. `list` and `records` name them in the
// log.
template <class T, class Cut>
Status queue_list_in_one_frame(std::vector<T> items, const Cut& cut,
                               const std::function<Status(std::vector<T>)>& queue, std::string_view list,
                               std::string_view records) {
  auto cut_all = [&](std::size_t max) {
    for (auto& item : items) cut(item, max);
  };
  const std::size_t all = items.size();
  std::size_t max = kListTextMaxBytes;
  cut_all(max);
  for (;;) {
    Status queued = queue(items);
    if (queued || items.empty() || !queued.error().is(ErrorKind::TooLarge)) {
      if (items.size() < all) log_shortened_list(list, items.size(), all, records);
      return queued;
    }
    if (max > 0) {
      max /= 2;
      cut_all(max);
    } else {
      items.resize(items.size() - std::max<std::size_t>(1, items.size() / 16));
    }
  }
}

// queue_list_in_one_frame for a list of sessions.
Status queue_session_list(std::vector<SessionInfo> sessions,
                          const std::function<Status(std::vector<SessionInfo>)>& queue);

}  // namespace mq::daemon
