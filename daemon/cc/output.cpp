/*
 * Turns pane bytes and user text into control-mode lines and meters how many of them wait for one
 * client. A chunk is escaped into a line by format_output_line, and OutputQueue checks it against
 * the shared OutputBacklog before passing it to the channel. Past the lower limit a pane's output
 * is dropped and the pane stays owed until take_owed empties the record; other lines are refused
 * only past the higher limit.
 */
#include "daemon/cc/output.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace {

// The first digit holds the top two bits and the others three each: 0x1B gives 0, 3 and 3, so it
// is written as \033.
void append_octal(unsigned char b, std::string& out) {
  const char octal[4] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                         static_cast<char>('0' + (b & 7))};
  out.append(octal, 4);
}

bool is_control(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

std::string octal_escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c)))
      append_octal(static_cast<unsigned char>(c), out);
    else
      out.push_back(c);
  }
  return out;
}

std::string window_name_text(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    // A backslash is not a control character, so the else branch below adds the second one.
    if (c == '\\') out.push_back(c);
    if (is_control(static_cast<unsigned char>(c)))
      append_octal(static_cast<unsigned char>(c), out);
    else
      out.push_back(c);
  }
  return out;
}

void escape_output(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() + 16);
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // DEL passes through unescaped here, unlike in the two text functions above.
    if (b < 0x20 || b == '\\') {
      append_octal(b, out);
      ++i;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      // Escaped bytes are ASCII and so end any sequence they interrupt,
      // exactly as if the escaped text were decoded as a whole.
      utf8::append_lossy(out, bytes, i, utf8::Replace::MaximalSubpart);
    }
  }
}

std::set<uint64_t> OutputBacklog::take_owed() {
  std::lock_guard lock(mu);
  // The flag falls under the same lock that send_output holds to raise it, so flag and set stay in
  // step.
  behind.store(false);
  return std::exchange(owed, {});
}

OutputQueue::OutputQueue(async::UnboundedSender<std::string> lines, std::shared_ptr<OutputBacklog> backlog)
    : lines_(std::move(lines)), backlog_(std::move(backlog)) {}

Status OutputQueue::send(std::string line) const {
  if (!backlog_->sealed.load() && backlog_->bytes.load() > kOutputQueueLimit) {
    backlog_->too_far_behind.store(true);
    return Error(kTooFarBehind);
  }
  const uint64_t size = line.size() + 1;
  // Counted before the line is handed over, so a writer that takes it at once cannot subtract
  // first and wrap the unsigned counter.
  backlog_->bytes.fetch_add(size);
  auto sent = lines_.send(std::move(line));
  if (!sent) {
    backlog_->bytes.fetch_sub(size);
    return sent;
  }
  backlog_->lines_queued.fetch_add(1);
  return sent;
}

OutputQueue::Sent OutputQueue::send_output(uint64_t pane, std::string line) const {
  if (lines_.is_closed()) return Sent::Closed;
  if (backlog_->sealed.load()) return Sent::Dropped;
  // A pane owed a repaint shows nothing more until the repaint, so what it
  // shows is never a screen with a hole in it.
  if (backlog_->behind.load() || backlog_->bytes.load() > kOutputBacklogLimit) {
    std::lock_guard lock(backlog_->mu);
    // The flag may be up for another pane and the backlog may have moved, so both are tested again
    // under the lock.
    if (backlog_->owed.contains(pane) || backlog_->bytes.load() > kOutputBacklogLimit) {
      backlog_->owed.insert(pane);
      backlog_->behind.store(true);
      return Sent::Dropped;
    }
  }
  return send(std::move(line)) ? Sent::Queued : Sent::Closed;
}

bool format_output_line(uint64_t pane_id, bool extended, std::string_view bytes, const OutputQueue& output) {
  std::string line = extended ? fmt::format("%extended-output %{} 0 : ", pane_id) : fmt::format("%output %{} ", pane_id);
  escape_output(bytes, line);
  return output.send_output(pane_id, std::move(line)) != OutputQueue::Sent::Closed;
}

OutputSink make_output_sink(OutputQueue output, uint64_t pane_id, bool extended) {
  return [output = std::move(output), pane_id, extended](std::string bytes) {
    return format_output_line(pane_id, extended, bytes, output);
  };
}

uint16_t layout_checksum(std::string_view body) {
  uint16_t sum = 0;
  for (unsigned char c : body) {
    // Rotates right by one bit, the low bit moving to the top: 0x0061 becomes 0x8030.
    sum = static_cast<uint16_t>((sum >> 1) | ((sum & 1) << 15));
    sum = static_cast<uint16_t>(sum + c);
  }
  return sum;
}

// For 80 columns, 24 rows and id 0 the result is b25d,80x24,0,0,0.
std::string layout_string(uint16_t cols, uint16_t rows, uint64_t window_id) {
  const std::string body = fmt::format("{}x{},0,0,{}", cols, rows, window_id);
  return fmt::format("{:04x},{}", layout_checksum(body), body);
}

}  // namespace mq::daemon::cc
