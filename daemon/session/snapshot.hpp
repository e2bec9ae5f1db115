#pragma once
// The snapshot: the byte image of a terminal's whole state (size, margins,
// modes, colours, palette, tab stops, title and working directory, both
// screens with their cursors and every row of the active areas and the
// history, and the unfinished escape sequence the program was sending).
//
//   "VEVEVIZI" u16 version 1, then checksummed sections (u16 kind, u32
//   length, u32 CRC-32C over kind, length and payload, payload): the state
//   (1), each screen (2) followed by the pages (3) of its active area, the
//   pending input (7), the first digest (5), each screen's history (4)
//   followed by its older pages newest first, and the final digest (6). The
//   digests are BLAKE3 over every byte before the digest section.
//
// The format is read by the next build of the daemon after an upgrade, so
// every byte is fixed. Entry points return the library's int result codes
// (vt::kOk, vt::kInvalidValue, ...).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/session/snapshot_image.hpp"
#include "platform/base/error.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::daemon {

// Why an encode or a decode failed.
enum class SnapshotFault : uint8_t {
  kNone,
  // Encoding.
  kContinuationDisabled,
  kContinuationUnavailable,
  kOverflow,
  kNoPendingState,
  kNonCanonicalContinuation,
  kReplayWouldCommit,
  kInvalidDimensions,
  kInvalidScrollingRegion,
  kInvalidActiveScreenKey,
  kInvalidPreviousCodepoint,
  kInvalidTabStops,
  kStringTooLong,
  kInvalidPalette,
  kPayloadTooLarge,
  kPageCountOverflow,
  kInvalidCharsetState,
  kInvalidWideCell,
  kTooManyGraphemes,
  kInvalidUri,
  kInvalidExplicitId,
  kWriteFailed,
  kByteCountLimit,
  kOutOfMemory,
  // Decoding.
  kEndOfStream,
  kInvalidTag,
  kInvalidMagic,
  kUnsupportedVersion,
  kUnexpectedRecordTag,
  kPayloadNotExhausted,
  kInvalidChecksum,
  kInvalidDigest,
  kInvalidScreenCount,
  kUnexpectedScreenKey,
  kDuplicateScreen,
  kContinuationLimitExceeded,
  kInvalidContinuation,
  kInvalidKey,
  kInvalidPageCount,
  kInvalidPageDimensions,
  kNoPages,
  kInsufficientRows,
  kUnexpectedHistoryKey,
  kDuplicateHistory,
  kRowCountOverflow,
  kPageSizeOverflow,
  kInvalidDestinationCapacity,
  kInvalidKind,
  kInvalidRowCellCount,
  kDecoderNotReady,
  kDecoderFailed,
};

std::string_view fault_name(SnapshotFault f);
// The result code of a fault on either side.
int encode_result(SnapshotFault f);
int decode_result(SnapshotFault f);

// Receives the snapshot in pieces, in order; false ends the encode.
using SnapshotWriter = std::function<bool(std::span<const uint8_t>)>;

// Encodes `term` into an image whose first piece holds everything through
// the first digest and whose history pieces are shared with the pages that
// keep them (see `vt::Page::encoded`): a page that has not changed since
// the last snapshot is not encoded again. The terminal's content is only
// read; what it keeps are those encoded sections.
int encode_snapshot(const vt::Terminal* term, SharedImage& out, SnapshotFault* fault = nullptr);
Result<SharedImage> snapshot_image(const vt::Terminal& term);

// Encodes `term` through `write`. The terminal is only read. `fault`, when
// given, receives the reason of a failure. An unfinished control string that
// overflowed the terminal's pending-input capture is left out, as though the
// program had cancelled it (logged once per terminal).
int encode_snapshot(const vt::Terminal* term, const SnapshotWriter& write,
                    SnapshotFault* fault = nullptr);
// Into a growable buffer; the error text is the result code's.
Result<std::vector<uint8_t>> encode_snapshot(const vt::Terminal& term);

// The largest pending-input section a decoder accepts by default.
inline constexpr uint64_t kSnapshotPendingLimit = 68'157'440;

// Reads a snapshot held in memory, in place; the bytes must outlive the
// decoder and stay unchanged while it reads.
class SnapshotDecoder {
 public:
  // kInvalidValue for a null input with a non-zero length.
  static int create(const uint8_t* data, size_t len, std::unique_ptr<SnapshotDecoder>& out);
  ~SnapshotDecoder();
  SnapshotDecoder(const SnapshotDecoder&) = delete;
  SnapshotDecoder& operator=(const SnapshotDecoder&) = delete;

