#include "platform/vt/page.hpp"
#include "platform/vt/screen.hpp"
#include "platform/vt/state.hpp"
#include "platform/vt/terminal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count (its header is not
// installed with the compiler here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <string>

namespace mq::vt {
namespace {

TEST(CellWord, FieldsRoundTrip) {
  struct Case {
    char32_t cp;
    uint16_t style;
    uint8_t width;
  };
  for (Case c : {Case{U'a', 0, cell::kNarrow}, Case{0x10FFFF, 0xFFFF, cell::kWide},
                 Case{0x4E2D, 63, cell::kWide}, Case{0, 1, cell::kSpacerTail}}) {
    uint64_t w = cell::make(c.cp, c.style, c.width);
    EXPECT_EQ(cell::codepoint(w), c.cp);
    EXPECT_EQ(cell::style_id(w), c.style);
    EXPECT_EQ(cell::width(w), c.width);
    EXPECT_EQ(w >> 48, 0u);
  }
  uint64_t bg = cell::make_bg_rgb(1, 2, 3);
  EXPECT_EQ(cell::tag(bg), cell::kBgRgb);
  EXPECT_EQ((bg >> 2) & 0xFF, 1u);
  EXPECT_EQ((bg >> 10) & 0xFF, 2u);
  EXPECT_EQ((bg >> 18) & 0xFF, 3u);
  EXPECT_EQ(cell::codepoint(bg), 0u);
}

TEST(StyleTable, DeduplicatesCountsAndReusesIds) {
  StyleTable t(2);
  Style bold;
  bold.set(Style::kBold, true);
  Style red;
  red.fg = Color::palette(1);
  Style blue;
  blue.fg = Color::palette(4);
  uint16_t a = t.add(bold);
  EXPECT_EQ(t.add(bold), a);
  EXPECT_EQ(t.refs(a), 2u);
  uint16_t b = t.add(red);
  EXPECT_NE(a, b);
  EXPECT_EQ(t.add(blue), 0) << "a full table hands out no id";
  EXPECT_FALSE(t.unref(a));
  EXPECT_TRUE(t.unref(a));
  EXPECT_EQ(t.live(), 1u);
  EXPECT_EQ(t.add(blue), a) << "a freed id is handed out again";
  EXPECT_EQ(t.next_id(), 3u);
}

TEST(StyleTable, ShrunkTableStillFindsReleasesAndAdds) {
  StyleTable t(8);
  Style a, b, c;
  a.fg = Color::palette(1);
  b.fg = Color::palette(2);
  c.fg = Color::palette(3);
  const uint16_t ia = t.add(a), ib = t.add(b);
  t.shrink();
  EXPECT_EQ(t.find(b), ib);
  EXPECT_TRUE(t.unref(ia));
  EXPECT_EQ(t.add(b), ib) << "an equal value is shared";
  EXPECT_EQ(t.refs(ib), 2u);
  EXPECT_EQ(t.add(c), ia) << "the freed id is handed out again";
  EXPECT_EQ(t.find(c), ia);
  EXPECT_EQ(t.live(), 2u);
}

// Styles of every shape come back byte for byte from the packed form a
// frozen table keeps, including ones only the whole-style escape can hold.
TEST(StyleTable, PackedStylesComeBackByteForByte) {
  std::vector<Style> styles(8);
  styles[1].fg = Color::palette(7);
  styles[2].fg = Color::rgb(1, 2, 3);
  styles[2].bg = Color::rgb(250, 0, 9);
  styles[3].underline_color = Color::rgb(4, 5, 6);
  styles[3].set_underline(Style::kCurly);
  styles[4].flags = Style::kBold | Style::kOverline | (Style::kDashed << Style::kUnderlineShift);
  styles[4].bg = Color::palette(200);
  styles[5].fg = {Color::kPalette, 3, 9, 9};  // bytes beside a palette index
  styles[6].bg = {Color::kNone, 0, 1, 0};     // colour bytes without a kind
  styles[7].fg = {7, 1, 2, 3};                // a kind beyond two bits
  std::vector<uint8_t> bytes(styles.size() * Packing<Style>::kMaxSize);
  std::vector<uint8_t*> ends;
  uint8_t* out = bytes.data();
  for (const Style& st : styles) ends.push_back(out = Packing<Style>::pack(st, out));
  bytes.resize(static_cast<size_t>(out - bytes.data()));
  EXPECT_EQ(ends[2] - ends[1], 7) << "truecolor text on a truecolor background";
  const uint8_t* in = bytes.data();
  for (const Style& st : styles) EXPECT_EQ(Packing<Style>::unpack(in), st);
  EXPECT_EQ(in, bytes.data() + bytes.size());
}

// A shrunk table keeps its styles packed: counts and releases work on the
// packed form, and reading or adding brings the values back, with freed ids
// handed out in the order they would have been.
TEST(StyleTable, FrozenTableCountsReleasesAndThaws) {
  StyleTable t(64);
  std::vector<uint16_t> ids;
  for (uint8_t i = 0; i < 20; ++i) {
    Style st;
    st.fg = Color::rgb(i, 0, 1);
    st.bg = Color::palette(i);
    ids.push_back(t.add(st));
  }
  t.ref(ids[3], 2);
  EXPECT_TRUE(t.unref(ids[5]));
  t.shrink();
  ASSERT_TRUE(t.frozen());
  EXPECT_EQ(t.refs(ids[3]), 3u);
  EXPECT_EQ(t.live(), 19u);
  EXPECT_TRUE(t.unref(ids[7]));
  EXPECT_FALSE(t.unref(ids[3]));
  EXPECT_FALSE(t.unref(ids[7])) << "a freed id has no count left";
  EXPECT_EQ(t.live(), 18u);
  EXPECT_TRUE(t.frozen()) << "counting does not unpack";
  const Style* st = t.get(ids[9]);
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(t.frozen());
  EXPECT_EQ(st->fg, Color::rgb(9, 0, 1));
  EXPECT_EQ(t.get(ids[7]), nullptr);
  size_t seen = 0;
  t.for_each([&](uint16_t id, const Style& v, uint32_t refs) {
    ++seen;
    EXPECT_EQ(v.bg, Color::palette(static_cast<uint8_t>(id - 1)));
    EXPECT_EQ(refs, id == ids[3] ? 2u : 1u);
  });
  EXPECT_EQ(seen, 18u);
  t.shrink();
  Style again;
  again.fg = Color::rgb(12, 0, 1);
  again.bg = Color::palette(12);
  EXPECT_EQ(t.add(again), ids[12]) << "an equal value is shared";
  Style fresh;
  fresh.fg = Color::palette(1);
  EXPECT_EQ(t.add(fresh), ids[7]) << "the last id freed goes first";
  EXPECT_EQ(t.add(again), ids[12]);
  EXPECT_EQ(t.find(fresh), ids[7]);
}

TEST(Page, CellOperationsKeepReferenceCounts) {
  Page p(PageCapacity::standard(10, 4));
  p.set_rows(4);
  Style s;
  s.set(Style::kItalic, true);
  auto id = static_cast<uint16_t>(p.intern_style(s));
  Hyperlink link{false, 7, "", "https://example.invalid/"};
  uint16_t lid = p.intern_hyperlink(link);
  ASSERT_NE(lid, 0);
  for (uint16_t x = 0; x < 5; ++x) p.set_cell(1, x, cell::make('x', id), lid);
  p.styles().unref(id);
  p.release_hyperlink(lid);
  EXPECT_EQ(p.styles().refs(id), 5u);
  EXPECT_EQ(p.hyperlinks().refs(lid), 5u);
  ASSERT_TRUE(p.append_grapheme(1, 0, 0x301));
  EXPECT_EQ(p.check(), "");
  p.shift_cells(1, 0, 10, 2);
  EXPECT_EQ(p.check(), "");
  EXPECT_EQ(p.graphemes(1, 2), std::u32string_view(U"\u0301"));
  p.swap_rows(1, 3);
  EXPECT_EQ(p.check(), "");
  EXPECT_EQ(p.cell_hyperlink(3, 2), lid);
  Page q(PageCapacity::standard(10, 4));
  q.set_rows(1);
  EXPECT_TRUE(q.copy_cell_from(0, 0, p, 3, 2));
  EXPECT_EQ(q.check(), "");
  EXPECT_EQ(q.graphemes(0, 0).size(), 1u);
  p.clear_row(3);
  EXPECT_EQ(p.styles().live(), 0u);
  EXPECT_EQ(p.hyperlinks().live(), 0u);
  EXPECT_EQ(p.grapheme_bytes_used(), 0u);
  EXPECT_EQ(p.string_bytes_used(), 0u);
}

TEST(Page, DroppingFrontRowsKeepsTheRestAndTheirMaps) {
  // Rows dropped from the front, then rows added at the back again, several
  // times round the page's capacity: every row keeps its cells, link and
  // graphemes, and the dropped ones release theirs.
  Page p(PageCapacity::standard(4, 3));
  Hyperlink link{false, 1, "", "https://example.invalid/"};
  uint16_t next = 0;
  auto add_row = [&] {
    p.set_rows(static_cast<uint16_t>(p.rows() + 1));
    const uint16_t y = static_cast<uint16_t>(p.rows() - 1);
    uint16_t lid = p.intern_hyperlink(link);
    p.set_cell(y, 1, cell::make(U'a' + next % 26), lid);
    p.release_hyperlink(lid);
    ASSERT_TRUE(p.append_grapheme(y, 1, 0x301));
    ++next;
  };
  for (int i = 0; i < 3; ++i) add_row();
  for (int round = 0; round < 7; ++round) {
    p.erase_front_rows(round % 2 ? 2 : 1);
    ASSERT_EQ(p.check(), "");
    while (p.rows() < 3) add_row();
    ASSERT_EQ(p.check(), "");
    for (uint16_t y = 0; y < 3; ++y) {
      const uint16_t n = static_cast<uint16_t>(next - 3 + y);
      EXPECT_EQ(cell::codepoint(p.cell(y, 1)), U'a' + n % 26) << "round " << round << " row " << y;
      EXPECT_NE(p.cell_hyperlink(y, 1), 0) << "round " << round << " row " << y;
      EXPECT_EQ(p.graphemes(y, 1), std::u32string_view(U"\u0301"));
      EXPECT_EQ(p.cell(y, 0), 0u);
    }
    EXPECT_EQ(p.hyperlinks().refs(p.cell_hyperlink(0, 1)), 3u);
    EXPECT_EQ(p.grapheme_cell_count(), 3u);
  }
}

// A snapshot carries each page in one section of at most 4 GiB: the most a
// page the terminal makes can need (every cell word whole, every row's
// header, the grapheme storage full of one-code-point entries, full style
// and hyperlink tables) must fit at every terminal size.
TEST(Page, EveryPageTheTerminalMakesFitsASnapshotSection) {
  for (uint16_t cols : {uint16_t{1}, uint16_t{80}, uint16_t{2200}, uint16_t{65535}}) {
    for (uint16_t rows : {uint16_t{1}, uint16_t{128}, uint16_t{65535}}) {
      const PageCapacity cap = PageCapacity::standard(cols, rows);
      SCOPED_TRACE(fmt::format("{}x{}: {} rows a page", cols, rows, cap.rows));
      ASSERT_GE(cap.rows, 1);
      EXPECT_LE(cap.rows, rows);
      const uint64_t cells = uint64_t{cap.cols} * cap.rows;
      const uint64_t entries = cap.grapheme_bytes / kGraphemeCodepointBytes;
      const uint64_t most = 20 + cells * 8 + uint64_t{cap.rows} * 3 + 4 + entries * (6 + 4) +
                            uint64_t{kMaxPageStyles} * 18 +
                            uint64_t{cap.hyperlink_bytes} / kHyperlinkSlotBytes * (2 + 5 + 4 + 4) + cap.string_bytes;
      EXPECT_LE(most, 0xFFFFFFFFull);
      if (cols <= 2200 && rows <= 128) {
        EXPECT_EQ(cap.rows, rows) << "ordinary sizes get the rows they ask for";
      }
    }
  }
}

TEST(Page, CheckFindsBrokenWideCells) {
  struct Case {
    const char* name;
    uint16_t x;
    uint8_t width;
    bool wrap;
  };
  for (Case c : {Case{"wide in last column", 3, cell::kWide, false},
                 Case{"tail without wide", 1, cell::kSpacerTail, false},
                 Case{"head in unwrapped row", 3, cell::kSpacerHead, false},
                 Case{"head not in last column", 1, cell::kSpacerHead, true}}) {
    Page p(PageCapacity::standard(4, 1));
    p.set_rows(1);
    p.row(0).set_wrap(c.wrap);
    p.set_cell(0, c.x, cell::make(c.width == cell::kSpacerHead ? 0 : 'W', 0, c.width));
    EXPECT_NE(p.check(), "") << c.name;
  }
  Page ok(PageCapacity::standard(4, 1));
  ok.set_rows(1);
  ok.row(0).set_wrap(true);
  ok.set_cell(0, 1, cell::make(0x4E2D, 0, cell::kWide));
  ok.set_cell(0, 2, cell::make(0, 0, cell::kSpacerTail));
  ok.set_cell(0, 3, cell::make(0, 0, cell::kSpacerHead));
  EXPECT_EQ(ok.check(), "");
}

TEST(Screen, HistoryObeysLineLimit) {
  auto s = Screen::blank(8, 3, kNoLimit, 200);
  for (int i = 0; i < 1000; ++i) {
    s->push_row();
    s->active_row(2).page->set_cell(s->active_row(2).y, 0, cell::make('a' + i % 26));
  }
  EXPECT_EQ(s->history_rows(), 200u);
  EXPECT_EQ(s->check(), "");
  RowRef last = s->active_row(2);
  EXPECT_EQ(cell::codepoint(last.cells()[0]), static_cast<char32_t>('a' + 999 % 26));
}

// A page that new rows get must look new whatever it held before: every
// cell blank, its tables and storage empty, ids handed out from 1 again.
void expect_fresh(const Page& p) {
  EXPECT_EQ(p.rows(), 1u);
  EXPECT_EQ(p.styles().next_id(), 1u);
  EXPECT_EQ(p.styles().live(), 0u);
  EXPECT_EQ(p.hyperlinks().next_id(), 1u);
  EXPECT_EQ(p.string_bytes_used(), 0u);
  EXPECT_EQ(p.grapheme_bytes_used(), 0u);
  EXPECT_EQ(p.grapheme_cell_count(), 0u);
  EXPECT_EQ(p.cell_hyperlink_count(), 0u);
  for (uint16_t y = 0; y < p.capacity().rows; ++y)
    for (uint16_t x = 0; x < p.cols(); ++x) ASSERT_EQ(p.cells(y)[x], 0u) << y << "," << x;
  EXPECT_EQ(p.check(), "");
}

void fill_row(RowRef r, int i) {
  Style st;
  st.fg = Color::rgb(static_cast<uint8_t>(i), 1, 2);
  int32_t sid = r.page->intern_style(st);
  ASSERT_GT(sid, 0);
  Hyperlink link;
  link.number = static_cast<uint32_t>(i % 16);
  link.uri = "https://example.org/" + std::to_string(i % 16);
  uint16_t lid = r.page->intern_hyperlink(link);
  ASSERT_NE(lid, 0);
  r.page->set_cell(r.y, 0, cell::make('a', static_cast<uint16_t>(sid)), lid);
  r.page->set_cell(r.y, 1, cell::make('e'));
  ASSERT_TRUE(r.page->append_grapheme(r.y, 1, 0x301));
  r.page->styles().unref(static_cast<uint16_t>(sid));
  r.page->release_hyperlink(lid);
}

TEST(Screen, PagesForNewRowsStartAfresh) {
  // History of more than a page, so that whole pages leave it.
  for (uint64_t limit : {uint64_t{129}, uint64_t{200}, uint64_t{300}}) {
    auto s = Screen::blank(8, 3, kNoLimit, limit);
    int fresh_pages = 0;
    for (int i = 0; i < 1000; ++i) {
      s->push_row();
      RowRef r = s->active_row(2);
      if (r.y == 0) {
        ++fresh_pages;
        expect_fresh(*r.page);
      }
      fill_row(r, i);
    }
    EXPECT_GE(fresh_pages, 7) << limit;
    EXPECT_EQ(s->history_rows(), limit);
    EXPECT_EQ(s->check(), "");
  }
}

// Clearing part of a row releases exactly what the cleared cells held,
// wherever in the row they lie; refs count the cells still holding each.
TEST(Page, ClearCellsReleasesWhatTheRangeHeld) {
  const uint16_t held_at[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 39, 40, 63, 64, 70, 79};
  struct Range {
    uint16_t x0, x1;
  };
  for (Range range : {Range{0, 80}, Range{1, 80}, Range{7, 9}, Range{8, 16}, Range{9, 64}, Range{15, 65},
                      Range{63, 64}, Range{70, 80}, Range{0, 1}, Range{5, 5}, Range{79, 200},
                      Range{1, 34}, Range{2, 41}}) {
    Page p(PageCapacity::standard(80, 2));
    p.set_rows(1);
    Style st;
    st.set(Style::kBold, true);
    const uint16_t sid = static_cast<uint16_t>(p.intern_style(st));
    Hyperlink link;
    link.uri = "https://example.org/";
    const uint16_t lid = p.intern_hyperlink(link);
    for (uint16_t x : held_at) {
      // Alternately a styled cell, a linked one and one with a grapheme.
      if (x % 3 == 0) p.set_cell(0, x, cell::make('s', sid));
      if (x % 3 == 1) p.set_cell(0, x, cell::make('l'), lid);
      if (x % 3 == 2) {
        p.set_cell(0, x, cell::make('g'));
        ASSERT_TRUE(p.append_grapheme(0, x, 0x301));
      }
    }
    p.clear_cells(0, range.x0, range.x1);
    uint32_t styled = 0, linked = 0, graphemes = 0;
    for (uint16_t x : held_at) {
      const bool kept = x < range.x0 || x >= std::min<uint16_t>(range.x1, 80);
      EXPECT_EQ(p.cell(0, x) != 0, kept) << x;
      if (!kept) continue;
      styled += x % 3 == 0;
      linked += x % 3 == 1;
      graphemes += x % 3 == 2;
    }
    // The table entries keep the reference taken when they were interned.
    EXPECT_EQ(p.styles().refs(sid), styled + 1) << range.x0 << "-" << range.x1;
    EXPECT_EQ(p.hyperlinks().refs(lid), linked + 1) << range.x0 << "-" << range.x1;
    EXPECT_EQ(p.grapheme_cell_count(), graphemes) << range.x0 << "-" << range.x1;
    EXPECT_EQ(p.check(), "");
  }
}

// Printed text and clears find what the cells they cover hold from a mask
// built eight cells a step; on rows of any width (fewer than eight columns
// too) and for ranges at either end of the row, what the range held is
// released, what lies outside it kept, and printed text and a clear to a
// background in a style take one reference of their style per cell.
TEST(Page, TextAndClearsReleaseExactlyTheirRangeAtAnyWidth) {
  struct Case {
    uint16_t cols, x0, x1;
  };
  const Case cases[] = {{80, 0, 2},  {80, 1, 3},   {80, 3, 6},   {80, 0, 8},  {80, 6, 15}, {80, 72, 80},
                        {80, 77, 80}, {80, 78, 79}, {80, 40, 73}, {80, 9, 41}, {12, 0, 12}, {12, 5, 12},
                        {12, 3, 7},   {8, 1, 8},    {7, 0, 7},    {7, 2, 5},   {5, 4, 5},   {3, 0, 3}};
  for (const Case& c : cases) {
    enum Kind { kClear, kStyledClear, kText };
    for (const Kind kind : {kClear, kStyledClear, kText}) {
      const bool text = kind == kText;
      Page p(PageCapacity::standard(c.cols, 2));
      p.set_rows(2);
      Style bold, italic;
      bold.set(Style::kBold, true);
      italic.set(Style::kItalic, true);
      const uint16_t sid = static_cast<uint16_t>(p.intern_style(bold));
      const uint16_t pen = static_cast<uint16_t>(p.intern_style(italic));
      Hyperlink link;
      link.uri = "https://example.org/";
      const uint16_t lid = p.intern_hyperlink(link);
      // The cells of both rows hold a style, a link, a grapheme or
      // nothing (plain text) in turn, so that a mask a cell off finds a
      // held cell empty.
      for (uint16_t y = 0; y < 2; ++y)
        for (uint16_t x = 0; x < c.cols; ++x) {
          if (x % 4 == 0) p.set_cell(y, x, cell::make('s', sid));
          if (x % 4 == 1) p.set_cell(y, x, cell::make('l'), lid);
          if (x % 4 == 2) {
            p.set_cell(y, x, cell::make('g'));
            ASSERT_TRUE(p.append_grapheme(y, x, 0x301));
          }
          if (x % 4 == 3) p.set_cell(y, x, cell::make('p'));
        }
      const std::string what = std::to_string(c.cols) + " cols, " + std::to_string(c.x0) + "-" +
                               std::to_string(c.x1) +
                               (text ? ", text" : kind == kClear ? ", clear" : ", styled clear");
      const uint16_t n = static_cast<uint16_t>(c.x1 - c.x0);
      const std::string letters(n, 'x');
      if (text) {
        p.put_text(0, c.x0, cell::make(0, pen), letters.data(), n);
      } else {
        p.clear_cells(0, c.x0, c.x1, kind == kClear ? 0 : cell::make_bg_palette(3, pen));
      }
      uint32_t styled = 0, linked = 0, graphemes = 0;
      for (uint16_t x = 0; x < c.cols; ++x) {
        // Row 1's cells keep theirs.
        styled += x % 4 == 0;
        linked += x % 4 == 1;
        graphemes += x % 4 == 2;
        const bool covered = x >= c.x0 && x < c.x1;
        const uint64_t put = text ? cell::make('x', pen) : kind == kClear ? 0 : cell::make_bg_palette(3, pen);
        EXPECT_EQ(p.cell(0, x), covered ? put : p.cell(1, x)) << what << " at " << x;
        if (covered) continue;
        styled += x % 4 == 0;
        linked += x % 4 == 1;
        graphemes += x % 4 == 2;
      }
      EXPECT_EQ(p.styles().refs(sid), styled + 1) << what;
      EXPECT_EQ(p.styles().refs(pen), (kind == kClear ? 0 : n) + 1u) << what;
      EXPECT_EQ(p.hyperlinks().refs(lid), linked + 1) << what;
      EXPECT_EQ(p.grapheme_cell_count(), graphemes) << what;
      EXPECT_EQ(p.check(), "") << what;
    }
  }
}

TEST(Page, RecycleEmptiesAPageInUse) {
  Page p(PageCapacity::standard(8, 4));
  p.set_rows(3);
  for (uint16_t y = 0; y < 3; ++y) fill_row({&p, y}, y);
  p.erase_front_rows(1);
  p.recycle();
  EXPECT_EQ(p.rows(), 0u);
  p.set_rows(1);
  expect_fresh(p);
}

// A page with one row of each kind of content the packed form stores in
// its own way.
std::unique_ptr<Page> varied_page() {
  auto p = std::make_unique<Page>(PageCapacity::standard(12, 8));
  p->set_rows(8);
  Style red;
  red.fg = Color::palette(1);
  Style rgb;
  rgb.bg = Color::rgb(1, 2, 3);
  const uint16_t r = static_cast<uint16_t>(p->intern_style(red));
  const uint16_t b = static_cast<uint16_t>(p->intern_style(rgb));
  for (uint16_t x = 0; x < 5; ++x) p->set_cell(0, x, cell::make(U"hello"[x]));        // ASCII
  p->set_cell(1, 0, cell::make(0x20AC));                                               // BMP
  p->set_cell(1, 11, cell::make(0x1D400));                                             // last column
  p->set_cell(2, 0, cell::make(0x4E2D, r, cell::kWide));                               // wide, styled
  p->set_cell(2, 1, cell::make(0, r, cell::kSpacerTail));
  p->set_cell(2, 2, cell::make_bg_rgb(9, 8, 7, b));                                    // background
  p->set_cell(3, 0, cell::make('e'));
  EXPECT_TRUE(p->append_grapheme(3, 0, 0x301));                                        // grapheme
  p->set_cell(4, 0, cell::make('p') | cell::kProtected);                               // protected
  p->set_cell(4, 1, cell::with_semantic(cell::make('$'), cell::kPrompt));              // semantic
  Hyperlink link{false, 1, "", "http://a.example/"};
  const uint16_t l = p->intern_hyperlink(link);
  p->set_cell(5, 3, cell::make('L'), l);                                               // hyperlink
  p->release_hyperlink(l);
  p->set_cell(6, 11, cell::make(0, 0, cell::kSpacerHead));                             // wrapped
  p->row(6).set_wrap(true);
  p->row(7).set_semantic_prompt(2);                                                    // blank row
  p->styles().unref(r);
  p->styles().unref(b);
  EXPECT_EQ(p->check(), "");
  return p;
}

void expect_same_page(const Page& a, const Page& b) {
  ASSERT_EQ(a.rows(), b.rows());
  for (uint16_t y = 0; y < a.rows(); ++y) {
    EXPECT_EQ(a.row(y).flags, b.row(y).flags) << y;
    for (uint16_t x = 0; x < a.cols(); ++x) {
      EXPECT_EQ(a.cell(y, x), b.cell(y, x)) << y << "," << x;
      EXPECT_EQ(a.graphemes(y, x), b.graphemes(y, x)) << y << "," << x;
      EXPECT_EQ(a.cell_hyperlink(y, x), b.cell_hyperlink(y, x)) << y << "," << x;
      const Style* sa = a.styles().get(cell::style_id(a.cell(y, x)));
      const Style* sb = b.styles().get(cell::style_id(b.cell(y, x)));
      EXPECT_EQ(sa == nullptr, sb == nullptr) << y << "," << x;
      if (sa && sb) {
        EXPECT_EQ(*sa, *sb) << y << "," << x;
      }
    }
  }
}

TEST(Page, CompactFormKeepsEveryCell) {
  auto full = varied_page();
  auto p = varied_page();
  std::vector<uint8_t> scratch;
  p->make_compact(scratch);
  ASSERT_TRUE(p->compact());
  EXPECT_EQ(p->check(), "");
  EXPECT_EQ(p->styles().live(), full->styles().live()) << "the tables stay as they are";
  expect_same_page(*p->restored(), *full);
  p->expand();
  EXPECT_FALSE(p->compact());
  expect_same_page(*p, *full);
  EXPECT_EQ(p->check(), "");
}

// A compact page hands its full-form storage on; pages made or recycled
// from it start blank with empty tables, and the giver keeps every cell.
TEST(Page, StorageHandedOnByACompactPageStartsAfresh) {
  auto giver = varied_page();
  // Styles beyond the table's first sizes, so that it has storage to give.
  for (uint16_t i = 0; i < 300; ++i) {
    Style st;
    st.bg = Color::rgb(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 5);
    giver->set_cell(7, static_cast<uint16_t>(i % 12), cell::make('s', static_cast<uint16_t>(giver->intern_style(st))));
    giver->styles().unref(cell::style_id(giver->cell(7, static_cast<uint16_t>(i % 12))));
  }
  const auto before = giver->restored();
  PageStorage storage;
  std::vector<uint8_t> scratch;
  giver->make_compact(scratch, &storage);
  EXPECT_EQ(giver->check(), "");
  expect_same_page(*giver->restored(), *before);
  ASSERT_FALSE(storage.cells.empty());
  ASSERT_FALSE(storage.styles.buckets.empty());

  Page made(giver->capacity(), &storage);
  made.set_rows(1);
  expect_fresh(made);
  EXPECT_TRUE(storage.cells.empty()) << "the storage was taken, not copied";
  for (uint16_t i = 0; i < 40; ++i) {
    Style st;
    st.fg = Color::palette(static_cast<uint8_t>(i));
    EXPECT_EQ(made.intern_style(st), i + 1);
  }
  EXPECT_EQ(made.check(), "");

  // A compact page recycled with the storage of another.
  auto other = varied_page();
  other->make_compact(scratch, &storage);
  giver->recycle(&storage);
  giver->set_rows(1);
  expect_fresh(*giver);
}

TEST(Page, CompactRowsCostAboutTheirText) {
  Page p(PageCapacity::standard(200, 128));
  p.set_rows(128);
  for (uint16_t y = 0; y < 128; ++y)
    for (uint16_t x = 0; x < 5; ++x) p.set_cell(y, x, cell::make('0' + x));
  std::vector<uint8_t> scratch;
  p.make_compact(scratch);
  EXPECT_LE(p.packed_bytes(), 128u * (5 + 4));
}

// Rows whose cells share their style, width and marks over stretches: the
// packed form keeps such stretches once, and must still give every cell
// back, whichever way each row was kept. Without links and graphemes a
// compact page releases a row from its styles alone.
std::unique_ptr<Page> run_page(bool links_and_graphemes = true) {
  constexpr uint16_t kCols = 600;
  auto p = std::make_unique<Page>(PageCapacity::standard(kCols, 8));
  p->set_rows(8);
  std::vector<uint16_t> ids;
  for (uint8_t i = 0; i < 40; ++i) {
    Style s;
    s.fg = Color::palette(i);
    if (i % 2) s.bg = Color::rgb(i, 0, 0);
    // Ids on both sides of 256, so that rows of one- and two-byte values
    // are kept.
    ids.push_back(p->intern_style_at(static_cast<uint16_t>(240 + i * 3), s));
  }
  for (uint16_t x = 0; x < kCols; ++x) {
    p->set_cell(0, x, cell::make('a' + x % 26, ids[0]));               // one style, runs split at 255
    p->set_cell(1, x, cell::make('b', ids[x % 2]));                    // a new style every cell
    p->set_cell(2, x, cell::make('c' + x % 3, ids[x / 5 % ids.size()]));  // coloured words
  }
  for (uint16_t x = 0; x + 1 < kCols; x += 2) {                        // wide, default style
    p->set_cell(3, x, cell::make(0x4E2D, 0, cell::kWide));
    p->set_cell(3, x + 1, cell::make(0, 0, cell::kSpacerTail));
  }
  Hyperlink link{true, 0, "id", "http://b.example/"};
  const uint16_t l = links_and_graphemes ? p->intern_hyperlink(link) : 0;
  for (uint16_t x = 0; x < 30; ++x) {
    p->set_cell(4, x, cell::with_semantic(cell::make('$'), cell::kInput));  // semantic input
    p->set_cell(4, 30 + x, cell::make('L', ids[3]), l);                  // linked and styled
    p->set_cell(4, 60 + x, cell::make_bg_palette(4, ids[5]));          // styled blanks
  }
  if (l) p->release_hyperlink(l);
  p->set_cell(5, 0, cell::make('e', ids[7]));
  if (links_and_graphemes) {
    EXPECT_TRUE(p->append_grapheme(5, 0, 0x301));
  }
  p->set_cell(5, 1, cell::make('e', ids[7]));
  for (uint16_t x = 2; x < 300; ++x) p->set_cell(5, x, cell::make('.', ids[7]) | cell::kProtected);
  for (uint16_t x = 0; x + 1 < kCols; x += 2) {                        // wide, coloured words
    const uint16_t id = ids[x / 10 % ids.size()];
    p->set_cell(6, x, cell::make(0x4E2D + x, id, cell::kWide));
    p->set_cell(6, x + 1, cell::make(0, id, cell::kSpacerTail));
  }
  for (uint16_t x = 0; x < 400; ++x) p->set_cell(7, x, cell::make('w', ids[9]));  // a wide one in text
  p->set_cell(7, 200, cell::make(0x1F600, ids[9], cell::kWide));
  p->set_cell(7, 201, cell::make(0, ids[9], cell::kSpacerTail));
  for (uint16_t id : ids) p->styles().unref(id);
  EXPECT_EQ(p->check(), "");
  return p;
}

TEST(Page, CompactFormKeepsRunsOfStyles) {
  for (const bool links_and_graphemes : {true, false}) {
    SCOPED_TRACE(links_and_graphemes ? "with links and graphemes" : "styles only");
    auto full = run_page(links_and_graphemes);
    auto p = run_page(links_and_graphemes);
    std::vector<uint8_t> scratch;
    p->make_compact(scratch);
    EXPECT_EQ(p->check(), "");
    expect_same_page(*p->restored(), *full);
    // Dropping the rows one at a time releases what each held, style by
    // style, while the page stays compact.
    for (uint16_t gone = 1; gone <= 7; ++gone) {
      p->erase_front_rows(1);
      full->erase_front_rows(1);
      ASSERT_TRUE(p->compact());
      ASSERT_EQ(p->check(), "") << gone;
      EXPECT_EQ(p->styles().live(), full->styles().live()) << gone;
      for (uint32_t id = 1; id < full->styles().next_id(); ++id)
        EXPECT_EQ(p->styles().refs(static_cast<uint16_t>(id)), full->styles().refs(static_cast<uint16_t>(id)))
            << gone << " " << id;
      EXPECT_EQ(p->hyperlinks().live(), full->hyperlinks().live()) << gone;
      EXPECT_EQ(p->grapheme_cell_count(), full->grapheme_cell_count()) << gone;
      expect_same_page(*p->restored(), *full);
    }
    p->expand();
    expect_same_page(*p, *full);
  }
}

TEST(Page, CompactColouredRowsCostTheirTextAndStyleChanges) {
  Page p(PageCapacity::standard(200, 128));
  p.set_rows(128);
  std::vector<uint16_t> ids;
  for (uint8_t i = 0; i < 40; ++i) {
    Style s;
    s.fg = Color::palette(i);
    ids.push_back(static_cast<uint16_t>(p.intern_style(s)));
  }
  // Words of five letters, each in its own colour.
  for (uint16_t y = 0; y < 128; ++y)
    for (uint16_t x = 0; x < 200; ++x) p.set_cell(y, x, cell::make('a' + x % 26, ids[(x / 5 + y) % 40]));
  std::vector<uint8_t> scratch;
  p.make_compact(scratch);
  // A header, a byte of text a cell and three bytes a word.
  EXPECT_LE(p.packed_bytes(), 128u * (4 + 200 + 40 * 3));
}

// CJK text: the width changes at every cell. Rows end at every offset
// within their last byte of widths.
std::unique_ptr<Page> cjk_page() {
  auto p = std::make_unique<Page>(PageCapacity::standard(80, 128));
  p->set_rows(128);
  for (uint16_t y = 0; y < 128; ++y) {
    for (uint16_t x = 0; x < 72; x += 2) {
      p->set_cell(y, x, cell::make(0x4E00 + x + y, 0, cell::kWide));
      p->set_cell(y, x + 1, cell::make(0, 0, cell::kSpacerTail));
    }
    for (uint16_t x = 72; x < 72 + y % 5; ++x) p->set_cell(y, x, cell::make('a'));
  }
  return p;
}

TEST(Page, CompactWideRowsCostTheirText) {
  auto p = cjk_page();
  std::vector<uint8_t> scratch;
  p->make_compact(scratch);
  // A header, two bytes of text a cell and a quarter byte of width.
  EXPECT_LE(p->packed_bytes(), 128u * (4 + 80 * 2 + 80 / 4));
  EXPECT_EQ(p->check(), "");
  expect_same_page(*p->restored(), *cjk_page());
}

TEST(Page, DroppingFrontRowsOfACompactPageReleasesThem) {
  auto p = varied_page();
  std::vector<uint8_t> scratch;
  p->make_compact(scratch);
  p->erase_front_rows(3);  // the styled row goes
  EXPECT_TRUE(p->compact());
  EXPECT_EQ(p->rows(), 5);
  EXPECT_EQ(p->styles().live(), 0u);
  EXPECT_EQ(p->check(), "");
  auto full = varied_page();
  full->erase_front_rows(3);
  expect_same_page(*p->restored(), *full);
  p->erase_front_rows(3);  // and the hyperlink
  EXPECT_EQ(p->hyperlinks().live(), 0u);
  EXPECT_EQ(p->check(), "");
}

// Memory pages of a page's cell buffer that hold memory of their own: a
// page only read maps the kernel's shared zero page, which the page map
// shows present but not exclusively this process's.
size_t backed_memory_pages(const Page& p) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(p.cells(0)) / page;
  const auto end = (reinterpret_cast<uintptr_t>(p.cells(0) + size_t{p.cols()} * p.capacity().rows) + page - 1) / page;
  const int map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (map < 0) return ~size_t{0};
  std::vector<uint64_t> entries(end - start);
  const auto want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
  const bool read = ::pread(map, entries.data(), static_cast<size_t>(want), static_cast<off_t>(start * 8)) == want;
  ::close(map);
  if (!read) return ~size_t{0};
  constexpr uint64_t kPresent = 1ull << 63, kExclusive = 1ull << 56;
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](uint64_t e) {
    return (e & (kPresent | kExclusive)) == (kPresent | kExclusive);
  }));
}

