/*
 * Runs a thread that replays a session's snapshots and output into a private terminal and paints
 * that terminal, with a bordered box over it, into one buffer per frame. Messages queue up in the
 * channel, are applied in batches, and each batch that paints ends in one call of the sink. The
 * thread alone touches its state, except the recorded modes, which it shares with the handle under
 * a mutex. It ends when the channel closes, the sink returns false or no painter can be made.
 */
#include "daemon/session/overlay.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/vt/render.hpp"

namespace mq::daemon {

namespace {

// Counted from a batch's first message, so a steady stream of output gives at most 40 frames a
// second.
constexpr auto kBatch = std::chrono::milliseconds(25);

std::shared_ptr<spdlog::logger> logger() { return log::get("marrowquilld::overlay"); }

// The characters of `s`, with control characters and bytes that are not
// UTF-8 as U+FFFD, so that no text of a box can steer the client's terminal.
std::u32string safe_chars(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = utf8::decode_lossy(s, i, utf8::Replace::EachByte);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) cp = utf8::kReplacement;
    out.push_back(cp);
  }
  return out;
}

void append_chars(std::string& out, std::u32string_view s) {
  for (char32_t c : s) utf8::append(out, c);
}

void append_repeat(std::string& out, std::string_view piece, size_t n) {
  for (size_t i = 0; i < n; ++i) out += piece;
}

// Splits one line into body rows of at most `w` characters.
void wrap_line(std::u32string_view line, size_t w, std::vector<std::u32string>& rows) {
  if (line.size() <= w) {
    rows.emplace_back(line);
    return;
  }
  const size_t before = rows.size();
  std::u32string cur;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t end = line.find(U' ', pos);
    if (end == std::u32string_view::npos) end = line.size();
    std::u32string_view word = line.substr(pos, end - pos);
    pos = end + 1;
    while (!word.empty()) {
      const size_t need = cur.size() + (cur.empty() ? 0 : 1) + word.size();
      if (need <= w) {
        if (!cur.empty()) cur += U' ';
        cur += word;
        word = {};
      } else if (!cur.empty()) {
        rows.push_back(std::move(cur));
        cur.clear();
      } else {
        rows.emplace_back(word.substr(0, w));
        word.remove_prefix(w);
      }
    }
  }
  if (!cur.empty()) rows.push_back(std::move(cur));
  // A line of nothing but spaces, longer than `w`, still takes one empty row.
  if (rows.size() == before) rows.emplace_back();
}

struct OverlayState {
  explicit OverlayState(async::Receiver<OverlayMsg> r) : rx(std::move(r)) {}

  OverlaySink sink;
  // Dropped before the sink: once the sink is gone, output sent to the
  // overlay fails (and goes straight through) instead of being taken and
  // lost with it.
  async::Receiver<OverlayMsg> rx;
  std::string title;
  std::vector<std::string> lines;
  std::string sgr;
  std::shared_ptr<RecordedModes> modes;

  // Null until a snapshot has been decoded; a later one that fails to decode leaves the old screen
  // in place.
  std::unique_ptr<vt::Terminal> term;
  // The next frame must paint every row. Cleared only after a successful paint, so a full repaint
  // that failed is tried again with the next batch.
  bool full = true;

  void load(const LoadSnapshot& m) {
    if (!m.snapshot) return;
    auto decoded = terminal_from_snapshot(std::span<const uint8_t>(*m.snapshot));
    if (!decoded.ok()) {
      logger()->warn("overlay: snapshot: {}", decoded.error().message());
      return;
    }
    std::unique_ptr<vt::Terminal> fresh = std::move(*decoded);
    bool record = false;
    {
      std::lock_guard lock(modes->mutex);
      record = !modes->modes.has_value();
    }
    if (record) {
      // Read outside the lock, so that a caller of overlay_state never waits for it. Later
      // snapshots leave the first recorded modes alone.
      const TerminalModes read = terminal_property(*fresh);
      std::lock_guard lock(modes->mutex);
      if (!modes->modes) modes->modes = read;
    }
    term = std::move(fresh);
    full = true;
  }

  void apply(OverlayMsg msg) {
    if (auto* m = std::get_if<LoadSnapshot>(&msg)) {
      load(*m);
    } else if (auto* f = std::get_if<FeedOutput>(&msg)) {
      // Output that arrives before the first snapshot is dropped, as there is no screen to apply
      // it to.
      if (term && f->chunk) term->feed(*f->chunk);
    } else if (auto* r = std::get_if<ResizeTerminal>(&msg)) {
      if (term) {
        if (int rc = term->resize(r->cols, r->rows, 0, 0); rc != 0)
          logger()->warn("overlay: resize: {}", TerminalError::from_code(rc).text());
      }
      full = true;
    } else if (auto* p = std::get_if<ShowPrompt>(&msg)) {
      lines = std::move(p->lines);
      sgr = std::move(p->sgr);
    }
  }

