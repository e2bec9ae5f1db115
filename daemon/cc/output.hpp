#pragma once
// Pane bytes as control-mode text: the octal escaping of control bytes and
// backslashes, the "%output" and "%extended-output" lines that carry a chunk
// of pane output, and the layout string of a window holding one pane.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/async/channel.hpp"

namespace mq::daemon::cc {

// The client's output line queue: finished lines without their line feed.
using OutputQueue = async::UnboundedSender<std::string>;

// Appends `bytes` to `out`: every byte below 0x20 and the backslash become a
// backslash and three octal digits; the rest is decoded as UTF-8 on its own,
// each maximal invalid or incomplete sequence becoming U+FFFD.
void escape_output(std::string_view bytes, std::string& out);

// `bytes` decoded as UTF-8, each maximal invalid or incomplete sequence
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Queues "%output %{id} " (or "%extended-output %{id} 0 : " when `extended`)
// followed by the escaped chunk. False, with nothing queued, once the queue
// is closed.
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
