/*
 * Joins the terminal emulator to a pty and to the code that asks what a pane shows. A terminal is
 * created, given its limits and fitted with callbacks, after which program output is fed to it;
 * replies go back through the pty writer, while bells and title or directory changes collect in a
 * shared queue. The reading side takes a const terminal and turns it into a flat state record or
 * into text with VT styling. The text captures work on lines split at newlines, and one of them
 * also matches each line with wrap flags and widths read from the pages.
 */
#include "daemon/session/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/vt/format.hpp"

namespace mq::daemon {
namespace {

auto& logger() {
  static auto l = log::get("marrowquilld::terminal");
  return l;
}

Status check(int code, const char* context) {
  if (code == 0) return ok();
  return TerminalError::from_code(code).to_error().context(context);
}

}  // namespace

// Callers test for zero first, because any code without a case of its own, success included,
// becomes an invalid value. The required size is kept for out of space alone.
TerminalError TerminalError::from_code(int code, size_t required) {
  switch (code) {
    case vt::kOutOfMemory: return {Kind::kOutOfMemory, 0};
    case vt::kOutOfSpace: return {Kind::kOutOfSpace, required};
    case vt::kIoError: return {Kind::kIo, 0};
    case vt::kLimitExceeded: return {Kind::kLimitExceeded, 0};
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

// Stops at the first limit that is refused; the ones set before it stay in force.
Status set_terminal_limits(vt::Terminal& term) {
  MQ_TRY(check(term.set_capture_limit(kCaptureLimit), "continuation"));
  MQ_TRY(check(term.set_scrollback_lines(kScrollbackLines), "scrollback lines"));
  MQ_TRY(check(term.set_scrollback_bytes(kScrollbackBytes), "scrollback bytes"));
  return ok();
}

// The title and directory callbacks keep a plain pointer to the terminal, so it must stay at the
// same address and outlive them. The queue is shared between the callbacks and the caller, so
// either may go first.
PendingEvents install_callbacks(vt::Terminal& term, uint64_t session_id, PtyMaster master) {
  auto events = std::make_shared<std::deque<TerminalEvent>>();
  term.set_pty_writer([master = std::move(master), session_id](std::string_view reply) {
    Status st = write_pty(master.fd, reply);
    // A reply that cannot be written is logged and lost; the callback has no way to return the
    // error.
    if (!st) logger()->warn("session {}: on_pty_write: {}", session_id, st.error().to_string());
  });
  term.set_bell([events] { events->push_back(BellEvent{}); });
  vt::Terminal* t = &term;
  term.set_title_changed([events, t] {
    const std::string& title = t->state().title;
    // A title that is not valid UTF-8 is still reported, as an empty one.
    events->push_back(TitleChangedEvent{utf8::valid(title) ? title : std::string()});
  });
  term.set_pwd_changed([events, t] {
    const std::string& pwd = t->state().pwd;
    std::optional<std::string> cwd;
    if (!pwd.empty() && utf8::valid(pwd)) cwd = pwd;
    events->push_back(CwdChangedEvent{std::move(cwd)});
  });
  return events;
}

// Writes everything or returns an error that says how much was lost: if 4 of 10 bytes went out
// before the failure, it reports 6 of 10 dropped. The time limit applies to each wait, not to the
// whole call, so a slow reader that keeps taking bytes can hold the caller longer than that.
Status write_pty(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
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
      // Poll also wakes for a hangup or an error on the descriptor; the next write then reports
      // it.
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
  // Input over the limit gives the same empty string as no input at all, since a truncated
  // sequence would be of no use.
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
  // Paired by index with kPaneModes, so both lists must keep the same order and length.
  bool* flags[11] = {&s.cursor_visible, &s.insert,       &s.app_cursor_keys,     &s.app_keypad,
                     &s.auto_wrap,      &s.mouse_button, &s.mouse_button_motion, &s.mouse_any_motion,
                     &s.mouse_utf8,     &s.mouse_sgr,    &s.bracketed_paste};
  for (size_t i = 0; i < 11; ++i) {
    bool on = false;
    if (term.mode_packed(kPaneModes[i], on) != vt::kOk) on = false;
    *flags[i] = on;
  }
  const vt::TerminalState& st = term.state();
  s.modify_other_keys = st.modify_other_keys_2;
  s.origin = st.mode(vt::Mode::kOrigin);
  // Filled only while the alternate screen was entered through mode 1049 and the primary screen
  // holds a saved cursor.
  if (term.alt_active() && st.mode(vt::Mode::kAltScreen1049) && term.primary().saved)
    s.alternate_saved = std::pair{term.primary().saved->x, term.primary().saved->y};
  s.scroll_top = st.scroll_top;
  s.scroll_bottom = st.scroll_bottom;
  // Column numbers joined by commas, counted from zero: stops at 8 and 16 give "8,16".
  for (size_t x = 0; x < st.tabstops.size(); ++x) {
    if (!st.tabstops[x]) continue;
    if (!s.tabs.empty()) s.tabs += ',';
    s.tabs += std::to_string(x);
  }
  s.history_lines = term.primary().history_rows();
  if (utf8::valid(st.title)) s.title = st.title;
  return s;
}

namespace {

// One formatted piece per row of the screen, with whether the row wraps
// into the next and where its written cells end.
struct Rows {
  // The three vectors run in parallel: one index means the same row in each.
  std::vector<std::string> text;
  std::vector<bool> wrapped;
  // One past the last cell with text, so 0 for a blank row.
  std::vector<uint16_t> used;
};

// Appends to rows from two sources: the text comes from formatting the screen in one go, the flags
// and widths from walking its pages. Nothing here checks that the counts agree; the caller does.
void add_rows(const vt::Terminal& term, const vt::Screen& screen, bool history, bool trim, Rows& rows) {
  vt::FormatOptions opts;
  opts.format = vt::Format::kVt;
  opts.history = history;
  opts.trim = trim;
  std::string text;
  vt::format_screen(term.state(), screen, opts, text);
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    rows.text.emplace_back(rest.substr(0, nl));
  rows.text.emplace_back(rest);

  const size_t first = history ? 0 : screen.history_rows();
  size_t index = 0;
  vt::PageReader read;
  for (const auto& page : screen.pages()) {
    // Pages wholly in the unwanted history are passed over without being read. With 100 history
    // rows and pages of 60, the first page is skipped whole and the second row by row up to row
    // 99.
    if (index + page->rows() <= first) {
      index += page->rows();
      continue;
    }
    const vt::Page& p = read(*page);
    for (uint16_t y = 0; y < p.rows(); ++y, ++index) {
      if (index < first) continue;
      rows.wrapped.push_back(p.row(y).wrap());
      uint16_t used = 0;
      for (uint16_t x = p.cols(); x > 0; --x) {
        if (vt::cell::has_text(p.cell(y, x - 1))) {
          used = x;
          break;
        }
      }
      rows.used.push_back(used);
    }
  }
}

// A row formatted untrimmed, cut back to its written cells: the blanks no
// program wrote go, the spaces one wrote stay.
std::string written_part(std::string text, uint16_t cols, uint16_t used) {
  const std::string reset = vt::sgr_for(vt::Style{});
  // A closing style reset would hide the blanks before it, so it is taken off and put back
  // afterwards.
  const bool closed = text.ends_with(reset);
  if (closed) text.resize(text.size() - reset.size());
  // At 80 columns with 5 used, at most 75 trailing spaces go, so "ab" followed by three written
  // spaces keeps them. The min stops the subtraction from wrapping when the row is wider than the
  // given width.
  size_t drop = cols - std::min(cols, used);
  while (drop > 0 && !text.empty() && text.back() == ' ') {
    text.pop_back();
    --drop;
  }
  if (closed) text += reset;
  return text;
}

}  // namespace

std::string capture_pane_text(const vt::Terminal& term, const CaptureRange& range) {
  // Joining needs untrimmed rows too: spaces at the end of a wrapped row belong to the text that
  // continues on the next.
  const bool keep = range.keep_trailing_spaces || range.join;
  Rows rows;
  size_t history = 0;
  if (range.other_screen) {
    const vt::Screen* other = term.alt_active() ? &term.primary() : term.alternate();
    if (!other) return {};
    add_rows(term, *other, false, !keep, rows);
  } else {
    // The alternate screen shows over the history the primary one kept.
    history = term.primary().history_rows();
    if (term.alt_active()) {
      Rows under;
      add_rows(term, term.primary(), true, !keep, under);
      rows.text.assign(under.text.begin(), under.text.begin() + history);
      rows.wrapped.assign(under.wrapped.begin(), under.wrapped.begin() + history);
      rows.used.assign(under.used.begin(), under.used.begin() + history);
      add_rows(term, *term.alternate(), false, !keep, rows);
    } else {
      add_rows(term, term.primary(), true, !keep, rows);
    }
  }
  // Text and flags that do not line up give an empty capture instead of rows matched with the
  // wrong flags.
  if (rows.text.size() != rows.wrapped.size() || rows.text.empty()) return {};

  const int64_t last = int64_t(rows.text.size()) - 1;
  auto index = [&](const std::optional<int64_t>& line, int64_t absent) {
    const int64_t at = line ? int64_t(history) + *line : absent;
    return std::clamp<int64_t>(at, 0, last);
  };
  int64_t top = index(range.start, 0), bottom = index(range.end, last);
  if (bottom < top) std::swap(top, bottom);

  std::string out;
  for (int64_t i = top; i <= bottom; ++i) {
    const auto k = size_t(i);
    out += keep ? written_part(std::move(rows.text[k]), term.cols(), rows.used[k]) : rows.text[k];
    // A wrapped row runs straight into the next when joining; every other row ends in a newline,
    // the last included.
    if (!(range.join && rows.wrapped[k])) out += '\n';
  }
  return out;
}

std::string capture_text(const vt::Terminal& term, uint64_t extra_lines, bool alternate) {
  // Gives text only when the screen asked for is the one showing.
  if (alternate != (term.active_screen() == 1)) return {};
  vt::FormatOptions opts;
  opts.format = vt::Format::kVt;
  // Only the history rows that are kept: a capture of a few lines must not
  // format the whole scrollback each time. Each VT line stands alone (its
  // style is closed at its end), so the kept lines come out the same.
  opts.history_rows = static_cast<std::size_t>(std::min<uint64_t>(extra_lines, SIZE_MAX));
  std::string text;
  vt::format_terminal(term, opts, text);

  // Keep the last (rows + extra_lines) lines; a piece after the last '\n'
  // counts even when empty.
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    pieces.push_back(rest.substr(0, nl));
  pieces.push_back(rest);
  const uint64_t keep = uint64_t{term.rows()} + extra_lines;
  // With 24 rows and 10 extra lines, 34 are kept, so 40 pieces start from index 6. Fewer pieces
  // than that are all kept.
  size_t from = pieces.size() > keep ? pieces.size() - static_cast<size_t>(keep) : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace mq::daemon
