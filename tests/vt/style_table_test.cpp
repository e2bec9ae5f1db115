// Output that gives every cell a style of its own (pictures drawn in
// truecolor backgrounds, colour test scripts) fills a page's style table
// quickly. No cell may lose its colour to that: not on the screen, not in
// history, not after a resize.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/vt/page.hpp"
#include "platform/vt/screen.hpp"
#include "platform/vt/terminal.hpp"

namespace mq::vt {
namespace {

constexpr uint32_t kNoColour = 0xFFFFFFFF;

// `rows` lines of `cols` cells; cell i (counted from `from`) has the RGB
// background whose bytes are those of i.
std::string distinct_backgrounds(uint16_t cols, size_t rows, uint32_t from) {
  std::string s;
  for (size_t y = 0; y < rows; ++y) {
    for (uint16_t x = 0; x < cols; ++x) {
      const uint32_t i = from + static_cast<uint32_t>(y * cols + x);
      s += fmt::format("\x1b[48;2;{};{};{}m#", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    }
    s += "\x1b[m\r\n";
  }
  return s;
}

uint32_t background(const Page& p, uint64_t w) {
  const Style* st = p.styles().get(cell::style_id(w));
  if (!st || st->bg.kind != Color::kRgb) return kNoColour;
  return uint32_t{st->bg.r} << 16 | uint32_t{st->bg.g} << 8 | st->bg.b;
}

// The backgrounds of a screen's text cells in reading order, history first.
std::vector<uint32_t> text_backgrounds(const Screen& s) {
  std::vector<uint32_t> out;
  PageReader read;
  for (size_t i = 0; i < s.total_rows(); ++i) {
    uint16_t y;
    const Page& p = read(*s.page_at_row(i, &y));
    for (uint16_t x = 0; x < p.cols(); ++x)
      if (cell::has_text(p.cell(y, x))) out.push_back(background(p, p.cell(y, x)));
  }
  return out;
}

// Where the backgrounds first differ from 0, 1, 2, ... (the count when they
// do not), so that a failure names the first cell that lost its colour.
size_t first_wrong(const std::vector<uint32_t>& got) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != i) return i;
  return got.size();
}

TEST(TerminalStyles, EveryCellKeepsItsOwnBackground) {
  struct Case {
    uint16_t cols, rows;
  };
  // Pages are 128 rows, or the screen's height when that is more.
  for (const Case c : {Case{200, 50}, Case{80, 24}, Case{120, 200}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.cols, c.rows));
    Terminal t(c.cols, c.rows);
    ASSERT_EQ(t.set_scrollback_lines(100000), kOk);
    const size_t screenful = size_t{c.cols} * (c.rows - 1);
    t.feed(distinct_backgrounds(c.cols, c.rows - 1, 0));
    EXPECT_EQ(first_wrong(text_backgrounds(t.primary())), screenful) << "on the screen";
    EXPECT_EQ(t.check(), "");

    // More lines push the first pages into history, where they are kept
    // compact.
    constexpr size_t kMore = 300;
    t.feed(distinct_backgrounds(c.cols, kMore, static_cast<uint32_t>(screenful)));
    const size_t all = screenful + kMore * c.cols;
    ASSERT_GT(t.primary().history_rows(), 0u);
    ASSERT_TRUE(t.primary().pages().front()->compact());
    EXPECT_EQ(first_wrong(text_backgrounds(t.primary())), all) << "with history";
    EXPECT_EQ(t.check(), "");

    // Reflowed narrower and wider, every line's cells move to new pages.
    for (uint16_t cols : {static_cast<uint16_t>(c.cols * 2 / 3), static_cast<uint16_t>(c.cols * 3 / 2)}) {
      ASSERT_EQ(t.resize(cols, c.rows), kOk);
      EXPECT_EQ(first_wrong(text_backgrounds(t.primary())), all) << "at " << cols << " columns";
      EXPECT_EQ(t.check(), "");
    }
  }
}

