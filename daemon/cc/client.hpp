#pragma once
// One tmux control-mode client's state inside the daemon and what acts on
// it: its windows, their pane pumps, the approval prompt over a pane, the
// start block and what it carries across an upgrade. The client loop
// (mod.hpp) and the commands (commands.hpp) both work on it.
//
// Every session is one window holding one pane; window, pane and session
// numbers are all the session id. The client loop owns `CcClient`; the line
// reader, the line writer and one pump per window are tasks of their own on
// the loop's executor and meet the loop only through the client event
// channel and the output line queue.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/cc/output.hpp"
#include "daemon/cc/parse.hpp"
#include "daemon/cc/prompt.hpp"
#include "daemon/state/state.hpp"
#include "daemon/session/overlay.hpp"
#include "daemon/core/stream_halves.hpp"
#include "platform/async/watch.hpp"
#include "platform/base/log.hpp"

namespace mq::daemon {

// Identifies a control-socket connection to the upgrade machinery; absent
// (null) for SSH clients.
struct CarryHandle;
// What a control-mode client takes across an upgrade; null for a fresh one.
struct CarriedClientState;

}  // namespace mq::daemon

namespace mq::daemon::cc {

// How long the client waits, once it is leaving, for a last message before
// it writes the string terminator, and for its writer to drain.
inline constexpr std::chrono::milliseconds kExitGrace{300};
inline constexpr std::chrono::seconds kWriterDrainLimit{2};
inline constexpr std::size_t kReadBufferBytes = 8192;
// The reason "%exit" gives when the daemon stops.
inline constexpr const char* kServerExited = "server exited";
// The writer joins queued lines into one write up to about this many bytes.
inline constexpr std::size_t kWriteBatchBytes = 65'536;

// ---- the client event channel ----

// One input line, without its line end.
struct Line {
  std::string text;
};
// The input stream ended or failed; sent once.
struct InputClosed {};
// The session of this pane dropped the pane's pump because it fell behind.
struct PaneLagging {
  uint64_t pane = 0;
};
// The writer has caught up after pane output was dropped for a client that
// had stopped reading: the panes owed a repaint get it now.
struct OutputDrained {};
// An input line grew past `kInputLineLimit`; its bytes are dropped up to its
// end and the client is answered with an error block.
struct LineTooLong {};
// News from the other clients of the daemon (daemon/state/group.hpp).
using ClientEvent = std::variant<Line, InputClosed, PaneLagging, OutputDrained, LineTooLong, GroupNews>;
using ClientEventSender = async::UnboundedSender<ClientEvent>;

// ---- the approval prompt ----

// The queue and text live in daemon/cc/prompt.hpp, shared with `attach`.

// ---- client state ----

// Ends a pump when fired or dropped.
using StopSender = async::UnboundedSender<std::monostate>;

struct WindowEntry {
  SessionInfo info;
  std::optional<StopSender> stop;
  SessionHandle handle;
  // Present while the approval prompt is drawn over this pane.
  std::optional<OverlayHandle> overlay;
  std::string overlay_title;
  std::optional<RenderedPrompt> prompt;
  bool paused = false;
};

struct CcClient {
  CcClient(std::string label, SharedState daemon, OutputQueue output, ClientEventSender events, uint64_t viewer_id,
           AccessMode access, boost::asio::any_io_executor executor);

  std::optional<uint64_t> current_window;
  std::optional<uint64_t> prompt_window;
  std::string label;
  std::string session_name;
  PromptQueue prompt_queue;
  std::optional<std::string> exit_reason;
  // Flow control is on exactly while this is present.
  std::optional<uint32_t> pause_after;
  SharedState daemon;
  std::shared_ptr<Registry> registry;
  OutputQueue output;
  ClientEventSender events;
  std::map<std::pair<uint64_t, std::string>, std::string> pane_options;
  // A read-only client's user options: it may not change what the other
  // clients see, so what it sets is its own and ends with it.
  std::map<std::string, std::string> own_options;
  uint64_t viewer_id = 0;
  std::map<uint64_t, WindowEntry> windows;
  uint64_t command_counter = 1;
  AccessMode access = AccessMode::ReadWrite;
  std::optional<std::pair<uint16_t, uint16_t>> client_size;
  // Set by the client flag wait-exit: after "%exit" the client waits for an
  // empty line before its stream ends.
  bool wait_exit = false;
  bool exiting = false;
  // Its place among the daemon's control-mode clients, until it leaves.
  std::unique_ptr<ControlGroup::Member> member;
  // Where the pumps run: the loop's own executor.
  boost::asio::any_io_executor executor;

