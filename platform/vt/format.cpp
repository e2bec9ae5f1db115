/*
 * Turns rows of a terminal screen into plain text, text with VT escape sequences, or an HTML
 * block, appended to the caller's string. format_screen works out the first row wanted, walks the
 * pages and hands the rows to a Writer between one begin() and one end(). The Writer remembers the
 * style and link last written and emits markup when a cell differs from them, so rows must go in
 * from top to bottom.
 */
#include "platform/vt/format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/vt/render.hpp"

namespace mq::vt {
namespace {

// Adds the SGR parameters of one colour, led by ';', and nothing for an unset colour. Palette
// index 1 as foreground gives ";31", index 9 gives 30 + 60 + 9 - 8, so ";91", and index 200 gives
// ";38;5;200". Underline colour has no short codes, so index 1 there is ";58;5;1".
void append_color(std::string& out, const Color& c, int base) {
  // base 30 foreground, 40 background, 50 underline colour (58 only).
  if (c.kind == Color::kPalette) {
    uint8_t i = c.index();
    if (base != 50 && i < 8) {
      out += fmt::format(";{}", base + i);
    } else if (base != 50 && i < 16) {
      out += fmt::format(";{}", base + 60 + i - 8);
    } else {
      out += fmt::format(";{}8;5;{}", base / 10, i);
    }
  } else if (c.kind == Color::kRgb) {
    out += fmt::format(";{}8;2;{};{};{}", base / 10, c.r, c.g, c.b);
  }
}

void append_html_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// Link ids and URIs without the bytes that would end or break the OSC
// string when the output is parsed again.
std::string osc_safe(std::string_view s) {
  std::string out;
  // Without the cast, bytes from 0x80 up, as in UTF-8 text, would compare as negative where char
  // is signed and be dropped.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

std::string css_color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// Builds the inline CSS of a style. An empty result means no span is needed: unset colours are
// left out and inherited from the enclosing pre.
std::string html_style(const TerminalState& state, const Style& s) {
  const Rgb dfg = state.foreground.effective().value_or(kDefaultForeground);
  const Rgb dbg = state.background.effective().value_or(kDefaultBackground);
  std::string css;
  bool has_fg = s.fg.kind != Color::kNone;
  bool has_bg = s.bg.kind != Color::kNone;
  Rgb fg = resolve_color(s.fg, state.palette, dfg);
  Rgb bg = resolve_color(s.bg, state.palette, dbg);
  // Swapped after resolving, so that an unset colour takes part as the terminal's default. Both
  // are then written out, since inheriting would show them unswapped.
  if (s.has(Style::kInverse)) {
    std::swap(fg, bg);
    has_fg = has_bg = true;
  }
  if (has_fg) css += "color:" + css_color(fg) + ";";
  if (has_bg) css += "background-color:" + css_color(bg) + ";";
  if (s.has(Style::kBold)) css += "font-weight:bold;";
  if (s.has(Style::kFaint)) css += "opacity:0.5;";
  if (s.has(Style::kItalic)) css += "font-style:italic;";
  if (s.has(Style::kInvisible)) css += "visibility:hidden;";
  std::string deco;
  if (s.underline() != Style::kNoUnderline) deco += " underline";
  if (s.has(Style::kStrikethrough)) deco += " line-through";
  if (s.has(Style::kOverline)) deco += " overline";
  if (!deco.empty()) css += "text-decoration:" + deco.substr(1) + ";";
  return css;
}

// A blank is seen when its style paints the cell: a background, inverse,
// or a line drawn through or along it (unless the cell is concealed).
bool style_shows_on_blank(const Style& s) {
  // Tested before concealment: background and inverse still count on an invisible cell.
  if (s.bg.kind != Color::kNone || s.has(Style::kInverse)) return true;
  if (s.has(Style::kInvisible)) return false;
  return s.underline() != Style::kNoUnderline || s.has(Style::kStrikethrough) || s.has(Style::kOverline);
}

// Writes one screen row at a time, keeping the style and link open across
// cells and rows.
class Writer {
 public:
  Writer(const TerminalState& state, const FormatOptions& opts, std::string& out)
      : state_(state), opts_(opts), out_(out) {}

  void begin() {
    if (opts_.format == Format::kHtml) {
      const Rgb fg = state_.foreground.effective().value_or(kDefaultForeground);
      const Rgb bg = state_.background.effective().value_or(kDefaultBackground);
      out_ += "<pre style=\"color:" + css_color(fg) + ";background-color:" + css_color(bg) + ";\">";
    }
  }

  // `last` marks the final row of the output, which gets no line end; end() closes what it leaves
  // open.
  void row(const Page& page, uint16_t y, bool last) {
    const Row& meta = page.row(y);
    const uint16_t cols = page.cols();
    // The end of the row's content: past its last cell with text (or, for
    // styled output, a blank that shows its style).
    uint16_t end = cols;
    if (opts_.trim) {
      end = 0;
      // Scans from the right with x one above the cell tested, so the unsigned counter stops at 0
      // and a blank row keeps end at 0.
      for (uint16_t x = cols; x > 0; --x) {
        uint64_t w = page.cell(y, x - 1);
        bool visible = (cell::has_text(w) && cell::codepoint(w) != U' ') ||
                       (opts_.format != Format::kPlain && cell::width(w) != cell::kSpacerHead &&
                        style_shows_on_blank(cell_style(page, w)));
        if (visible) {
          end = x;
          break;
        }
      }
    }
    for (uint16_t x = 0; x < end; ++x) {
      const uint64_t w = page.cell(y, x);
      const uint8_t wd = cell::width(w);
      // Spacers have no text of their own; a blank printed for one would shift the rest of the
      // row.
      if (wd == cell::kSpacerTail || wd == cell::kSpacerHead) continue;
      if (opts_.format != Format::kPlain) {
        set_style(cell_style(page, w));
        const Hyperlink* link =
            cell::has_hyperlink(w) ? page.hyperlinks().get(page.cell_hyperlink(y, x)) : nullptr;
        set_link(link);
      }
      text_.clear();
      append_cell_text(text_, page, y, x);
      if (text_.empty()) text_.push_back(' ');
      if (opts_.format == Format::kHtml) {
        append_html_escaped(out_, text_);
      } else {
        out_ += text_;
      }
    }
    if (last) return;
    // A soft-wrapped row runs straight into the next, with style and link left open across the
    // join.
    if (opts_.unwrap && meta.wrap()) return;
    if (opts_.format == Format::kVt) {
      // Close the style and link so that each line stands alone.
      set_link(nullptr);
      set_style(Style{});
    }
    out_ += opts_.line_end;
  }

  void end() {
    if (opts_.format == Format::kVt) {
      set_link(nullptr);
      set_style(Style{});
    } else if (opts_.format == Format::kHtml) {
      close_span();
      close_link();
      out_ += "</pre>";
    }
  }

 private:
  void set_style(const Style& s) {
    if (s == style_) return;
    if (opts_.format == Format::kVt) {
      out_ += sgr_for(s);
    } else {
      close_span();
      std::string css = html_style(state_, s);
      if (!css.empty()) {
        out_ += "<span style=\"" + css + "\">";
        span_open_ = true;
      }
    }
    style_ = s;
  }

  void set_link(const Hyperlink* link) {
    // Nothing to do when no link is wanted and none is open, or when the open one is equal. Links
    // are compared by value, so an equal link at another address keeps the open one.
    if (link == nullptr ? !link_open_ : (link_open_ && *link == link_)) return;
    if (opts_.format == Format::kVt) {
      if (link == nullptr) {
        out_ += "\x1b]8;;\x1b\\";
      } else {
        // An explicit id is kept so that the cells stay one link.
        out_ += "\x1b]8;";
        if (link->explicit_id) {
          std::string id = osc_safe(link->id);
          // ':' parts the OSC 8 parameters and ';' ends them, so either inside the id would cut it
          // short.
          std::erase_if(id, [](char c) { return c == ':' || c == ';'; });
          out_ += "id=";
          out_ += id;
        }
        out_ += ';';
        out_ += osc_safe(link->uri);
        out_ += "\x1b\\";
      }
    } else {
      close_span();
      close_link();
      if (link != nullptr) {
        out_ += "<a href=\"";
        append_html_escaped(out_, link->uri);
        out_ += "\">";
      }
      style_ = Style{};  // the span closed with the link; reopen on demand
    }
    link_open_ = link != nullptr;
    if (link) link_ = *link;
  }

  void close_span() {
    if (span_open_) out_ += "</span>";
    span_open_ = false;
  }
  void close_link() {
    if (link_open_ && opts_.format == Format::kHtml) out_ += "</a>";
  }

  const TerminalState& state_;
  const FormatOptions& opts_;
  std::string& out_;
  std::string text_;
  Style style_;
  bool span_open_ = false;
  bool link_open_ = false;
  // A copy of the link last opened; it stays set after closing, so it counts only while link_open_
  // is true.
  Hyperlink link_;
};

}  // namespace

// Starts with 0, a full reset, so the result does not depend on what was set before. Bold with
// palette foreground 1 gives ESC "[0;1;31m".
std::string sgr_for(const Style& s) {
  std::string out = "\x1b[0";
  if (s.has(Style::kBold)) out += ";1";
  if (s.has(Style::kFaint)) out += ";2";
  if (s.has(Style::kItalic)) out += ";3";
  switch (s.underline()) {
    case Style::kNoUnderline: break;
    case Style::kSingle: out += ";4"; break;
    default: out += fmt::format(";4:{}", s.underline()); break;
  }
  if (s.has(Style::kBlink)) out += ";5";
  if (s.has(Style::kInverse)) out += ";7";
  if (s.has(Style::kInvisible)) out += ";8";
  if (s.has(Style::kStrikethrough)) out += ";9";
  if (s.has(Style::kOverline)) out += ";53";
  append_color(out, s.fg, 30);
  append_color(out, s.bg, 40);
  append_color(out, s.underline_color, 50);
  out += "m";
  return out;
}

void format_screen(const TerminalState& state, const Screen& screen, const FormatOptions& opts,
                   std::string& out) {
  Writer w(state, opts, out);
  w.begin();
  const size_t total = screen.total_rows();
  const size_t history = screen.history_rows();
  // The row where output starts, counted from the oldest history row: with 100 history rows and
  // opts.history_rows at 30 it is 70. The min keeps the subtraction from wrapping when more rows
  // are asked for than exist.
  const size_t first = opts.history ? history - std::min(history, opts.history_rows) : history;
  size_t index = 0;
  PageReader read;
  for (const auto& page : screen.pages()) {
    // Pages wholly above `first` are passed by row count alone, without going through `read`;
    // index still advances so that later rows keep their numbers.
    if (index + page->rows() <= first) {
      index += page->rows();
      continue;
    }
    const Page& p = read(*page);
    for (uint16_t y = 0; y < p.rows(); ++y, ++index) {
      if (index < first) continue;
      w.row(p, y, index + 1 == total);
    }
  }
  w.end();
}

void format_terminal(const Terminal& terminal, const FormatOptions& opts, std::string& out) {
  format_screen(terminal.state(), terminal.screen(), opts, out);
}

}  // namespace mq::vt
