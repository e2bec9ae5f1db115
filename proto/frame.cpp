/*
 * Turns built messages into length-prefixed frames and reassembles received bytes, however they
 * were split, into messages that own their memory. Bytes enter through feed; next cuts out one
 * whole body and passes it to ReceivedMessage::parse, which checks the segment table against the
 * limits before copying. The remaining helpers check texts and lists taken from such a message and
 * report bad input as errors.
 */
#include "proto/frame.hpp"

#include <cstring>
#include <limits>

#include <capnp/serialize.h>
#include <fmt/format.h>

#include "platform/base/endian.hpp"
#include "platform/base/utf8.hpp"

namespace mq {

namespace {

// The frame's length and the segment table are little-endian, as capnp's
// own words are.
uint32_t load_u32(const uint8_t* p) { return static_cast<uint32_t>(load_le(p, 4)); }
void store_u32(uint8_t* p, uint32_t v) { store_le(p, v, 4); }

}  // namespace

capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions o;
  o.traversalLimitInWords = kTraversalLimitWords;
  o.nestingLimit = kNestingLimit;
  return o;
}

FrameError FrameError::too_large(uint64_t bytes) {
  // Clamped because the field has 32 bits: a plain cast would turn 4294967304 bytes into 8 in the
  // error text.
  uint64_t max = std::numeric_limits<uint32_t>::max();
  return {Kind::TooLarge, {}, uint32_t(bytes > max ? max : bytes)};
}

std::string FrameError::to_string() const {
  if (kind == Kind::TooLarge)
    return fmt::format("frame of {} bytes exceeds the {} byte limit", bytes, kMaxFrameBytes);
  return fmt::format("capnp: {}", codec);
}

// The segment table is parsed here rather than by the library's flat-array
// reader, which accepts any segment count; this keeps the 511-segment limit
// and checks every size before anything is copied.
Result<std::unique_ptr<ReceivedMessage>> ReceivedMessage::parse(std::span<const uint8_t> body) {
  auto codec = [](std::string text) { return FrameError::codec_error(std::move(text)).to_error(); };
  if (body.size() < 4) return codec("message ends inside its segment table");
  // The wire holds the count minus one. Adding in 64 bits keeps 0xFFFFFFFF from wrapping to zero
  // segments and passing the limit below.
  uint64_t count = uint64_t(load_u32(body.data())) + 1;
  if (count > kMaxSegments)
    return codec(fmt::format("message has {} segments; at most {} are accepted", count, kMaxSegments));
  // The count and the sizes take 4 bytes each, rounded up to whole words: one segment needs 1
  // word, two need 2 words, the last 4 bytes being padding.
  size_t table_words = (count + 2) / 2;
  size_t table_bytes = table_words * 8;
  if (body.size() < table_bytes) return codec("message ends inside its segment table");
  std::vector<uint32_t> sizes(count);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    sizes[i] = load_u32(body.data() + 4 + 4 * i);
    total += sizes[i];
  }
  // The sum cannot overflow, as 511 sizes of 32 bits fit easily in 64.
  if (total > kTraversalLimitWords)
    return codec(fmt::format("message of {} words exceeds the traversal limit of {} words", total,
                             kTraversalLimitWords));
  // The subtraction cannot wrap, since the table is known to fit by now. Dividing rounds down, so
  // a partial word at the end does not count as segment data.
  if ((body.size() - table_bytes) / 8 < total)
    return codec(fmt::format("message announces {} words of segments but the frame holds {} bytes",
                             total, body.size() - table_bytes));

  std::unique_ptr<ReceivedMessage> m(new ReceivedMessage());
  // The copy gives the words the alignment capnp needs, which a body starting 4 bytes into a frame
  // need not have.
  m->words_ = kj::heapArray<capnp::word>(total);
  if (total) std::memcpy(m->words_.begin(), body.data() + table_bytes, total * 8);
  m->segments_ = kj::heapArray<kj::ArrayPtr<const capnp::word>>(count);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    // The segments point into words_ and the reader refers to segments_, so neither array may be
    // replaced while the reader is in use.
    m->segments_[i] = kj::arrayPtr(m->words_.begin() + at, sizes[i]);
    at += sizes[i];
  }
  try {
    m->reader_ = kj::heap<capnp::SegmentArrayMessageReader>(m->segments_.asPtr(), reader_options());
  } catch (const kj::Exception& e) {
    return codec(e.getDescription().cStr());
  }
  return m;
}

