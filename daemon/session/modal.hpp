#pragma once
// Painting a session's screen onto a client's real terminal, and the modal:
// the per-terminal switch that decides whether session output goes straight
// through, goes to an open prompt overlay, or whether the next snapshot is
// painted in full first.
//
//   Modal modal = Modal::repaint();              // attach: paint the first snapshot
//   if (auto out = paint_snapshot(modal, snap, tail)) write(*out);
//   if (auto out = pass_output(modal, chunk)) write(*out);

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/base/error.hpp"
#include "platform/vt/render.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::daemon {

// The modes of a terminal that change what keys send and how later bytes
// land.
struct TerminalModes {
  bool alternate_screen = false;
  bool insert = false;           // ANSI 4
  bool cursor_keys = false;      // DEC 1
  bool keypad = false;           // DEC 66
  bool autowrap = false;         // DEC 7
  bool mouse_normal = false;     // DEC 1000
  bool mouse_button = false;     // DEC 1002
  bool mouse_any = false;        // DEC 1003
  bool mouse_utf8 = false;       // DEC 1005
  bool mouse_sgr = false;        // DEC 1006
  bool bracketed_paste = false;  // DEC 2004
  bool newline = false;            // ANSI 20
  bool reverse_video = false;      // DEC 5
  bool mouse_x10 = false;          // DEC 9
  bool cursor_blink = false;       // DEC 12
  bool reverse_wrap = false;       // DEC 45
  bool focus_events = false;       // DEC 1004
  bool alternate_scroll = false;   // DEC 1007
  bool mouse_urxvt = false;        // DEC 1015
  bool mouse_sgr_pixels = false;   // DEC 1016
  bool grapheme_clusters = false;  // DEC 2027
  uint8_t cursor_style = 0;        // DECSCUSR's parameter; 0 the terminal's own
  bool operator==(const TerminalModes&) const = default;
};

// Modes that differ from `m` in every field, the screen choice excepted: a
// switch from them to `m` writes every mode.
TerminalModes every_mode_changed(const TerminalModes& m);

// Never fails: a mode that cannot be read reads as off.
TerminalModes terminal_property(const vt::Terminal& term);

// The style last written to the client's terminal, or the one a cell needs.
struct PaintStyle {
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  std::optional<vt::Rgb> fg;
  std::optional<vt::Rgb> bg;
  bool operator==(const PaintStyle&) const = default;
};

// Appends one complete SGR sequence for `style`, starting with a reset.
void sgr_color(const PaintStyle& style, std::string& out);

// Appends what switches a terminal from `from`'s modes to `to`'s, for every
// mode that differs (the screen choice excepted).
void dec_mode_sequence(const TerminalModes& from, const TerminalModes& to, std::string& out);

// What painting goes through; reused from frame to frame, it keeps the
// change tracking (which rows changed since the last paint).
struct Painter {
  vt::RenderState render;
};

Result<Painter> new_painter();

struct PaintedCursor {
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = true;
  bool operator==(const PaintedCursor&) const = default;
};

// Appends the terminal's rows: with `full`, every row (painted over, never
// cleared: a clear would push the screen into the terminal's scrollback);
// otherwise only the rows that changed since this painter's last paint. On
// failure the buffer is left half written and must be discarded.
Result<PaintedCursor> paint_rows(Painter& painter, vt::Terminal& term, bool full, std::string& out);

// ASCII in G0 to G3, G0 shifted in: a fresh terminal's character sets.
inline constexpr std::string_view kNeutralCharsets = "\x1b(B\x1b)B\x1b*B\x1b+B\x0f";

// Puts what changes where painted text lands back to a fresh terminal's,
// screen content aside: origin mode, the margins, insert mode and the
// character sets. Leaving origin mode and resetting the margins home the
// cursor.
void neutral_layout(std::string& out);

// Snapshot bytes, shared and never copied on the way to an overlay.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The complete repaint of a client's terminal from a decoded terminal.
// Without `previous` the client's screen choice and modes are left alone.
// With them the terminal is brought to the decoded terminal's state: its
// modes, the primary screen beneath an alternate one, scroll region and
// margins, origin mode, tab stops, character sets, saved cursor, pen and a
// cursor waiting to wrap.
Result<std::string> paint_decoded(vt::Terminal& term, const std::optional<TerminalModes>& previous,
                                  std::string_view tail);
// The same from snapshot bytes; decoding errors carry the context "snapshot
// decoder" (the bytes do not open) or "snapshot decode".
Result<std::string> paint_terminal(std::span<const uint8_t> snapshot, const std::optional<TerminalModes>& previous,
                                   std::string_view tail);

// The messages an overlay thread accepts.
struct LoadSnapshot {
  SharedBytes snapshot;
};
struct FeedOutput {
  std::shared_ptr<const std::string> chunk;
};
struct ResizeTerminal {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
struct ShowPrompt {
  std::vector<std::string> lines;
  std::string sgr;
};
using OverlayMsg = std::variant<LoadSnapshot, FeedOutput, ResizeTerminal, ShowPrompt>;
using OverlaySender = async::UnboundedSender<OverlayMsg>;

// One per client terminal, owned by the task that writes to it.
class Modal {
 public:
  struct Passthrough {};
  struct Overlay {
    OverlaySender sender;
  };
  struct Repaint {
    std::optional<TerminalModes> modes;
  };
  using State = std::variant<Passthrough, Overlay, Repaint>;

  static Modal passthrough() { return Modal(Passthrough{}); }
  static Modal overlay(OverlaySender sender) { return Modal(Overlay{std::move(sender)}); }
  static Modal repaint(std::optional<TerminalModes> modes = std::nullopt) { return Modal(Repaint{modes}); }

  // Replaces the state; a replaced overlay's sender is dropped.
  void set(State s) { state_ = std::move(s); }
  const State& state() const { return state_; }
  bool is_passthrough() const { return std::holds_alternative<Passthrough>(state_); }
  bool is_overlay() const { return std::holds_alternative<Overlay>(state_); }
  bool is_repaint() const { return std::holds_alternative<Repaint>(state_); }

 private:
  explicit Modal(State s) : state_(std::move(s)) {}
  friend std::optional<std::string> paint_snapshot(Modal&, SharedBytes, std::string_view);
  friend std::optional<std::string> paint_screens(Modal&, vt::Terminal&);
  friend std::optional<std::string> pass_output(Modal&, std::string);
  State state_;
};

// What to write to the client's terminal for a snapshot, if anything.
std::optional<std::string> paint_snapshot(Modal& modal, SharedBytes snapshot, std::string_view tail);
// What to write for the screens of a snapshot that is still arriving (the
// terminal its first phase decoded), if the modal waits for a repaint; the
// modal then passes output through. The snapshot's pending bytes are
// written after it, when the snapshot has ended.
std::optional<std::string> paint_screens(Modal& modal, vt::Terminal& screens);
// What to write for a chunk of output, if anything.
std::optional<std::string> pass_output(Modal& modal, std::string chunk);

}  // namespace mq::daemon