TEST(Page, BlankRowsTakeNoMemoryUntilWritten) {
  // 200 columns: a row is 1600 bytes, the screen 20 memory pages. What a
  // program did, and the most memory pages its screen may then hold.
  struct Case {
    const char* what;
    std::string output;
    size_t most_pages;
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"a prompt", "\x1b[01;32muser@host\x1b[00m:~$ ", 1},
      {"cleared the screen and showed a prompt", "\x1b[H\x1b[2J\x1b[3J$ ", 1},
      {"erased every line", "\x1b[1;50r\x1b[K\x1b[2K\x1b[J\x1b[1J", 0},
      {"wrote the first and the last row", "top\x1b[50;1Hbottom", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal t(200, 50);
    t.feed(c.output);
    const Page& active = *t.primary().pages().back();
    EXPECT_LE(backed_memory_pages(active), c.most_pages);
  }
  // The cells read blank all the same.
  Terminal t(200, 50);
  t.feed("\x1b[50;1Hbottom");
  EXPECT_EQ(t.primary().pages().back()->cell(10, 7), 0u);
  EXPECT_EQ(cell::codepoint(t.primary().pages().back()->cell(49, 0)), U'b');
}

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Terminal, PlainTextOnAScreenTakesNoHeap) {
  // What an idle shell shows: prompts, commands, short answers, none of
  // them scrolling.
  Terminal t(80, 24);
  const size_t before = heap_in_use();
  t.feed("$ ls\r\nREADME  src\r\nuser@host:~$ echo 'a b'\r\na b\r\n$ ");
  EXPECT_EQ(heap_in_use(), before);
}

