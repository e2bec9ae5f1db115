#pragma once
// The session's side of its terminal emulator: creation with the session's
// limits, the callbacks that turn the terminal's bell, title and working
// directory into pending session events and its answers into writes to the
// pseudo-terminal, and the queries control mode runs (pane state and text
// capture). A terminal and everything here belongs to its session thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::daemon {

// A failing code of the terminal library, as log lines and error chains show it.
struct TerminalError {
  enum class Kind : uint8_t { kOutOfMemory, kInvalidValue, kOutOfSpace, kIo, kLimitExceeded };
  Kind kind = Kind::kInvalidValue;
  size_t required = 0;  // bytes needed, for kOutOfSpace

  // The error of a non-zero library code (-4, "no value", is an invalid value).
  static TerminalError from_code(int code, size_t required = 0);
  std::string text() const;
  Error to_error() const { return Error(text()); }
};

// The terminal events a session reports; the session actor turns them into
// its `SessionEvent`s of the same names.
struct BellEvent {
  bool operator==(const BellEvent&) const = default;
};
struct TitleChangedEvent {
  std::string title;
  bool operator==(const TitleChangedEvent&) const = default;
};
struct CwdChangedEvent {
  std::optional<std::string> cwd;
  bool operator==(const CwdChangedEvent&) const = default;
};
using TerminalEvent = std::variant<BellEvent, TitleChangedEvent, CwdChangedEvent>;

// First in, first out; the callbacks append, the actor empties it after each
// chunk of output. Shared on the session thread only.
using PendingEvents = std::shared_ptr<std::deque<TerminalEvent>>;

// The pseudo-terminal master as the session shares it: `fd` stays open as
// long as any holder of `owner` lives.
struct PtyMaster {
  int fd = -1;
  std::shared_ptr<void> owner;
};

// The bytes of a sequence the program has begun and not ended that the
// parser keeps, so that what a session hands on (with a new viewer's screen,
// in a snapshot) can finish it. 1 MiB, the frame limit: a longer one
// (an OSC of megabytes) marks the capture overflowed, and nothing of it is
// handed on.
inline constexpr size_t kCaptureLimit = 1'048'576;
// The main screen's history a session keeps, whichever limit comes first;
// the oldest lines go. Every session holds its own, so the bytes bound what
// a program that prints without end costs the daemon.
inline constexpr uint64_t kScrollbackLines = 20'000;
inline constexpr uint64_t kScrollbackBytes = 67'108'864;
// The largest unfinished sequence handed on with a screen; a longer one is
// dropped (the sequence is lost, the screen is not), so that it stays a
// small part of the frame that carries it.
inline constexpr size_t kPendingInputMax = 65'536;
// How long `write_pty` waits for the program to read before it gives up.
inline constexpr int kPtyWriteWaitMs = 1000;

// Fails with context "Terminal::new" (text "invalid value" for a zero size).
Result<std::unique_ptr<vt::Terminal>> create_terminal(uint16_t cols, uint16_t rows);

// Pending-input capture, scrollback lines and bytes, in that order; the
// first failure is returned with that limit's context.
Status set_terminal_limits(vt::Terminal& term);

// Installs the four callbacks and returns the new, empty event list: answers
// go to `master` through `write_pty` (a failure there is logged as a
// warning), the bell, title and working-directory changes become events.
PendingEvents install_callbacks(vt::Terminal& term, uint64_t session_id, PtyMaster master);

// Writes all of `bytes` to the master. EINTR retries; EAGAIN waits for the
// descriptor to become writable, at most kPtyWriteWaitMs at a time, and gives
// up when a whole wait passes without the program reading anything, so that
// a program that stops reading cannot hold its session thread forever. Other
// errors end the write. A failure says how many bytes were dropped.
Status write_pty(int fd, std::string_view bytes);

// The program's output, fed to the terminal.
void feed_output(vt::Terminal& term, std::span<const uint8_t> bytes);

// The unfinished sequence the terminal holds, at most kPendingInputMax bytes;
// empty when nothing is pending, when more is pending, or on any error.
std::string pending_input(const vt::Terminal& term);

struct PaneState {
  std::string pending_input;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t cursor_x = 0;
  uint16_t cursor_y = 0;
  uint8_t active_screen = 0;
  bool cursor_visible = false;
  bool insert = false;
  bool app_cursor_keys = false;
  bool app_keypad = false;
  bool auto_wrap = false;
  bool mouse_button = false;
  bool mouse_button_motion = false;
  bool mouse_any_motion = false;
  bool mouse_utf8 = false;
  bool mouse_sgr = false;
  bool bracketed_paste = false;
  // The program asked for modified keys as extended-key sequences.
  bool modify_other_keys = false;
  bool origin = false;
  // The cursor saved on entering the alternate screen, while it is shown.
  std::optional<std::pair<uint16_t, uint16_t>> alternate_saved;
  uint16_t scroll_top = 0;
  uint16_t scroll_bottom = 0;
  // The set tab stops' columns, comma separated.
  std::string tabs;
  uint64_t history_lines = 0;
  // The title the program last set; empty when it set none (or not UTF-8).
  std::string title;
  // The pane's program; 0 where the terminal alone answers.
  uint32_t pid = 0;
};

// Packed mode numbers of the pane state's flags, in its order (bit 15 marks an ANSI mode): DECTCEM,
// IRM, DECCKM, DECNKM, DECAWM, mouse 1000, 1002, 1003, 1005 and 1006, bracketed paste 2004.
inline constexpr uint16_t kPaneModes[11] = {25, 0x8004, 1, 66, 7, 1000, 1002, 1003, 1005, 1006, 2004};

PaneState pane_state(const vt::Terminal& term);

// The screen as text with the escape sequences of its styles: the last
// (rows + extra_lines) lines, history included. Empty when `alternate` does
// not match the active screen.
std::string capture_text(const vt::Terminal& term, uint64_t extra_lines, bool alternate);

// What capture-pane asks for, in tmux's terms. Line 0 is the top row of the
// screen, negative lines are history (the lines kept above the screen shown,
// whichever screen that is).
struct CaptureRange {
  // The screen not shown (tmux's -a): the primary one under the alternate
  // screen, without history.
  bool other_screen = false;
  // The first and last line; absent for the start of the history and the
  // last row. Out of range they are clamped, and swapped when reversed.
  std::optional<int64_t> start = 0;
  std::optional<int64_t> end;
  // Wrapped rows joined into one line (-J), and the spaces written at a
  // line's end kept (-N, and with -J).
  bool join = false;
  bool keep_trailing_spaces = false;
  bool operator==(const CaptureRange&) const = default;
};

// The lines of the range as text with the escape sequences of their styles,
// each ending in a line feed (a joined line's wrapped rows have none).
std::string capture_pane_text(const vt::Terminal& term, const CaptureRange& range);

}  // namespace mq::daemon
