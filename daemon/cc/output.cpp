#include "daemon/cc/output.hpp"

#include <fmt/format.h>

namespace mq::daemon::cc {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// What a lead byte asks of the bytes after it: how many continuation bytes
// (0 for a byte that cannot lead) and the range of the first of them.
struct SequenceShape {
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

SequenceShape shape_of(unsigned char lead) {
  SequenceShape shape;
  if (in(lead, 0xC2, 0xDF)) {
    shape.need = 1;
  } else if (in(lead, 0xE0, 0xEF)) {
    shape.need = 2;
    if (lead == 0xE0) shape.lo = 0xA0;  // overlong
    if (lead == 0xED) shape.hi = 0x9F;  // surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    shape.need = 3;
    if (lead == 0xF0) shape.lo = 0x90;  // overlong
    if (lead == 0xF4) shape.hi = 0x8F;  // above U+10FFFF
  }
  return shape;
}

// Appends the sequence that starts with the non-ASCII byte at `i` and moves
// past it: a valid character is copied; otherwise the maximal prefix of a
// valid sequence (at least the lead byte) becomes one U+FFFD, so a byte that
// breaks a sequence starts the next one.
void decode_non_ascii(std::string_view s, size_t& i, std::string& out) {
  const auto [need, lo, hi] = shape_of(static_cast<unsigned char>(s[i]));
  size_t end = i + 1;
  for (size_t k = 0; k < need; ++k, ++end) {
    if (end >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[end]);
    if (k == 0 ? !in(c, lo, hi) : !in(c, 0x80, 0xBF)) break;
  }
  if (need != 0 && end == i + 1 + need) {
    out.append(s.substr(i, end - i));
  } else {
    out.append(kReplacement);
  }
  i = end;
}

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
    if (b < 0x20 || b == '\\') {
      append_octal(b, out);
      ++i;
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      // Escaped bytes are ASCII and so end any sequence they interrupt,
      // exactly as if the escaped text were decoded as a whole.
      decode_non_ascii(bytes, i, out);
    }
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
    } else {
      decode_non_ascii(bytes, i, out);
    }
  }
  return out;
}

std::set<uint64_t> OutputBacklog::take_owed() {
  std::lock_guard lock(mu);
  behind.store(false);
  return std::exchange(owed, {});
}

OutputQueue::OutputQueue(async::UnboundedSender<std::string> lines, std::shared_ptr<OutputBacklog> backlog)
    : lines_(std::move(lines)), backlog_(std::move(backlog)) {}

Status OutputQueue::send(std::string line) const {
  const uint64_t size = line.size() + 1;
  backlog_->bytes.fetch_add(size);
  auto sent = lines_.send(std::move(line));
  if (!sent) backlog_->bytes.fetch_sub(size);
  return sent;
}

OutputQueue::Sent OutputQueue::send_output(uint64_t pane, std::string line) const {
  if (lines_.is_closed()) return Sent::Closed;
  if (backlog_->sealed.load()) return Sent::Dropped;
  // A pane owed a repaint shows nothing more until the repaint, so what it
  // shows is never a screen with a hole in it.
  if (backlog_->behind.load() || backlog_->bytes.load() > kOutputBacklogLimit) {
    std::lock_guard lock(backlog_->mu);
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

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Back over at most three continuation bytes to the byte that leads them.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const SequenceShape shape = shape_of(lead);
    if (shape.need < back) return 0;  // ASCII, a byte that cannot lead, or complete
    if (back >= 2 && !in(static_cast<unsigned char>(bytes[n - back + 1]), shape.lo, shape.hi)) return 0;
    return back;
  }
  return 0;
}

OutputSink make_output_sink(OutputQueue output, uint64_t pane_id, bool extended) {
  return [output = std::move(output), pane_id, extended](std::string bytes) {
    return format_output_line(pane_id, extended, bytes, output);
  };
}

uint16_t layout_checksum(std::string_view body) {
  uint16_t sum = 0;
  for (unsigned char c : body) {
    sum = static_cast<uint16_t>((sum >> 1) | ((sum & 1) << 15));
    sum = static_cast<uint16_t>(sum + c);
  }
  return sum;
}

std::string layout_string(uint16_t cols, uint16_t rows, uint64_t window_id) {
  const std::string body = fmt::format("{}x{},0,0,{}", cols, rows, window_id);
  return fmt::format("{:04x},{}", layout_checksum(body), body);
}

}  // namespace mq::daemon::cc