TEST(Screen, HistoryPagesBecomeCompact) {
  auto s = Screen::blank(20, 4, kNoLimit, 1000);
  for (int i = 0; i < 600; ++i) {
    RowRef r = s->active_row(3);
    r.page->set_cell(r.y, 0, cell::make('a' + i % 26));
    s->push_row();
  }
  ASSERT_GT(s->pages().size(), 3u);
  // Every page whose rows are all history is compact; the rest are not.
  const size_t top = s->active_top().first;
  for (size_t i = 0; i < s->pages().size(); ++i) EXPECT_EQ(s->pages()[i]->compact(), i < top) << i;
  EXPECT_EQ(s->check(), "");
}

TEST(Screen, NoHistoryWhenLimitIsZero) {
  auto s = Screen::blank(8, 3, kNoLimit, 0);
  for (int i = 0; i < 300; ++i) s->push_row();
  EXPECT_EQ(s->history_rows(), 0u);
  EXPECT_EQ(s->total_rows(), 3u);
  EXPECT_EQ(s->check(), "");
}

TEST(State, ModeNumbersMapBothWays) {
  for (uint8_t i = 0; i < static_cast<uint8_t>(Mode::kCount); ++i) {
    auto [n, ansi] = mode_number(static_cast<Mode>(i));
    EXPECT_EQ(mode_from_number(n, ansi), static_cast<Mode>(i));
  }
  EXPECT_EQ(mode_from_number(4, true), Mode::kInsert);
  EXPECT_EQ(mode_from_number(4, false), Mode::kDec4);
  EXPECT_EQ(mode_from_number(9999, false), std::nullopt);
  for (uint16_t unknown : {0, 10, 26, 127, 128, 999})
    EXPECT_EQ(mode_from_number(unknown, false), std::nullopt) << unknown;
  EXPECT_EQ(mode_from_number(25, true), std::nullopt);
  EXPECT_EQ(pointer_shape_index("hand"), 3);
  EXPECT_EQ(pointer_shape_index("zoom-out"), 33);
  EXPECT_EQ(pointer_shape_index("nope"), std::nullopt);
}

}  // namespace
}  // namespace mq::vt
