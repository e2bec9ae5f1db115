/*
 * Feeds escape sequences to a Terminal, copies the result into a RenderState with update(), and
 * checks the cells, colours, cursor and dirty flags a painter would read. The flags build on what
 * earlier updates saw, so the tests that check them call clear_dirty() between steps to stand for
 * a finished paint. Colour cases run from a table, each on its own terminal. Rows and columns are
 * counted from 0 here but from 1 in the escape sequences.
 */
#include "platform/vt/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/vt/terminal.hpp"

namespace mq::vt {
namespace {

// Joins a row's cells into one string. The second column of a wide character is skipped so the
// character does not gain a space, and empty cells become spaces to keep columns apart. Trailing
// spaces are trimmed, so a blank row gives "" and a test cannot see spaces written at the end of a
// line.
std::string row_text(const RenderState& rs, uint16_t y) {
  std::string s;
  const RenderRow& row = rs.row(y);
  for (uint16_t x = 0; x < rs.cols(); ++x) {
    auto t = row.text(x);
    if (row.cell(x).width == cell::kSpacerTail) continue;
    s += t.empty() ? std::string(" ") : std::string(t);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<uint16_t> dirty_rows(const RenderState& rs) {
  std::vector<uint16_t> out;
  for (uint16_t y = 0; y < rs.rows(); ++y)
    if (rs.row(y).dirty()) out.push_back(y);
  return out;
}

TEST(RenderState, TracksChangesBetweenPaints) {
  Terminal t(20, 5);
  RenderState rs;
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.dirty(), Dirty::kFull) << "the first paint draws everything";
  rs.clear_dirty();

  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.dirty(), Dirty::kClean);
  EXPECT_TRUE(dirty_rows(rs).empty());

  t.feed("\x1b[3;1Hhello");
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_NE(rs.dirty(), Dirty::kClean);
  auto rows = dirty_rows(rs);
  // Looks for row 2 among the dirty rows instead of expecting it alone, since the cursor also left
  // row 0.
  EXPECT_NE(std::find(rows.begin(), rows.end(), 2), rows.end());
  EXPECT_EQ(row_text(rs, 2), "hello");
  rs.clear_dirty();

  // A palette change repaints everything: cells resolve through it.
  t.feed("\x1b]4;1;rgb:12/34/56\x07");
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.dirty(), Dirty::kFull);
  EXPECT_EQ(dirty_rows(rs).size(), 5u);
  rs.clear_dirty();

  // Switching screens repaints everything.
  t.feed("\x1b[?1049h");
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.dirty(), Dirty::kFull);
  EXPECT_EQ(row_text(rs, 2), "");
  t.feed("\x1b[?1049l");
  rs.clear_dirty();
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(row_text(rs, 2), "hello");

  // A resize changes the shape.
  ASSERT_EQ(t.resize(30, 7), 0);
  // Drops the flags left by the screen switch, so that the full repaint below has to come from the
  // resize.
  rs.clear_dirty();
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.dirty(), Dirty::kFull);
  EXPECT_EQ(rs.cols(), 30);
  EXPECT_EQ(rs.rows(), 7);
}

struct ColorCase {
  const char* name;
  std::string sgr;
  Rgb fg;
  Rgb bg;
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class RenderColors : public testing::TestWithParam<ColorCase> {};

TEST_P(RenderColors, ResolvedToRgb) {
  const ColorCase& c = GetParam();
  Terminal t(10, 2);
  // The default colours and palette entry 3 are set before the text, and the table's expected
  // values rely on them: SGR 33 and 43 both select entry 3.
  t.feed("\x1b]10;rgb:dd/dd/dd\x07\x1b]11;rgb:11/11/11\x07");
  t.feed("\x1b]4;3;rgb:aa/bb/cc\x07");
  t.feed(c.sgr + "X");
  RenderState rs;
  ASSERT_EQ(rs.update(t), 0);
  const RenderCell& cell = rs.row(0).cell(0);
  EXPECT_EQ(cell.fg, c.fg) << c.name;
  EXPECT_EQ(cell.bg, c.bg) << c.name;
  EXPECT_EQ(rs.row(0).text(0), "X");
}

const Rgb kDfg{0xdd, 0xdd, 0xdd};
const Rgb kDbg{0x11, 0x11, 0x11};
const Rgb kChanged{0xaa, 0xbb, 0xcc};

// For the cube case, 196 - 16 = 180 = 5*36 + 0*6 + 0, which is full red with no green or blue.
const ColorCase kColors[] = {
    {"defaults from dynamic colours", "", kDfg, kDbg},
    {"changed palette entry", "\x1b[33m", kChanged, kDbg},
    {"palette background", "\x1b[43m", kDfg, kChanged},
    {"rgb semicolons", "\x1b[38;2;1;2;3m", Rgb{1, 2, 3}, kDbg},
    {"rgb colons", "\x1b[48:2::4:5:6m", kDfg, Rgb{4, 5, 6}},
    {"256 cube", "\x1b[38;5;196m", Rgb{0xff, 0, 0}, kDbg},
    {"inverse swaps", "\x1b[7;33m", kDbg, kChanged},
};

// Test names may hold only letters, digits and underscores, so "256 cube" becomes "256_cube".
// Names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Table, RenderColors, testing::ValuesIn(kColors), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(RenderState, WideAndGraphemeCells) {
  Terminal t(10, 2);
  // A wide CJK character, a combining accent and a ZWJ family (one cell
  // with grapheme clustering on).
  t.feed("\x1b[?2027h" "\xe4\xb8\xad" "e\xcc\x81" "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
  RenderState rs;
  ASSERT_EQ(rs.update(t), 0);
  // The wide character takes columns 0 and 1, the accented e column 2, and the family starts at
  // column 3.
  const RenderRow& row = rs.row(0);
  EXPECT_EQ(row.cell(0).width, cell::kWide);
  EXPECT_EQ(row.cell(1).width, cell::kSpacerTail);
  EXPECT_EQ(row.text(0), "\xe4\xb8\xad");
  EXPECT_EQ(row.text(1), "");
  EXPECT_EQ(row.text(2), "e\xcc\x81");
  EXPECT_EQ(row.cell(3).width, cell::kWide);
  EXPECT_EQ(row.text(3), "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
}

TEST(RenderState, CursorPositionAndVisibility) {
  Terminal t(10, 4);
  RenderState rs;
  t.feed("\x1b[3;5H\x1b[?25l");
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.cursor().x, 4);
  EXPECT_EQ(rs.cursor().y, 2);
  EXPECT_FALSE(rs.cursor().visible);
  rs.clear_dirty();
  // No text is printed here, so the dirty rows below come from the cursor alone.
  t.feed("\x1b[?25h\x1b[1;1H");
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_TRUE(rs.cursor().visible);
  // The rows the cursor left and entered are repainted.
  EXPECT_TRUE(rs.row(0).dirty());
  EXPECT_TRUE(rs.row(2).dirty());
}

TEST(RenderState, InvisibleTextIsNotHandedOut) {
  Terminal t(10, 1);
  t.feed("\x1b[8msecret");
  RenderState rs;
  ASSERT_EQ(rs.update(t), 0);
  EXPECT_EQ(rs.row(0).text(0), "");
}

}  // namespace
}  // namespace mq::vt
