#pragma once
// The snapshot codec sessions use in the daemon: the terminal's full byte
// image, streamed to the writer as it is produced.

#include "daemon/session/session.hpp"

namespace mq::daemon {

// Encodes with `encode_snapshot` and decodes with `terminal_from_snapshot`.
// An encode failure reads "snapshot encode (<fault>): <result code's text>".
SnapshotCodec snapshot_codec();

}  // namespace mq::daemon
