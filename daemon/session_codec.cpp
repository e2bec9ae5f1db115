#include "daemon/session_codec.hpp"

#include <fmt/format.h>

#include "daemon/snapshot.hpp"
#include "daemon/terminal.hpp"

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
  return c;
}

}  // namespace mq::daemon
