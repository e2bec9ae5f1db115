#pragma once
// Pane bytes as control-mode text: the octal escaping of control bytes and
// backslashes, the "%output" and "%extended-output" lines that carry a chunk
// of pane output, and the layout string of a window holding one pane.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/channel.hpp"

namespace mq::daemon::cc {

// How many bytes of lines a client may have queued and not yet written
// (the viewers' lag limit) before pane output is dropped for it (to be
// repainted once it reads again) and its next command waits for it to
// read, and how far the backlog must fall before both go on.
inline constexpr uint64_t kOutputBacklogLimit = 4 * 1024 * 1024;
inline constexpr uint64_t kOutputBacklogResume = kOutputBacklogLimit / 4;
// Past this a client that is not reading is too far behind and is ended.
// Commands wait while the backlog is over its limit, so a client that reads
// stays below that limit plus one answer, and an answer as large as a
// capture of a whole history with its escapes still fits.
inline constexpr uint64_t kOutputQueueLimit = 16 * kOutputBacklogLimit;
// The reason "%exit" gives for a client that was too far behind, as tmux's.
inline constexpr const char* kTooFarBehind = "too far behind";

// What a client's output queue holds and the writer has not written yet,
// shared by everything that queues lines and by the writer.
struct OutputBacklog {
  std::atomic<uint64_t> bytes{0};
  // Lines queued and lines the writer has taken, so that it can drop
  // exactly those queued before a point.
  std::atomic<uint64_t> lines_queued{0};
  std::atomic<uint64_t> lines_taken{0};
  // Set once the client has been told "%exit": no pane output follows it,
  // and the last lines go whatever the backlog.
  std::atomic<bool> sealed{false};
  // Set while `owed` is not empty, so that the usual case takes no lock.
  std::atomic<bool> behind{false};
  // Set while a command waits for the client to read.
  std::atomic<bool> waiting{false};
  // Set when a line was refused because the client is too far behind.
  std::atomic<bool> too_far_behind{false};
  std::mutex mu;
  // Panes whose output was dropped and that owe the client a repaint.
  std::set<uint64_t> owed;

  // The panes owed a repaint; clears the record.
  std::set<uint64_t> take_owed();
};

// The client's output line queue: finished lines without their line feed.
// Notifications and replies are queued until the backlog passes
// `kOutputQueueLimit`, which marks the client too far behind; pane output
// is dropped while the backlog is over its limit (or once the client was
// told "%exit"), and the pane is then recorded as owed a repaint.
class OutputQueue {
 public:
  enum class Sent { Queued, Dropped, Closed };

  explicit OutputQueue(async::UnboundedSender<std::string> lines,
                       std::shared_ptr<OutputBacklog> backlog = std::make_shared<OutputBacklog>());

  Status send(std::string line) const;
  Sent send_output(uint64_t pane, std::string line) const;
  // No pane output is queued after this.
  void seal() const { backlog_->sealed.store(true); }
  const std::shared_ptr<OutputBacklog>& backlog() const { return backlog_; }

 private:
  async::UnboundedSender<std::string> lines_;
  std::shared_ptr<OutputBacklog> backlog_;
};

// Appends `bytes` to `out`: every byte below 0x20 and the backslash become a
// backslash and three octal digits; the rest is decoded as UTF-8 on its own,
// each maximal invalid or incomplete sequence becoming U+FFFD.
void escape_output(std::string_view bytes, std::string& out);

// User text (titles, names, paths, error texts) made safe for one
// control-mode line: every byte below 0x20 and DEL become a backslash and
// three octal digits, so no text can end the line it is written into.
std::string octal_escape_controls(std::string_view text);
// A window name as notifications and formats show it: every backslash
// doubled, then the control characters escaped.
std::string window_name_text(std::string_view title);

// Queues "%output %{id} " (or "%extended-output %{id} 0 : " when `extended`)
// followed by the escaped chunk. False, with nothing queued, once the queue
// is closed; a line the backlog drops counts as queued.
bool format_output_line(uint64_t pane_id, bool extended, std::string_view bytes, const OutputQueue& output);

// A callable that does what format_output_line does for this pane on each
// chunk; safe to call from another thread (the prompt overlay's painter).
// The same type as the overlay's sink, so it can be handed over as it is.
using OutputSink = std::function<bool(std::string bytes)>;
OutputSink make_output_sink(OutputQueue output, uint64_t pane_id, bool extended);

// tmux's 16-bit checksum of a layout body (what follows "{checksum},").
uint16_t layout_checksum(std::string_view body);

// tmux's layout of one pane filling a window: "{checksum},{cols}x{rows},0,0,{id}"
// with the 16-bit checksum as four lowercase hexadecimal digits.
std::string layout_string(uint16_t cols, uint16_t rows, uint64_t window_id);

}  // namespace mq::daemon::cc
