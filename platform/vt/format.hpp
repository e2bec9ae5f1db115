#pragma once
// The formatter: a screen's contents, history included, as plain text, as VT
// (text with the escape sequences that reproduce its styles and hyperlinks)
// or as HTML. Rows end in '\n' (or the chosen line end); a soft-wrapped row
// can be joined to the next one.

#include <cstdint>
#include <string>

#include "platform/vt/screen.hpp"
#include "platform/vt/state.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::vt {

enum class Format : uint8_t { kPlain = 0, kVt = 1, kHtml = 2 };

struct FormatOptions {
  Format format = Format::kPlain;
  // Leave out the blanks at the end of each row.
  bool trim = true;
  // Join a soft-wrapped row to the next one instead of ending it.
  bool unwrap = false;
  // Include the history above the active area: at most its last
  // `history_rows` rows.
  bool history = true;
  std::size_t history_rows = SIZE_MAX;
  // What ends a row; "\r\n" makes VT output replayable on a terminal.
  std::string line_end = "\n";
};

// Formats the rows of `screen` into `out` (appending). The last row gets no
// line end. The palette and dynamic colours of `state` resolve colours for
// HTML; VT output keeps palette indices as they are.
void format_screen(const TerminalState& state, const Screen& screen, const FormatOptions& opts,
                   std::string& out);

// Formats the terminal's active screen (with the primary screen's history
// when it is the primary one).
void format_terminal(const Terminal& terminal, const FormatOptions& opts, std::string& out);

// The SGR sequence that sets exactly `style` from any prior state
// ("\x1b[0m" for the default style).
std::string sgr_for(const Style& style);

}  // namespace mq::vt
