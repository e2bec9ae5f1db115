// History pages are kept compact. A terminal whose history went compact must
// read, show and carry its rows exactly as one whose rows never left the
// screen: the same text, styles, wide characters, graphemes, hyperlinks and
// row flags, also once those rows come back into view.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/vt/page.hpp"
#include "platform/vt/render.hpp"
#include "platform/vt/screen.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::vt {
namespace {

constexpr uint16_t kCols = 40;
constexpr uint16_t kShort = 6;   // history builds up
constexpr uint16_t kTall = 600;  // every row stays on the screen

std::string color_text(const Color& c) {
  switch (c.kind) {
    case Color::kPalette: return fmt::format("p{}", c.index());
    case Color::kRgb: return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
    default: return "-";
  }
}

// Everything a reader can learn of row i of a screen (0 the oldest), by
// value: style and hyperlink ids differ between pages and do not count.
std::string describe_row(const Screen& s, size_t i) {
  uint16_t y;
  const Page* at = s.page_at_row(i, &y);
  if (!at) return "no row";
  PageReader read;
  const Page& p = read(*at);
  const Row& row = p.row(y);
  std::string out = fmt::format("wrap {} cont {} prompt {}:", row.wrap(), row.wrap_continuation(),
                                row.semantic_prompt());
  for (uint16_t x = 0; x < p.cols(); ++x) {
    const uint64_t w = p.cell(y, x);
    if (w == 0) continue;
    std::string text;
    append_cell_text(text, p, y, x);
    const Style st = cell_style(p, w);
    out += fmt::format(" {}:'{}' w{} p{} s{} fg{} bg{} ul{} f{:x}", x, text, cell::width(w),
                       cell::is_protected(w), cell::semantic(w), color_text(st.fg), color_text(st.bg),
                       color_text(st.underline_color), st.flags);
    if (const Hyperlink* link = p.hyperlinks().get(p.cell_hyperlink(y, x)))
      out += fmt::format(" link {}{}:{}", link->explicit_id ? link->id : "#",
                         link->explicit_id ? 0 : link->number, link->uri);
  }
  return out;
}

// One screenful of each kind of content a row can hold; `n` makes every
// copy's text its own.
std::string varied_output(int n) {
  std::string s = fmt::format("\x1b[1;38;5;196mbold red {}\x1b[0m plain \x1b[48;2;1;2;3mrgb bg\x1b[0m\r\n", n);
  s += "\x1b[4:3;58;5;33mcurly\x1b[0m \x1b[7minverse\x1b[27m \x1b[9;2;3mstrike\x1b[0m\r\n";
  s += "\xe4\xb8\xad\xe6\x96\x87 wide \x1b[32m\xe6\xbc\xa2\xe5\xad\x97\x1b[0m\r\n";
  s += "e\xcc\x81 a\xcc\x88\xcc\x81 marks \x1b[35mo\xcc\x83\x1b[0m\r\n";
  s += "\x1b]8;;http://a.example/\x1b\\implicit\x1b]8;;\x1b\\ and "
       "\x1b]8;id=k;http://b.example/\x1b\\explicit\x1b]8;;\x1b\\\r\n";
  // A wide character that does not fit the last column wraps, leaving a
  // spacer head; the rest of the line continues on the next row.
  s += std::string(kCols - 1, 'x') + "\xe4\xb8\xad" + std::string(50, 'y') + "\r\n";
  s += "\x1b]133;A\x07$ \x1b]133;B\x07typed\x1b]133;C\x07\r\noutput\r\n";
  s += "\x1b[1\"qguarded\x1b[0\"q open\r\n";
  s += "\x1b[44m\x1b[10X\x1b[0m\x1b[12C\x1b[48;2;9;8;7m\x1b[K\x1b[0m\r\n";
  s += "\r\n";
  return s;
}

struct Pair {
  std::unique_ptr<Terminal> compacted = std::make_unique<Terminal>(kCols, kShort);
  std::unique_ptr<Terminal> on_screen = std::make_unique<Terminal>(kCols, kTall);