  // The whole decode: the active state, then every history page. A second
  // call, or one after a failure, gives kInvalidValue.
  int finish(std::unique_ptr<vt::Terminal>& out);
  // The active state alone: everything through the first digest, the
  // terminal without history. The bytes after it are not read.
  int begin(std::unique_ptr<vt::Terminal>& out);
  // The whole decode in two steps, for a caller that needs the screens
  // before the history: the terminal of the screens, once the history after
  // them has been read past (each section's kind, length and CRC, and the
  // final digest), so that the snapshot is known to be whole. The history
  // pages are then added by `finish_history`; until it returns, nothing else
  // may use the terminal, and the bytes must stay as they are.
  int begin_history_later(std::unique_ptr<vt::Terminal>& out);
  // Adds the history pages to the terminal `begin_history_later` gave, as
  // `finish` would have. A history that passed the checks and still does not
  // decode leaves the pages read before it.
  int finish_history(vt::Terminal& term);
  // With `on`, the history pages of `finish` keep the sections they were
  // read from, so that the terminal's next snapshot takes them as they are
  // (see `vt::Page::encoded`); the bytes count against its scrollback limit.
  void keep_sections(bool on) { keep_sections_ = on; }
  SnapshotFault fault() const { return fault_; }
  // Input bytes read so far.
  size_t consumed() const { return pos_; }

  struct Impl;

 private:
  SnapshotDecoder(const uint8_t* data, size_t len);
  int decode(std::unique_ptr<vt::Terminal>& out, bool with_history);
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  // 0 not started, 1 active state decoded, 2 finished, 3 failed, 4 history to follow
  int phase_ = 0;
  // Between `begin_history_later` and `finish_history`.
  std::unique_ptr<Impl> later_;
  bool keep_sections_ = false;
  SnapshotFault fault_ = SnapshotFault::kNone;
  friend struct Impl;
};

// Reads a snapshot as it arrives in pieces of any size: the terminal of its
// screens as soon as they are in, while the history that follows is read
// past, section by section (kinds, CRCs, the history sections' fields and
// the final digest), neither kept nor applied. A viewer that shows the
// screen needs nothing more.
class SnapshotFeed {
 public:
  SnapshotFeed();
  // `announced` is the length the sender gave for the whole snapshot: room
  // for the screens is kept from the start (up to a bound), so that they are
  // not copied again each time the buffer grows.
  explicit SnapshotFeed(uint64_t announced);
  ~SnapshotFeed();
  SnapshotFeed(const SnapshotFeed&) = delete;
  SnapshotFeed& operator=(const SnapshotFeed&) = delete;

  // Takes the next piece; a failure is final.
  int feed(std::span<const uint8_t> piece);
  // True once the screens are decoded (and stays so).
  bool screens_ready() const { return ready_; }
  // The terminal of the screens, once; null before they are in.
  std::unique_ptr<vt::Terminal> take_screens() { return std::move(screens_); }
  // Before the screens are in: every byte fed so far, handed back to a
  // caller that decodes the whole snapshot instead. The feed is spent.
  std::vector<uint8_t> take_front() { return std::move(front_); }
  // The final digest was read and matched.
  bool complete() const { return complete_; }
  bool failed() const { return failed_; }
  SnapshotFault fault() const { return fault_; }

 private:
  struct Rest;
  int read_rest(std::span<const uint8_t> in);
  void close_section();
  void fail_with(SnapshotFault f);

  std::vector<uint8_t> front_;
  std::unique_ptr<vt::Terminal> screens_;
  std::unique_ptr<Rest> rest_;
  bool ready_ = false;
  bool complete_ = false;
  bool failed_ = false;
  SnapshotFault fault_ = SnapshotFault::kNone;
};

// Whether a decoded terminal's history pages keep the sections they were
// read from: worth it where the terminal is encoded again (a daemon taking
// over sessions), not where it is only shown.
enum class KeptSections : uint8_t { kDropped, kKept };

// Decodes a snapshot into a new terminal that keeps no pending-input capture
// (errors: "snapshot decoder" or "snapshot decode" over the result code).
Result<std::unique_ptr<vt::Terminal>> terminal_from_snapshot(std::span<const uint8_t> snapshot,
                                                             KeptSections kept = KeptSections::kDropped);

}  // namespace mq::daemon
