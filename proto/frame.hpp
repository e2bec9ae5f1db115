#pragma once
// Frames: every message on every stream is a u32 little-endian byte count
// followed by one message in the standard unpacked Cap'n Proto stream
// serialisation. This header holds the byte-level encoder and decoder, the
// received-message type with its reader limits, and the helpers every message
// reader shares (texts, not-in-schema values, Cap'n Proto exceptions).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/any.h>
#include <capnp/blob.h>
#include <capnp/list.h>
#include <capnp/message.h>
#include <kj/exception.h>

#include "platform/base/error.hpp"

namespace mq {

using Bytes = std::vector<uint8_t>;

// A frame is a 4-byte little-endian length, then one capnp message. The
// length bounds what a peer can make a reader hold before the frame is
// whole: a frame announced past 1 MiB is a TooLarge error ("frame of N
// bytes exceeds the 1048576 byte limit") and not waited for, and
// a message built past it is refused before a byte of it is sent. Lists
// that could outgrow it (sessions, approvals) are cut to fit one frame.
inline constexpr uint32_t kMaxFrameBytes = 1'048'576;
// The same limit in capnp's 8-byte words, which is how a builder measures.
inline constexpr size_t kMaxFrameWords = kMaxFrameBytes / 8;
static_assert(kMaxFrameWords == 131'072);
// The words a reader may visit in one message, each visit counted: pointers
// that reach the same data again would otherwise let a 1 MiB frame make a
// reader walk without end. 32 times a whole frame's words leaves every
// honest message far inside it; past it the message is refused.
inline constexpr uint64_t kTraversalLimitWords = 4'194'304;
// How deep structs and lists may nest in a received message (capnp's own
// default is 64). The schemas nest a few levels; a deeper message is
// refused, which also bounds the reader's recursion.
inline constexpr int kNestingLimit = 32;
// Segments of one received message: 511, so that the segment table (a
// 4-byte count, then 4 bytes a segment) is at most 2 KiB. A builder starts
// with one large segment and adds few; more is refused before the table is
// read further.
inline constexpr uint32_t kMaxSegments = 511;
// A built message's first segment, 8 KiB: most messages fit in it and cost
// one allocation; a larger one grows by further segments.
inline constexpr unsigned kFirstSegmentWords = 1'024;
// What one read of a stream asks for. The decoder also moves what it holds
// to the front of its buffer only once more than this has been consumed,
// so that a stream of small frames does not copy at every frame.
inline constexpr size_t kReadChunkBytes = 65'536;
// The frames a writer gathers before it writes them out in one call; a
// frame that must go at once (a snapshot) flushes earlier.
inline constexpr size_t kSendBufferBytes = 65'536;

// The reader options every received message is read with.
capnp::ReaderOptions reader_options();

// A message being built: first segment of 1,024 words, further segments as
// it grows.
class OutMessage : public capnp::MallocMessageBuilder {
 public:
  OutMessage() : capnp::MallocMessageBuilder(kFirstSegmentWords) {}
};

// The framing error; callers see it as an `Error` with the display text, of
// kind TooLarge past the size limit.
struct FrameError {
  enum class Kind { Codec, TooLarge };
  Kind kind;
  std::string codec;   // Codec: the decoder's own text
  uint32_t bytes = 0;  // TooLarge: the byte count

  static FrameError too_large(uint64_t bytes);
  static FrameError codec_error(std::string text) { return {Kind::Codec, std::move(text), 0}; }
  std::string to_string() const;
  Error to_error() const { return Error(to_string(), kind == Kind::TooLarge ? ErrorKind::TooLarge : ErrorKind::Failed); }
};

// A received message. It owns a copy of its segments, so it stays valid while
// further frames are read, and keeps the reader limits for every access.
class ReceivedMessage {
 public:
  // Parses one stream-serialised message; bytes after its last segment are
  // ignored. Failures are Codec frame errors.
  static Result<std::unique_ptr<ReceivedMessage>> parse(std::span<const uint8_t> body);

  template <typename T>
  Result<typename T::Reader> root();

  capnp::MessageReader& reader() { return *reader_; }

 private:
  ReceivedMessage() = default;
  kj::Array<capnp::word> words_;
  kj::Array<kj::ArrayPtr<const capnp::word>> segments_;
  kj::Own<capnp::SegmentArrayMessageReader> reader_;
};

using InMessage = std::unique_ptr<ReceivedMessage>;

// Appends one frame for `message` to `out` (queue_frame on a byte buffer).
// A message over 131,072 words is refused and `out` is left as it was.
Status append_frame(Bytes& out, capnp::MessageBuilder& message);

// Reassembles frames from bytes as they arrive from a stream.
class FrameDecoder {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next complete frame's message; nullopt when more bytes are needed.
  // A prefix above the limit is an error that consumes nothing; a body that
  // does not parse is an error that consumes the frame.
  std::optional<Result<InMessage>> next();
  // The bytes received and not yet consumed, in order; the decoder is empty
  // afterwards.
  Bytes take_buffered();
  size_t buffered() const { return buf_.size() - start_; }

 private:
  Bytes buf_;
  size_t start_ = 0;
};

// ---- helpers shared by every message reader

// "Enum value or union discriminant {} was not present in the schema."
Error not_in_schema(uint64_t value);
// A Cap'n Proto exception as a decoding error.
Error decode_error(const kj::Exception& e);
// Checks that a byte string is UTF-8 (no overlong forms, no surrogates).
Status check_utf8(std::span<const uint8_t> bytes);

// Texts: a received text as a string, failing when it is not UTF-8; the
// optional form reads an empty (or null) text as absent.
Result<std::string> text_to_string(capnp::Text::Reader text);
Result<std::optional<std::string>> text_to_optional_string(capnp::Text::Reader text);
// Struct lists: Cap'n Proto lets a list of zero-size (or byte-size) elements
// claim millions of elements in a few bytes, since such elements take no word
// of their own. A reader refuses a struct list whose elements are under a
// word each before it materialises one, so that no list it builds is longer
// than its frame has words.
Status check_struct_list(capnp::AnyList::Reader list);

Result<std::vector<std::string>> read_text_list(capnp::List<capnp::Text>::Reader list);
// Writes element i of an already sized text list from strings[i].
void write_text_list(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& strings);
// Writes an optional text: absent as an empty text, never a null pointer.
inline kj::StringPtr optional_text(const std::optional<std::string>& s) {
  return s ? kj::StringPtr(s->c_str(), s->size()) : kj::StringPtr("");
}
Bytes to_bytes(capnp::Data::Reader data);
inline capnp::Data::Reader as_data(std::span<const uint8_t> bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

// Runs `fn` (which returns a Result) and turns a Cap'n Proto exception thrown
// while reading into a decoding error.
template <typename Fn>
auto guard_decode(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const kj::Exception& e) {
    return decode_error(e);
  }
}

template <typename T>
Result<typename T::Reader> ReceivedMessage::root() {
  return guard_decode([&]() -> Result<typename T::Reader> { return reader_->getRoot<T>(); });
}

}  // namespace mq