  Pair() {
    std::string bytes;
    // Enough copies to fill more than one page of history.
    for (int n = 0; n < 20; ++n) bytes += varied_output(n);
    bytes += std::string(100, '\n');
    compacted->feed(bytes);
    on_screen->feed(bytes);
  }

  // Compares every row the compacted terminal has with the same row of the
  // other one; returns how many rows were compared.
  size_t expect_same_rows() const {
    const Screen& a = compacted->primary();
    const Screen& b = on_screen->primary();
    EXPECT_EQ(compacted->check(), "");
    EXPECT_EQ(on_screen->check(), "");
    const size_t n = std::min(a.total_rows(), b.total_rows());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(describe_row(a, i), describe_row(b, i)) << "row " << i;
      EXPECT_EQ(compacted->row_text(a, i), on_screen->row_text(b, i)) << "row " << i;
    }
    return n;
  }
};

size_t compact_pages(const Screen& s) {
  size_t n = 0;
  for (const auto& p : s.pages()) n += p->compact();
  return n;
}

TEST(CompactHistory, RowsReadAsIfTheyNeverLeftTheScreen) {
  Pair t;
  ASSERT_EQ(t.on_screen->primary().history_rows(), 0u);
  ASSERT_GE(compact_pages(t.compacted->primary()), 2u);
  EXPECT_GT(t.expect_same_rows(), 200u);
}

TEST(CompactHistory, RowsComingBackIntoViewKeepTheirCells) {
  Pair t;
  // Taller: the history comes back into the active area, where it can be
  // written to again.
  ASSERT_EQ(t.compacted->resize(kCols, kTall), kOk);
  EXPECT_EQ(t.compacted->primary().history_rows(), 0u);
  EXPECT_EQ(compact_pages(t.compacted->primary()), 0u);
  t.expect_same_rows();
  // And back: those rows leave the screen again and go compact again.
  ASSERT_EQ(t.compacted->resize(kCols, kShort), kOk);
  EXPECT_GE(compact_pages(t.compacted->primary()), 2u);
  t.expect_same_rows();
}

TEST(CompactHistory, ReflowReadsCompactPagesLikeFullOnes) {
  Pair t;
  for (uint16_t cols : {uint16_t{23}, uint16_t{57}, kCols}) {
    SCOPED_TRACE(cols);
    ASSERT_EQ(t.compacted->resize(cols, kShort), kOk);
    ASSERT_EQ(t.on_screen->resize(cols, kTall), kOk);
    ASSERT_GE(compact_pages(t.compacted->primary()), 1u);
    t.expect_same_rows();
  }
}

// The byte limit counts a page as its full form, compact or not: long after
// the first pages went, history keeps as many rows under it as it did then.
TEST(CompactHistory, ByteLimitKeepsAsManyPagesLater) {
  Terminal t(kCols, kShort);
  const size_t page = Page(PageCapacity::standard(kCols, kPageRows)).memory_bytes();
  ASSERT_EQ(t.set_scrollback_bytes(page * 4 + page / 2), kOk);
  auto lines = [&](int n) {
    for (int i = 0; i < n; ++i) t.feed(fmt::format("line {}\r\n", i));
  };
  lines(kPageRows * 6);
  const size_t first = t.primary().history_rows();
  ASSERT_GE(first, size_t{kPageRows} * 2);
  lines(kPageRows * 40);
  EXPECT_GE(t.primary().history_rows() + kPageRows, first);
  EXPECT_EQ(t.check(), "");
}

// A wide character that wrapped leaves its row's last column empty. A
// change of height alone must keep that mark, or a later change of width
// joins the line with a gap before the character.
TEST(Resize, HeightChangeKeepsTheColumnAWideCharacterWrappedFrom) {
  Terminal t(kCols, kShort);
  t.feed(std::string(kCols - 1, 'x') + "\xe4\xb8\xad");
  ASSERT_EQ(t.resize(kCols, kShort + 4), kOk);
  ASSERT_EQ(t.resize(kCols + 10, kShort + 4), kOk);
  EXPECT_EQ(t.row_text(t.primary(), 0), std::string(kCols - 1, 'x') + "\xe4\xb8\xad");
  EXPECT_EQ(t.check(), "");
}

}  // namespace
}  // namespace mq::vt