  bool read_only() const { return access != AccessMode::ReadWrite; }
  ClientFlags flags() const { return ClientFlags{wait_exit, pause_after, read_only()}; }
  // Queues one line for the client; a stopped writer drops it.
  void queue_line(std::string line) const { (void)output.send(std::move(line)); }
};

// Marks the client as leaving with `reason`, empty for the client's own
// detach; a second reason is ignored.
void set_exit_reason(CcClient& client, const std::string& reason);
// Queues "%exit {reason}" once per reason, a bare "%exit" for an empty one.
void emit_exit(CcClient& client);
// The -t pane or window, else the current window.
std::optional<uint64_t> resolve_pane(const CcClient& client, const CommandArgs& args);

// ---- windows and pane pumps ----

// How the next pump shows the pane: straight through, through the prompt
// overlay, or one full repaint of its next snapshot first.
using ModalState = Modal::State;

// Registers the session as a window and starts its pump; with `notify`
// queues "%window-add @{id}". A session that is gone adds nothing.
void add_window(CcClient& client, SessionInfo info, bool notify);
// Attaches the client to the window's session afresh and starts a new pump,
// ending the previous one.
void spawn_pane_pump(CcClient& client, WindowEntry& entry, ModalState modal);
// Restarts the pump of a paused pane; anything else is left alone.
void resume_pane(CcClient& client, uint64_t pane);
// Stops the pane's output at the client's request, without a line.
void pause_pane(CcClient& client, uint64_t pane);
void resize_all_windows(CcClient& client, uint16_t cols, uint16_t rows);
// Brings the windows in line with the registry: closes, then adds.
void sync_windows(CcClient& client);
void detach_all_windows(CcClient& client);
// Draws the prompt over the current (else the first) window, taking it off
// any other.
void update_prompt_pane(CcClient& client);
void refresh_prompt_pane(CcClient& client, uint64_t window, std::optional<RenderedPrompt> prompt);

// Takes the window off the client with "%window-close", choosing another
// current window; nothing for a window it does not have.
void forget_window(CcClient& client, uint64_t id);
// Applies one session event to the windows, with its notification.
void apply_session_event(CcClient& client, uint64_t session, const SessionEvent& event);
// News from the other clients: the shared current window moved, or this
// client is to detach.
void handle_group_news(CcClient& client, const GroupNews& news);
// Requests the group's size of each of `windows` on behalf of every client
// of the group, so that whichever of them controls the session has it
// applied; the windows with no size are left alone.
void apply_group_sizes(CcClient& client, const std::vector<uint64_t>& windows);
// Makes `window` current for every client ("%session-window-changed").
void select_current_window(CcClient& client, uint64_t window);
// A pump reported that its session dropped it for lagging.
void handle_pane_lagging(CcClient& client, uint64_t pane);
// The client reads again after pane output was dropped for it.
void handle_output_drained(CcClient& client);

// The start lines, every session as a window, the current window and
// "%session-changed".
void send_start_block(CcClient& client);

// ---- carrying a client across an upgrade ----

// What the client takes across an upgrade; changes nothing.
CarriedClientState collect_client_state(const CcClient& client);
// Rebuilds a freshly made client (no windows yet) from what it carried, in
// place of the start block: every window it knew, each live pane repainted
// once, and notifications only for what changed during the hand-over.
void restore_client_state(CcClient& client, const CarriedClientState& carried);
// The control-mode log target, "marrowquilld::cc".
const std::shared_ptr<spdlog::logger>& cclog();

}  // namespace mq::daemon::cc
