/*
 * Replays the bytes through a fresh Parser whose handler only notes that something acted, then
 * tests the state reached, the shape of the bytes and the noted actions in that order, so the
 * first failing test picks the result.
 */
#include "platform/vt/parser.hpp"

#include <algorithm>

namespace mq::vt {
namespace {

// Notes whether anything acted. Entering a DCS string and collecting its
// bytes only moves the parser; everything else is an action.
struct ActionProbe {
  bool acted = false;
  void print(char32_t) { acted = true; }
  void print_ascii(const char*, size_t) { acted = true; }
  void print_text(const char32_t*, size_t) { acted = true; }
  void execute(uint8_t) { acted = true; }
  void csi_dispatch(const Params&, Intermediates, uint8_t) { acted = true; }
  void esc_dispatch(Intermediates, uint8_t) { acted = true; }
  void osc_dispatch(std::string_view, uint8_t) { acted = true; }
  void dcs_hook(const Params&, Intermediates, uint8_t) {}
  void dcs_put(std::string_view) {}
  void dcs_unhook() { acted = true; }
};

}  // namespace

PendingCheck validate_pending_input(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return PendingCheck::Valid;
  ActionProbe probe;
  Parser<ActionProbe> parser(probe);
  bool acted = false;
  for (uint8_t b : bytes) {
    parser.feed(&b, 1);
    acted = acted || probe.acted;
  }
  // Comes before the look at `acted`: a plain "A" prints, yet gives NoPendingState.
  if (parser.at_rest()) return PendingCheck::NoPendingState;
  if (parser.state() != State::Ground) {
    // Each ESC restarts the capture, so 1B 5B 31 1B 5B is pending only as its last two bytes.
    size_t escapes = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), uint8_t{0x1B}));
    if (escapes != 1 || bytes[0] != 0x1B) return PendingCheck::NonCanonicalContinuation;
  } else {
    bool lead = bytes[0] >= 0xC0;
    // Three bytes is the most an unfinished character can hold: E2 82 passes, 41 E2 82 fails on
    // its lead.
    bool rest = bytes.size() <= 3 && std::all_of(bytes.begin() + 1, bytes.end(), [](uint8_t b) {
                  return b >= 0x80 && b <= 0xBF;
                });
    if (!lead || !rest) return PendingCheck::NonCanonicalContinuation;
  }
  // 1B 5B 0D 31 gets here with one ESC, but its CR was executed.
  return acted ? PendingCheck::ReplayWouldCommit : PendingCheck::Valid;
}

}  // namespace mq::vt
