/*
 * Builds the set of functions that turn a terminal into snapshot bytes and back. Encoding either
 * streams to a writer or yields an image; decoding either restores everything at once or returns
 * the screens first, with a closure that adds the history later. Result codes become errors with
 * context.
 */
#include "daemon/session/session_codec.hpp"

#include <fmt/format.h>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"

namespace mq::daemon {

SnapshotCodec snapshot_codec() {
  SnapshotCodec c;
  c.encode = [](const vt::Terminal& term, const std::function<bool(std::span<const uint8_t>)>& write) -> Status {
    SnapshotFault fault = SnapshotFault::kNone;
    int rc = encode_snapshot(&term, write, &fault);
    if (rc != vt::kOk)
      return TerminalError::from_code(rc).to_error().context(fmt::format("snapshot encode ({})", fault_name(fault)));
    return ok();
  };
  // The decoded history keeps its sections: the first snapshot after an
  // upgrade encodes only the screens.
  c.decode = [](std::span<const uint8_t> bytes) { return terminal_from_snapshot(bytes, KeptSections::kKept); };
  c.image = [](const vt::Terminal& term) { return snapshot_image(term); };
  c.decode_split = [](HeldBytes bytes) -> Result<SplitTerminal> {
    std::unique_ptr<SnapshotDecoder> decoder;
    int rc = SnapshotDecoder::create(bytes.bytes.data(), bytes.bytes.size(), decoder);
    if (rc != vt::kOk) return TerminalError::from_code(rc).to_error().context("snapshot decoder");
    // Read while the history is decoded, so it has to be set before the closure runs.
    decoder->keep_sections(true);
    SplitTerminal split;
    // Also checks the CRCs and final digest of the undecoded history, so corrupt bytes fail here,
    // before any screen is handed out.
    rc = decoder->begin_history_later(split.screens);
    if (rc == vt::kOk && !split.screens) rc = vt::kOutOfMemory;
    if (rc != vt::kOk)
      return TerminalError::from_code(rc).to_error().context(
          fmt::format("snapshot decode ({})", fault_name(decoder->fault())));
    // The decoder reads in place: it keeps the bytes until the history is in.
    split.history = [decoder = std::shared_ptr<SnapshotDecoder>(std::move(decoder)),
                     owner = std::move(bytes.owner)](vt::Terminal& term) -> Status {
      // Works once: a second call gets kInvalidValue. Pages are added only if `term` still has the
      // screens built above.
      int rc = decoder->finish_history(term);
      if (rc != vt::kOk)
        return TerminalError::from_code(rc).to_error().context(
            fmt::format("history decode ({})", fault_name(decoder->fault())));
      return ok();
    };
    return split;
  };
  return c;
}

}  // namespace mq::daemon