// Pages leaving history are reused for new rows: one whose table grew comes
// back at the capacity new pages have, counted as such, and grows again.
TEST(TerminalStyles, ReusedPagesGrowAgain) {
  constexpr uint16_t kCols = 80;
  constexpr uint32_t kLines = 1000;
  Terminal t(kCols, 24);
  ASSERT_EQ(t.set_scrollback_lines(300), kOk);
  t.feed(distinct_backgrounds(kCols, kLines, 0));
  // The rows kept are the last ones fed, in consecutive colours.
  const std::vector<uint32_t> got = text_backgrounds(t.primary());
  ASSERT_GT(got.size(), 300u * kCols);
  const uint32_t from = got.front();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], from + i) << i;
  EXPECT_EQ(from + got.size(), kLines * kCols);
  EXPECT_EQ(t.check(), "");
  // A page for plain lines, made of one that grew, is as a new one.
  for (int i = 0; i < kPageRows; ++i) t.feed("plain\r\n");
  EXPECT_EQ(t.primary().pages().back()->capacity(), PageCapacity::standard(kCols, kPageRows));
  EXPECT_EQ(t.check(), "");
}

// Rows scrolled inside left and right margins are copied cell by cell, here
// from one page into another whose table is full.
TEST(TerminalStyles, ScrollingInsideMarginsAcrossPagesKeepsBackgrounds) {
  constexpr uint16_t kCols = 80, kRows = 24, kLeft = 30, kBy = 5;
  Terminal t(kCols, kRows);
  // The first page holds the screen's first rows, the next ones 128 each:
  // after 164 lines the screen's top rows end the second page, the rest are
  // on the third.
  t.feed(distinct_backgrounds(kCols, 164, 0));
  auto grid = [&] {
    std::vector<std::vector<uint32_t>> rows;
    for (uint16_t y = 0; y < kRows; ++y) {
      const RowRef r = t.screen().active_row(y);
      std::vector<uint32_t>& row = rows.emplace_back();
      for (uint16_t x = 0; x < kCols; ++x)
        row.push_back(cell::has_text(r.cells()[x]) ? background(*r.page, r.cells()[x]) : kNoColour);
    }
    return rows;
  };
  ASSERT_NE(t.screen().active_row(0).page, t.screen().active_row(kRows - 1).page);
  const auto before = grid();
  for (uint16_t y = 0; y + 1 < kRows; ++y)
    for (uint16_t x = 0; x < kCols; ++x) ASSERT_NE(before[y][x], kNoColour) << y << "," << x;
  t.feed(fmt::format("\x1b[?69h\x1b[1;{}s\x1b[{}S", kLeft, kBy));
  auto want = before;
  for (uint16_t y = 0; y < kRows; ++y)
    for (uint16_t x = 0; x < kLeft; ++x) want[y][x] = y + kBy < kRows ? before[y + kBy][x] : kNoColour;
  EXPECT_EQ(grid(), want);
  EXPECT_EQ(t.check(), "");
}

TEST(PageStyles, AFullTableGrowsUpToWhatCellWordsName) {
  Page p(PageCapacity::standard(200, 128));
  Style s;
  s.bg.kind = Color::kRgb;
  auto nth = [&](uint32_t i) {
    s.bg.r = static_cast<uint8_t>(i >> 16);
    s.bg.g = static_cast<uint8_t>(i >> 8);
    s.bg.b = static_cast<uint8_t>(i);
    return s;
  };
  std::vector<int32_t> ids;
  for (uint32_t i = 0; i < kMaxPageStyles; ++i) ids.push_back(p.intern_style(nth(i)));
  EXPECT_EQ(p.capacity().styles, kMaxPageStyles);
  EXPECT_GT(p.memory_bytes(), Page(PageCapacity::standard(200, 128)).memory_bytes());
  // Every style its own id, the last one 0xFFFF; one more does not fit.
  for (uint32_t i = 0; i < kMaxPageStyles; ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i + 1)) << i;
  EXPECT_EQ(p.intern_style(nth(kMaxPageStyles)), -1);
  EXPECT_EQ(p.intern_style(nth(7)), 8) << "a style it holds is still shared";
  EXPECT_EQ(p.styles().get(0xFFFF)->bg, nth(kMaxPageStyles - 1).bg);
}

}  // namespace
}  // namespace mq::vt