  // One batch: the first message, then whatever arrives within 25 ms of it.
  // False when the queue has closed.
  bool batch() {
    auto first = rx.recv_blocking();
    if (!first) return false;
    apply(std::move(*first));
    const auto deadline = std::chrono::steady_clock::now() + kBatch;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      auto next = rx.recv_blocking_for(deadline - now);
      // Closing ends the thread at once: what this batch has already applied is not painted.
      if (next.closed) return false;
      if (next.value) apply(std::move(*next.value));
    }
  }

  void run() {
    auto painter = new_painter();
    if (!painter.ok()) {
      logger()->warn("overlay: no painter: {}", painter.error().to_string());
      return;
    }
    while (batch()) {
      if (!term) continue;
      std::string frame;
      frame.reserve(8192);
      // CAN aborts an escape sequence that earlier output may have left unfinished in the client's
      // terminal, which would otherwise swallow the start of the frame.
      if (full) frame += '\x18';
      frame += "\x1b[?25l\x1b[0m";
      // The screen underneath may have left origin mode, insert mode or
      // other character sets in the client's terminal.
      if (full) neutral_layout(frame);
      auto painted = paint_rows(*painter, *term, full, frame);
      if (!painted.ok()) {
        logger()->warn("overlay: paint: {}", painted.error().to_string());
        // The half-written frame is discarded here and never reaches the sink.
        continue;
      }
      full = false;
      // Drawn again in every frame, because the rows just painted may have covered parts of the
      // box.
      draw_box(term->cols(), term->rows(), title, lines, sgr, frame);
      if (!sink(std::move(frame))) return;
    }
  }
};

}  // namespace

void draw_box(uint16_t cols, uint16_t rows, std::string_view title, const std::vector<std::string>& lines,
              std::string_view sgr, std::string& out) {
  if (cols < 8 || rows < 3) return;
  std::vector<std::u32string> texts;
  texts.reserve(lines.size());
  size_t longest = 0;
  for (const auto& l : lines) {
    texts.push_back(safe_chars(l));
    longest = std::max(longest, texts.back().size());
  }
  // The text width is the longest line, held between 24 and 72 and always within `cols` - 6. At 80
  // columns, lines of 10, 40 and 100 characters give 24, 40 and 72; at 20 columns every length
  // gives 14.
  const size_t lo = std::min<size_t>(24, cols - 6);
  const size_t hi = std::min<size_t>(72, cols - 6);
  const size_t w = longest < lo ? lo : std::min(longest, hi);

  std::vector<std::u32string> body;
  for (const auto& t : texts) wrap_line(t, w, body);
  // Rows that do not fit between the two borders are cut from the end.
  body.resize(std::min(body.size(), std::max<size_t>(rows - 2, 1)));
  const size_t n = body.size();

  std::u32string name = safe_chars(title);
  if (name.size() > w) name.resize(w);

  // Terminal rows and columns count from 1. On 80x24 with 3 body rows and `w` 24, the box starts
  // at row 10, column 27, and covers rows 10 to 14 and columns 27 to 54.
  const size_t top = (rows - n - 2) / 2 + 1;
  const size_t left = (cols - (w + 4)) / 2 + 1;
  auto move = [&](size_t row) { fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row, left); };

  out += "\x1b[";
  out += sgr;
  out += 'm';
  move(top);
  out += "┌─";
  append_chars(out, name);
  // Fills the border to `w` + 4 columns: a 5-character title with `w` 24 is followed by 20 dashes.
  // A title cut to `w` still gets one.
  append_repeat(out, "─", w + 1 - name.size());
  out += "┐";
  for (size_t i = 0; i < n; ++i) {
    move(top + 1 + i);
    out += "│ ";
    append_chars(out, body[i]);
    out.append(w - body[i].size(), ' ');
    out += " │";
  }
  move(top + n + 1);
  out += "└";
  append_repeat(out, "─", w + 2);
  out += "┘";
  out += "\x1b[0m";
}

Result<OverlayHandle> start_overlay(OverlaySink sink, std::string title, std::vector<std::string> lines,
                                    std::string sgr) {
  auto [tx, rx] = async::unbounded<OverlayMsg>();
  // The handle and the thread share the modes, so they can still be read after the thread has
  // ended.
  OverlayHandle handle{std::move(tx), std::make_shared<RecordedModes>()};
  auto state = std::make_unique<OverlayState>(std::move(rx));
  state->sink = std::move(sink);
  state->title = std::move(title);
  state->lines = std::move(lines);
  state->sgr = std::move(sgr);
  state->modes = handle.modes;
  try {
    std::thread([state = std::move(state)]() mutable {
      // Linux refuses names longer than 15 bytes; this one fits.
      pthread_setname_np(pthread_self(), "modal-overlay");
      state->run();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("spawning the overlay thread");
  }
  return handle;
}

std::optional<TerminalModes> overlay_state(const OverlayHandle& handle) {
  if (!handle.modes) return std::nullopt;
  std::lock_guard lock(handle.modes->mutex);
  return handle.modes->modes;
}

}  // namespace mq::daemon
