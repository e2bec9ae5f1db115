/*
 * Connects a vt terminal to the pseudo-terminal of its program and reads its state back out. A
 * terminal is created, given its limits and callbacks, and then fed the program's output. The
 * callbacks queue bell, title and directory events for the caller and write the terminal's replies
 * to the program. pane_state and capture_text turn the current state into plain values and text.
 * Failure codes from creating and configuring the terminal become a TerminalError and then an
 * Error with a context.
 */
#include "daemon/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include "platform/base/log.hpp"
#include "platform/vt/format.hpp"

namespace mq::daemon {
namespace {

auto& logger() {
  static auto l = log::get("marrowquilld::terminal");
  return l;
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    // A negative length means a broken or cut-off sequence; stopping on zero as well keeps the
    // loop from standing still. Empty text counts as valid.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

Status check(int code, const char* context) {
  if (code == 0) return ok();
  return TerminalError::from_code(code).to_error().context(context);
}

}  // namespace

TerminalError TerminalError::from_code(int code, size_t required) {
  switch (code) {
    case vt::kOutOfMemory: return {Kind::kOutOfMemory, 0};
    case vt::kOutOfSpace: return {Kind::kOutOfSpace, required};
    case vt::kIoError: return {Kind::kIo, 0};
    case vt::kLimitExceeded: return {Kind::kLimitExceeded, 0};
    // Codes without a case of their own are reported as an invalid value, so a new vt code needs a
    // case here to be told apart.
    default: return {Kind::kInvalidValue, 0};
  }
}

std::string TerminalError::text() const {
  switch (kind) {
    case Kind::kOutOfMemory: return "out of memory";
    case Kind::kOutOfSpace: return fmt::format("out of space, {} bytes required", required);
    case Kind::kIo: return "external IO error";
    case Kind::kLimitExceeded: return "encoded input exceeded configured limit";
    case Kind::kInvalidValue: break;
  }
  return "invalid value";
}

Result<std::unique_ptr<vt::Terminal>> create_terminal(uint16_t cols, uint16_t rows) {
  std::unique_ptr<vt::Terminal> term;
  int rc = vt::Terminal::create(cols, rows, term);
  if (rc != 0) return TerminalError::from_code(rc).to_error().context("Terminal::new");
  return term;
}

Status set_terminal_limits(vt::Terminal& term) {
  // The first limit refused ends the setup, and its context names the one that failed; limits set
  // before it stay in force.
  MQ_TRY(check(term.set_capture_limit(kCaptureLimit), "continuation"));
  MQ_TRY(check(term.set_scrollback_lines(kScrollbackLines), "scrollback lines"));
  MQ_TRY(check(term.set_scrollback_bytes(kScrollbackBytes), "scrollback bytes"));
  return ok();
}

// The returned queue is shared with the callbacks and has no lock, so running the terminal and
// draining the queue must not overlap. Events stand in the order they were raised.
PendingEvents install_callbacks(vt::Terminal& term, uint64_t session_id, PtyMaster master) {
  auto events = std::make_shared<std::deque<TerminalEvent>>();
  term.set_pty_writer([master = std::move(master), session_id](std::string_view reply) {
    Status st = write_pty(master.fd, reply);
    if (!st) logger()->warn("session {}: on_pty_write: {}", session_id, st.error().to_string());
  });
  term.set_bell([events] { events->push_back(BellEvent{}); });
  // A plain pointer serves here because the callbacks are handed to this same terminal; it must
  // keep its address for as long as they can run.
  vt::Terminal* t = &term;
  term.set_title_changed([events, t] {
    const std::string& title = t->state().title;
    events->push_back(TitleChangedEvent{valid_utf8(title) ? title : std::string()});
  });
  term.set_pwd_changed([events, t] {
    const std::string& pwd = t->state().pwd;
    // Absent stands for both an empty and an undecodable directory, whereas an undecodable title
    // is sent as an empty string.
    std::optional<std::string> cwd;
    if (!pwd.empty() && valid_utf8(pwd)) cwd = pwd;
    events->push_back(CwdChangedEvent{std::move(cwd)});
  });
  return events;
}

Status write_pty(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write is normal, and the loop goes on from `done`. If 4 of 10 bytes went out and the
    // wait then times out, the error says that 6 of 10 were dropped.
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        // A signal restarts the full wait, and every write that makes progress allows a new one,
        // so the limit bounds a single stall and not the whole call.
        r = ::poll(&p, 1, kPtyWriteWaitMs);
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        return err("program not reading its terminal for {} ms, {} of {} bytes dropped", kPtyWriteWaitMs,
                   bytes.size() - done, bytes.size());
      }
      // A wait that fails would fail again at once: give up rather than spin.
      if (r < 0)
        return Error::from_errno(fmt::format("waiting for the terminal, {} of {} bytes dropped",
                                             bytes.size() - done, bytes.size()));
      continue;
    }
    return Error::from_errno(fmt::format("writing to the terminal, {} of {} bytes dropped",
                                         bytes.size() - done, bytes.size()));
  }
  return ok();
}

void feed_output(vt::Terminal& term, std::span<const uint8_t> bytes) { term.feed(bytes.data(), bytes.size()); }

std::string pending_input(const vt::Terminal& term) {
  std::string out;
  // Input above the limit is left out whole, not cut. The caller gets an empty string then, the
  // same as when nothing is pending or the query fails.
  if (term.pending_input(out) != vt::kOk || out.size() > kPendingInputMax) return {};
  return out;
}

PaneState pane_state(const vt::Terminal& term) {
  PaneState s;
  s.pending_input = pending_input(term);
  s.cols = term.cols();
  s.rows = term.rows();
  s.cursor_x = term.screen().cursor.x;
  s.cursor_y = term.screen().cursor.y;
  s.active_screen = static_cast<uint8_t>(term.active_screen());
  // The order must match kPaneModes entry by entry, as flag i takes the value of mode i. A mode
  // that cannot be read counts as off.
  bool* flags[11] = {&s.cursor_visible, &s.insert,       &s.app_cursor_keys,     &s.app_keypad,
                     &s.auto_wrap,      &s.mouse_button, &s.mouse_button_motion, &s.mouse_any_motion,
                     &s.mouse_utf8,     &s.mouse_sgr,    &s.bracketed_paste};
  for (size_t i = 0; i < 11; ++i) {
    bool on = false;
    if (term.mode_packed(kPaneModes[i], on) != vt::kOk) on = false;
    *flags[i] = on;
  }
  return s;
}

std::string capture_text(const vt::Terminal& term, uint64_t extra_lines, bool alternate) {
  // Only the active screen can be captured, where 1 is the alternate one; asking for the other
  // gives empty text.
  if (alternate != (term.active_screen() == 1)) return {};
  vt::FormatOptions opts;
  opts.format = vt::Format::kVt;
  std::string text;
  vt::format_terminal(term, opts, text);

  // Keep the last (rows + extra_lines) lines; a piece after the last '\n'
  // counts even when empty.
  std::vector<std::string_view> pieces;
  // The pieces are views into `text`, which must stay unchanged until `out` is built.
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    pieces.push_back(rest.substr(0, nl));
  pieces.push_back(rest);
  // With 24 rows, 10 extra lines and 40 pieces, `keep` is 34 and `from` is 6; with 30 pieces
  // `from` is 0 and all of them stay.
  const uint64_t keep = uint64_t{term.rows()} + extra_lines;
  size_t from = pieces.size() > keep ? pieces.size() - static_cast<size_t>(keep) : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace mq::daemon
