#include "daemon/cc/output.hpp"

#include <fmt/format.h>

namespace mq::daemon::cc {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Appends the sequence that starts with the non-ASCII byte at `i` and moves
// past it: a valid character is copied; otherwise the maximal prefix of a
// valid sequence (at least the lead byte) becomes one U+FFFD, so a byte that
// breaks a sequence starts the next one.
void decode_non_ascii(std::string_view s, size_t& i, std::string& out) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (in(lead, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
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

}  // namespace

void escape_output(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() + 16);
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 || b == '\\') {
      const char octal[4] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                             static_cast<char>('0' + (b & 7))};
      out.append(octal, 4);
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

bool format_output_line(uint64_t pane_id, bool extended, std::string_view bytes, const OutputQueue& output) {
  std::string line = extended ? fmt::format("%extended-output %{} 0 : ", pane_id) : fmt::format("%output %{} ", pane_id);
  escape_output(bytes, line);
  return output.send(std::move(line)).ok();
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