Status append_frame(Bytes& out, capnp::MessageBuilder& message) {
  auto segments = message.getSegmentsForOutput();
  size_t words = capnp::computeSerializedSizeInWords(segments);
  if (words > kMaxFrameWords) return FrameError::too_large(uint64_t(words) * 8).to_error();
  size_t start = out.size();
  out.resize(start + 4 + words * 8);
  uint8_t* p = out.data() + start;
  store_u32(p, uint32_t(words * 8));
  p += 4;
  // Must round as parse does; the size computed above already includes this table, so the segments
  // end exactly at the end of the resized buffer.
  size_t table_bytes = (segments.size() + 2) / 2 * 8;
  std::memset(p, 0, table_bytes);
  store_u32(p, uint32_t(segments.size() - 1));
  for (size_t i = 0; i < segments.size(); ++i) store_u32(p + 4 + 4 * i, uint32_t(segments[i].size()));
  p += table_bytes;
  for (auto seg : segments) {
    std::memcpy(p, seg.begin(), seg.size() * 8);
    p += seg.size() * 8;
  }
  return ok();
}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
  // A fully consumed buffer is reset without moving anything. Otherwise the consumed front must be
  // more than half of the buffer, so that a move copies fewer bytes than it frees.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kReadChunkBytes && start_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<Result<InMessage>> FrameDecoder::next() {
  size_t have = buffered();
  if (have < 4) return std::nullopt;
  uint32_t n = load_u32(buf_.data() + start_);
  // start_ stays on this prefix, so further calls return the same error and no later frame is
  // reached.
  if (n > kMaxFrameBytes) return Result<InMessage>(FrameError::too_large(n).to_error());
  if (have - 4 < n) return std::nullopt;
  std::span<const uint8_t> body(buf_.data() + start_ + 4, n);
  // The body is a view into buf_, so parse has to finish copying before the buffer is cleared
  // below. start_ advances even when parsing failed, and the following call goes on with the next
  // frame.
  auto parsed = ReceivedMessage::parse(body);
  start_ += 4 + size_t(n);
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return parsed;
}

Bytes FrameDecoder::take_buffered() {
  Bytes rest(buf_.begin() + ptrdiff_t(start_), buf_.end());
  buf_.clear();
  start_ = 0;
  return rest;
}

Error not_in_schema(uint64_t value) {
  return err("Enum value or union discriminant {} was not present in the schema.", value);
}

Error decode_error(const kj::Exception& e) { return Error(e.getDescription().cStr()); }

Status check_utf8(std::span<const uint8_t> s) {
  const std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
  const std::size_t at = utf8::valid_prefix(text);
  if (at == text.size()) return ok();
  // The text was cut inside a character when the incomplete tail is all that follows the valid
  // prefix; otherwise a wrong byte stands at that index.
  if (utf8::incomplete_tail(text) == text.size() - at) return err("incomplete utf-8 byte sequence from index {}", at);
  return err("invalid utf-8 sequence from index {}", at);
}

Result<std::string> text_to_string(capnp::Text::Reader text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.begin()), text.size());
  MQ_TRY(check_utf8(bytes));
  return std::string(text.begin(), text.size());
}

Result<std::optional<std::string>> text_to_optional_string(capnp::Text::Reader text) {
  auto s = MQ_TRY(text_to_string(text));
  if (s.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(s));
}

Status check_struct_list(capnp::AnyList::Reader list) {
  if (list.size() == 0) return ok();
  // Elements of one list share a layout, so the first speaks for the rest. One pointer and no data
  // makes 8 bytes and passes; an empty struct makes 0 and is refused.
  auto first = list.as<capnp::List<capnp::AnyStruct>>()[0];
  size_t bytes = first.getDataSection().size() + first.getPointerSection().size() * sizeof(capnp::word);
  if (bytes >= sizeof(capnp::word)) return ok();
  return err("a list of {} elements of {} bytes each claims more than its frame holds", list.size(), bytes);
}

Result<std::vector<std::string>> read_text_list(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  // One text that is not UTF-8 fails the whole list.
  for (auto t : list) out.push_back(MQ_TRY(text_to_string(t)));
  return out;
}

void write_text_list(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& strings) {
  // Stops at the shorter of the two; surplus list elements stay unset, and surplus strings are not
  // written.
  for (unsigned i = 0; i < list.size() && i < strings.size(); ++i)
    list.set(i, kj::StringPtr(strings[i].c_str(), strings[i].size()));
}

Bytes to_bytes(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

}  // namespace mq
