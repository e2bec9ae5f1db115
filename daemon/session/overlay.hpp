#pragma once
// The prompt overlay: a thread per prompted terminal that keeps its own copy
// of the session's screen, repaints the client's terminal from it at most
// once per 25 ms batch of changes and draws a bordered prompt box on top.
// Every frame leaves the thread as one buffer, handed to the caller's sink.
//
//   auto handle = start_overlay(sink, product_name(), lines, "0;30;43");
//   modal.set(Modal::Overlay{handle->sender});
//   ... ask for a fresh snapshot; output and snapshots reach the overlay
//   through the modal ...
//   auto modes = overlay_state(*handle);
//   handle.reset();  // with the modal's sender gone too, the thread ends
//   modal.set(Modal::Repaint{modes});

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/session/modal.hpp"
#include "platform/base/error.hpp"

namespace mq::daemon {

// Takes one painted frame; returns false when whatever consumes the frames
// is gone, which ends the overlay. Runs on the overlay thread.
using OverlaySink = std::function<bool(std::string frame)>;

// The modes of the overlay's first snapshot, recorded once by its thread.
struct RecordedModes {
  std::mutex mutex;
  std::optional<TerminalModes> modes;
};

struct OverlayHandle {
  OverlaySender sender;
  std::shared_ptr<RecordedModes> modes;
};

// Starts the "modal-overlay" thread. Nothing is painted before the first
// snapshot arrives. Fails only when the thread cannot be created.
Result<OverlayHandle> start_overlay(OverlaySink sink, std::string title, std::vector<std::string> lines,
                                    std::string sgr);

// The modes of the first snapshot the overlay decoded; absent before that.
std::optional<TerminalModes> overlay_state(const OverlayHandle& handle);

// Appends the prompt box for a cols x rows terminal: nothing when the
// terminal is narrower than 8 columns or shorter than 3 rows. Widths count
// characters. Control characters of the title and lines (C0, DEL and C1; the
// title comes from programs and viewers) are painted as U+FFFD.
void draw_box(uint16_t cols, uint16_t rows, std::string_view title, const std::vector<std::string>& lines,
              std::string_view sgr, std::string& out);

}  // namespace mq::daemon
