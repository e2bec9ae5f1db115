/*
 * Feeds byte strings to a fresh `Terminal` and compares what they leave: visible text, cursor, raw
 * cells, saved state, or the replies sent through the pty writer. Table cases mostly go through
 * `run_table`, which builds a terminal for each case and reads it back with `shown`. `cells_of`
 * and `answer_to` serve the tests where the same bytes, fed whole and one at a time, must end
 * alike. Callbacks are installed before the bytes whose effects they record, and `check()` is
 * expected to return an empty string, also after sequences that are refused or cut short.
 */
#include "platform/vt/terminal.hpp"

#include "platform/base/product.hpp"
#include "tests/vt/screen_cases.hpp"

#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mq::vt {
namespace {

using cases::ScreenCase;

// The text of the terminal on one line, with '|' between rows. Empty rows still count: "abc" on a
// screen of two rows gives "abc\n\n", then "abc||", and with the last bar dropped "abc|", the form
// the tables expect.
std::string shown(const Terminal& t) {
  std::string s = t.plain_text();
  for (char& c : s)
    if (c == '\n') c = '|';
  // `plain_text` ends each row with a newline, so the last bar closes the last row and separates
  // nothing. The guard is needed because `pop_back` on an empty string is undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

// Runs each case on a terminal of its own, so modes, margins and pens set by one case cannot reach
// the next. The checks are EXPECTs that print the case's name: one failing case does not hide
// those after it.
void run_table(const std::vector<ScreenCase>& cases) {
  for (const auto& c : cases) {
    Terminal t(c.cols, c.rows);
    t.feed(c.input);
    EXPECT_EQ(shown(t), c.screen) << c.name;
    // Cursor positions are counted from 0 here, while the CUP parameters in the inputs count from
    // 1. A cursor that waits to wrap is still on the last column, so "abcde" on five columns gives
    // 4, not 5.
    EXPECT_EQ(t.screen().cursor.x, c.cx) << c.name;
    EXPECT_EQ(t.screen().cursor.y, c.cy) << c.name;
    EXPECT_EQ(t.check(), "") << c.name;
  }
}

// In the scrolling case, "abcdefgh" on 3x2 fills "abc" and "def"; 'g' needs a third row, so "abc"
// leaves and 'g' and 'h' stand on the bottom row with the cursor at 2,1. Without auto-wrap, 'e',
// 'f' and 'g' all land in column 4 and the last one stays. In the half-character case 'x' replaces
// the left half, the right half turns blank, CUF steps from 1 to 2, and 'y' goes there.
TEST(TerminalPrint, WrapAndWideCharacters) {
  run_table({
      {"plain", 5, 2, "abc", "abc|", 3, 0},
      {"pending wrap at the edge", 5, 2, "abcde", "abcde|", 4, 0},
      {"wraps on the next character", 5, 2, "abcdef", "abcde|f", 1, 1},
      {"scrolls at the bottom", 3, 2, "abcdefgh", "def|gh", 2, 1},
      {"no auto-wrap overwrites the last column", 5, 2, "\x1b[?7labcdefg", "abcdg|", 4, 0},
      {"wide character", 6, 1, "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", 4, 0},
      {"wide character wraps whole", 5, 2, "abcd\xe4\xb8\xad", "abcd|\xe4\xb8\xad", 2, 1},
      {"combining mark joins its base", 5, 1, "e\xcc\x81x", "e\xcc\x81x", 2, 0},
      {"ZWJ emoji sequence is one cell with grapheme clustering", 6, 1,
       "\x1b[?2027h\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7!", 3, 0},
      {"overwriting half a wide character clears it", 6, 1, "\xe4\xb8\xad\x1b[2Dx\x1b[Cy", "x y", 3, 0},
      {"DEC special graphics", 5, 1, "\x1b(0qx\x1b(Bq", "\xe2\x94\x80\xe2\x94\x82q", 3, 0},
      {"REP repeats the last character", 8, 1, "ab\x1b[3b", "abbbb", 5, 0},
      {"insert mode shifts the row", 6, 1, "abc\x1b[4h\x1b[2Gx", "axbc", 2, 0},
  });
}

// Literals such as "\x1b" "7" are split because a C++ hex escape takes every hex digit that
// follows: written together, the 7 would become part of the escape. The same holds for "8", "c",
// "D" and "E" after ESC. In the margins case columns 2-4 are open: 'a' to 'c' fill them from
// column 2, 'd' wraps to column 2 of the next row rather than column 1, and 'f' leaves the cursor
// waiting at index 3.
TEST(TerminalEdit, CursorMotionAndErase) {
  run_table({
      {"CUP is 1-based", 5, 3, "\x1b[2;3Hx", "|  x|", 3, 1},
      {"CUP clamps", 5, 3, "\x1b[99;99Hx", "||    x", 4, 2},
      {"CR LF", 5, 3, "ab\r\ncd", "ab|cd|", 2, 1},
      {"backspace", 5, 1, "abc\b\bx", "axc", 2, 0},
      {"tab stops every 8", 20, 1, "a\tb", "a       b", 9, 0},
      {"tab clear and set", 20, 1, "\x1b[3g\x1b[5G\x1bH\rx\ty", "x   y", 5, 0},
      {"EL to the end", 6, 1, "abcdef\x1b[3G\x1b[K", "ab", 2, 0},
      {"EL to the start", 6, 1, "abcdef\x1b[3G\x1b[1K", "   def", 2, 0},
      {"ED below", 4, 3, "aaaabbbbcccc\x1b[2;2H\x1b[J", "aaaa|b|", 1, 1},
      {"ED above", 4, 3, "aaaabbbbcccc\x1b[2;2H\x1b[1J", "|  bb|cccc", 1, 1},
      {"ICH", 6, 1, "abcdef\x1b[2G\x1b[2@", "a  bcd", 1, 0},
      {"DCH", 6, 1, "abcdef\x1b[2G\x1b[2P", "adef", 1, 0},
      {"ECH", 6, 1, "abcdef\x1b[2G\x1b[2X", "a  def", 1, 0},
      {"IL inside the region", 3, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L", "a||b|c", 0, 1},
      {"DL inside the region", 3, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[M", "a|c|d|", 0, 1},
      {"DECSTBM scrolls only the region", 3, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[3;1H\nx", "a|c|x|d", 1, 2},
      {"RI at the top scrolls down", 3, 3, "a\r\nb\x1b[H\x1bM", "|a|b", 0, 0},
      {"SU and SD", 3, 3, "a\r\nb\r\nc\x1b[S", "b|c|", 1, 2},
      {"DECALN", 3, 2, "\x1b#8", "EEE|EEE", 0, 0},
      {"DECSC and DECRC", 5, 2, "ab\x1b" "7\x1b[2;4Hx\x1b" "8y", "aby|   x", 3, 0},
      {"origin mode homes to the region", 3, 4, "\x1b[2;3r\x1b[?6h\x1b[Hx", "|x||", 1, 1},
      {"left and right margins", 6, 2, "\x1b[?69h\x1b[2;4s\x1b[1;2Habcdef", " abc| def", 3, 1},
      {"RIS clears everything", 4, 2, "abcd\x1b" "c", "|", 0, 0},
  });
}

// 漢 and 字 take two columns each; "漢字漢字" fills columns 0-7.
#define KAN "\xe6\xbc\xa2"
// As macros for literals these join with the escape sequences written beside them into a single
// literal; two `const char*` constants could not be put side by side like that.
#define JI "\xe5\xad\x97"
#define KJKJ KAN JI KAN JI

// A wide character is moved whole or blanked whole, never left as half. DCH of 3 at column 0
// removes columns 0-2; the right half of the second character, from column 3, would land at 0
// without its left half, so it becomes a blank and the rest follows: one blank, then two
// characters. ICH inside margins 1-5 splits the character on columns 4-5 at the margin: its left
// half is pushed out, so its right half at column 5, outside the margins, is blanked too.
TEST(TerminalEdit, ShiftingCarriesWideCharactersWhole) {
  run_table({
      {"ICH on the left half moves the character", 10, 1, KJKJ "\x1b[3G\x1b[2@", KAN "  " JI KAN JI, 2, 0},
      {"insert mode on the left half moves the character", 10, 1, KJKJ "\x1b[3G\x1b[4hab",
       KAN "ab" JI KAN JI, 4, 0},
      {"insert mode with a wide character", 10, 1, KJKJ "\x1b[3G\x1b[4h" KAN, KAN KAN JI KAN JI, 4, 0},
      {"ICH on the right half blanks that character", 10, 1, KJKJ "\x1b[4G\x1b[@", KAN "   " KAN JI, 3, 0},
      {"ICH pushes a half off the edge: both halves go", 8, 1, KJKJ "\x1b[G\x1b[@", " " KAN JI KAN, 0, 0},
      {"insert mode pushes a half off the edge", 6, 1, "a" KAN JI "\x1b[G\x1b[4hbc", "bca" KAN, 2, 0},
      {"DCH keeps a wide character in the last column", 8, 1, KJKJ "\x1b[G\x1b[2P", JI KAN JI, 0, 0},
      {"DCH of the left half removes the character", 8, 1, KAN JI "\x1b[G\x1b[P", " " JI, 0, 0},
      {"DCH of the right half removes the character", 8, 1, KJKJ "\x1b[2G\x1b[P", " " JI KAN JI, 1, 0},
      {"DCH pulls a half over the cursor: both halves go", 8, 1, KJKJ "\x1b[G\x1b[3P", " " KAN JI, 0, 0},
      {"ICH inside the right margin carries the first character", 10, 1,
       KJKJ "\x1b[?69h\x1b[1;5s\x1b[G\x1b[@", " " KAN JI " " JI, 0, 0},
      {"DCH inside the right margin", 10, 1, KJKJ "\x1b[?69h\x1b[1;5s\x1b[G\x1b[2P", JI "    " JI, 0, 0},
      {"insert mode inside the right margin", 10, 1, KJKJ "\x1b[?69h\x1b[1;5s\x1b[G\x1b[4ha",
       "a" KAN JI " " JI, 1, 0},
      {"insert mode: a wide character at the right margin wraps", 10, 2,
       KJKJ "\x1b[?69h\x1b[1;5s\x1b[5G\x1b[4h" KAN, KAN JI "  " JI "|" KAN, 2, 1},
      {"insert mode: a wide character in the last column wraps", 8, 2, "abcdefg\x1b[4h" KAN,
       "abcdefg|" KAN, 2, 1},
      {"ICH at a wrapped row's spacer head", 5, 2, "abcd" KAN "\x1b[1;4H\x1b[@", "abc d|" KAN, 3, 0},
      {"DCH at a wrapped row's spacer head", 5, 2, "abcd" KAN "\x1b[1;1H\x1b[P", "bcd|" KAN, 0, 0},
  });
}

// With left and right margins set, ICH and DCH leave a row alone while the
// cursor stands outside them, on either side and on either half of a wide
// character; insert mode then overwrites as it would without it.
TEST(TerminalEdit, ShiftingOutsideTheLeftAndRightMarginsDoesNothing) {
  // Most cases expect the row unchanged, which would also hold if the shifts did nothing at all;
  // the last case rules that out. There the margins are indexes 2-8 and the cursor is on 2, so the
  // three characters at 2-7 move one column on and still fit at 3-8. In insert mode left of the
  // margin, 'a' overwrites a left half, and the right half turns into the blank after it.
  run_table({
      {"ICH left of the left margin", 10, 1, KJKJ "\x1b[?69h\x1b[5;9s\x1b[G\x1b[2@", KJKJ, 0, 0},
      {"ICH on a right half left of the left margin", 10, 1, KJKJ "\x1b[?69h\x1b[5;9s\x1b[2G\x1b[@", KJKJ, 1, 0},
      {"DCH left of the left margin", 10, 1, KJKJ "\x1b[?69h\x1b[5;9s\x1b[G\x1b[2P", KJKJ, 0, 0},
      {"DCH on a right half left of the left margin", 10, 1, KJKJ "\x1b[?69h\x1b[5;9s\x1b[4G\x1b[P", KJKJ, 3, 0},
      {"ICH right of the right margin", 10, 1, KJKJ "\x1b[?69h\x1b[1;5s\x1b[8G\x1b[@", KJKJ, 7, 0},
      {"DCH right of the right margin", 10, 1, KJKJ "\x1b[?69h\x1b[1;5s\x1b[7G\x1b[3P", KJKJ, 6, 0},
      {"insert mode left of the left margin overwrites", 10, 1, KJKJ "\x1b[?69h\x1b[5;9s\x1b[G\x1b[4ha",
       "a " JI KAN JI, 1, 0},
      {"ICH at the left margin shifts to the right margin", 10, 1, KJKJ "\x1b[?69h\x1b[3;9s\x1b[3G\x1b[@",
       KAN " " JI KAN JI, 2, 0},
  });
}

// U+200B, U+2060 and U+FEFF have no width and start no grapheme cluster.
TEST(TerminalPrint, ZeroWidthFormatCharactersTakeNoColumn) {
  // Both modes must agree: the character is kept with the cell before it and adds nothing to the
  // cursor, so 'a' and 'b' end at 2 and a wide character and 'b' at 3. With no cell before it, it
  // is dropped and 'b' takes column 0.
  for (const char* zw : {"\xe2\x80\x8b", "\xe2\x81\xa0", "\xef\xbb\xbf"}) {
    for (const char* mode : {"", "\x1b[?2027h"}) {
      // The inner cases have the same names in all six rounds, so the trace tells which mode and
      // character failed. `PrintToString` escapes the bytes, which would otherwise be invisible in
      // the message.
      SCOPED_TRACE(::testing::PrintToString(std::string(mode) + zw));
      run_table({
          {"after a letter", 6, 1, std::string(mode) + "a" + zw + "b", std::string("a") + zw + "b", 2, 0},
          {"after a wide character", 6, 1, std::string(mode) + KAN + zw + "b", std::string(KAN) + zw + "b", 3, 0},
          {"with nothing before it", 6, 1, std::string(mode) + zw + "b", "b", 1, 0},
      });
    }
  }
}

// After "ab" and CUB the cursor is on 1 and the mark joins 'a' at column 0; the cursor does not
// move. The case waiting to wrap differs: the cursor reads 4, yet the mark joins 'e' in column 4
// itself and not 'd' at 3, because the cursor counts as past the character just printed.
TEST(TerminalPrint, CombiningMarkAfterCursorMotion) { run_table(cases::kMarksAfterMotion); }

// The count of 9 is more than the screen's 8 rows, so each CNL and CPL runs until something stops
// it, and the row where 'x' appears is that stop. 'x' is printed from the first column, hence the
// cursor at 1 in every case.
TEST(TerminalEdit, LineMotionsAroundTheScrollRegion) { run_table(cases::kLineMotionsAroundTheScrollRegion); }

// With left and right margins set (columns 2-5 of 8, rows 2-5 of 6), the
// controls that scroll at a margin scroll only while the cursor stands
// between the side margins; outside them they move the cursor as CUD and
// CUU do, and the region stays. The 'x' shows whether it scrolled.
TEST(TerminalEdit, ScrollingControlsOutsideTheSideMarginsOnlyMove) {
  // Mode 69 has to be on before the side margins are sent: without it, CSI s is the save-cursor
  // control. Setting margins also homes the cursor, so the strings built on this one place it
  // again before printing 'x'.
  const std::string region = "\x1b[2;5r\x1b[?69h\x1b[2;5s";
  const std::string at_bottom = region + "\x1b[5;3Hx";
  const std::string at_top = region + "\x1b[2;3Hx";
  // The 'x' stands at index 2 of row 4 or row 1. If the region scrolls it moves to row 3 or row 2;
  // otherwise it stays. NEL also returns the cursor to a column: from index 5, right of the
  // margins, it goes to the left margin at index 1, not to column 0.
  run_table({
      {"LF right of the right margin", 8, 6, at_bottom + "\x1b[5;6H\n", "||||  x|", 5, 4},
      {"LF left of the left margin", 8, 6, at_bottom + "\x1b[5;1H\n", "||||  x|", 0, 4},
      {"VT right of the right margin", 8, 6, at_bottom + "\x1b[5;6H\x0b", "||||  x|", 5, 4},
      {"FF right of the right margin", 8, 6, at_bottom + "\x1b[5;6H\x0c", "||||  x|", 5, 4},
      {"IND right of the right margin", 8, 6, at_bottom + "\x1b[5;6H\x1b" "D", "||||  x|", 5, 4},
      {"NEL right of the right margin", 8, 6, at_bottom + "\x1b[5;6H\x1b" "E", "||||  x|", 1, 4},
      {"RI right of the right margin", 8, 6, at_top + "\x1b[2;6H\x1bM", "|  x||||", 5, 1},
      {"LF below the region still moves down", 8, 6, at_bottom + "\x1b[6;6H\n", "||||  x|", 5, 5},
      {"LF between the margins scrolls", 8, 6, at_bottom + "\x1b[5;4H\n", "|||  x||", 3, 4},
      {"RI between the margins scrolls", 8, 6, at_top + "\x1b[2;4H\x1bM", "||  x|||", 3, 1},
  });
}

// BS keeps to the left margin as CUB does: it stops there, and only a
// cursor already left of it goes on towards the first column. CBT keeps to
// the left margin only in origin mode, as in xterm.
TEST(TerminalEdit, BackwardMotionsAndTheLeftMargin) {
  // The margins are indexes 4-9, and tab stops are at 0, 8, 16. In origin mode CUP counts from the
  // left margin: column 3 is index 6, from where the previous stop is 0, so CBT is held at 4;
  // column 6 is index 9, from where the stop at 8 lies inside and is reached.
  const std::string margins = "\x1b[?69h\x1b[5;10s";
  run_table({
      {"BS at the left margin stays", 12, 1, margins + "\x1b[1;5H\b", "", 4, 0},
      {"BS inside the margins", 12, 1, margins + "\x1b[1;7H\b", "", 5, 0},
      {"BS left of the left margin", 12, 1, margins + "\x1b[1;3H\b", "", 1, 0},
      {"BS in the first column", 12, 1, margins + "\x1b[1;1H\b", "", 0, 0},
      {"CBT from inside the margins to the first column", 20, 1, margins + "\x1b[1;7H\x1b[Z", "", 0, 0},
      {"CBT in origin mode stops at the left margin", 20, 1, margins + "\x1b[?6h\x1b[1;3H\x1b[Z", "", 4, 0},
      {"CBT in origin mode to a stop inside the margins", 20, 1, margins + "\x1b[?6h\x1b[1;6H\x1b[Z", "", 8, 0},
  });
}

// "abcd+" leaves the cursor waiting on column 4. If EL 0, ECH or DCH treated it as standing there,
// '+' would go; that it stays, and that 'b' opens the next row, shows that the wait was kept. In
// the last case CUP names the very same column but ends the wait, so EL clears '+' and 'b' takes
// its place.
TEST(TerminalEdit, ErasesAndShiftsAtAPendingWrapKeepIt) { run_table(cases::kEditsAtPendingWrap); }

// However many marks come, a cell keeps kMaxCellGraphemes of them and the
// rest go; the text after them lands where it would have.
TEST(TerminalPrint, ACellKeepsABoundedNumberOfMarks) {
  // 70000 marks are more than a 16-bit count can hold, so a counter of that size would wrap before
  // the end of the input.
  std::string marks;
  for (int i = 0; i < 70000; ++i) marks += "\xcc\xa3";
  std::string kept;
  // `kept` holds exactly the bound in marks, and the expected text is the base plus all of them:
  // the base is not counted against the limit.
  for (uint32_t i = 0; i < kMaxCellGraphemes; ++i) kept += "\xcc\xa3";
  run_table({
      {"after their base", 2200, 1, "a" + marks + "b", "a" + kept + "b", 2, 0},
      {"after a motion", 2200, 1, "ab\x1b[D" + marks + "c", "a" + kept + "c", 2, 0},
      {"after a wide character", 2200, 1, "\xe4\xb8\xad" + marks + "b", "\xe4\xb8\xad" + kept + "b", 3, 0},
      {"clustering", 2200, 1, "\x1b[?2027ha" + marks + "b", "a" + kept + "b", 2, 0},
  });
  // An emoji sequence that goes on and on keeps its first code points, and
  // a VS16 past the bound changes no width.
  std::string chain = "\x1b[?2027h\xf0\x9f\x91\xa8";
  // Each round adds two code points, a joiner and an emoji, so the cluster is offered 2000 after
  // its first. With clustering on they all belong to the cell at column 0, which is two columns
  // wide.
  for (int i = 0; i < 1000; ++i) chain += "\xe2\x80\x8d\xf0\x9f\x91\xa9";
  Terminal t(20, 1);
  // The heart starts a new cluster at column 2 and `kept` fills that cell to the bound, so the
  // VS16 after it is one too many. It is dropped before it can widen the heart: '!' lands at 3 and
  // the cursor at 4, where a widened heart would give 5.
  t.feed(chain + "\xe2\x9d\xa4" + kept + "\xef\xb8\x8f!");
  const Page& page = *t.screen().pages().back();
  EXPECT_EQ(page.graphemes(0, 0).size(), kMaxCellGraphemes);
  EXPECT_EQ(page.graphemes(0, 2).size(), kMaxCellGraphemes);
  EXPECT_EQ(cell::width(page.cell(0, 2)), cell::kNarrow);
  EXPECT_EQ(t.screen().cursor.x, 4);
  EXPECT_EQ(t.check(), "");
}

#define MAN "\xf0\x9f\x91\xa8"
#define WOMAN "\xf0\x9f\x91\xa9"
#define GIRL "\xf0\x9f\x91\xa7"
#define ZWJ "\xe2\x80\x8d"
#define THUMB "\xf0\x9f\x91\x8d"
#define TONE "\xf0\x9f\x8f\xbd"
#define FLAG_D "\xf0\x9f\x87\xa9"
#define FLAG_E "\xf0\x9f\x87\xaa"
#define HEART "\xe2\x9d\xa4"
#define GRIN "\xf0\x9f\x98\x80"
// The variation selectors ask for the text (VS15) or emoji (VS16) form of the character before
// them. They change the width of a cell already printed, so the cursor and, in insert mode, the
// text to its right must move afterwards.
#define VS15 "\xef\xb8\x8e"
#define VS16 "\xef\xb8\x8f"
#define CLUSTERING "\x1b[?2027h"

// Without mode 2027 every code point has its own width, as programs that
// count columns with wcwidth expect; with it, grapheme clusters are cells.
TEST(TerminalPrint, Mode2027ChoosesPerCodePointWidthsOrClusters) {
  // The cursor gives the sum of the widths. The ZWJ sequence is 2+2+2 and 1 for '!', so 7; as a
  // cluster 2+1, so 3. The two regional indicators take one column each, and as a cluster one
  // column together. With VS15 in the last column the emoji first fills 2-3, then shrinks to
  // column 2, and the cursor stands at 3. In insert mode the heart first pushes "abc" by one, and
  // VS16 by one more.
  run_table({
      {"combining mark joins its base", 5, 1, "e\xcc\x81x", "e\xcc\x81x", 2, 0},
      {"combining mark joins its base, clustering", 5, 1, CLUSTERING "e\xcc\x81x", "e\xcc\x81x", 2, 0},
      {"ZWJ sequence: each emoji its own cell", 10, 1, MAN ZWJ WOMAN ZWJ GIRL "!", MAN ZWJ WOMAN ZWJ GIRL "!", 7, 0},
      {"ZWJ sequence, clustering", 10, 1, CLUSTERING MAN ZWJ WOMAN ZWJ GIRL "!", MAN ZWJ WOMAN ZWJ GIRL "!", 3, 0},
      {"skin tone modifier: a cell of its own", 10, 1, THUMB TONE "!", THUMB TONE "!", 5, 0},
      {"skin tone modifier, clustering", 10, 1, CLUSTERING THUMB TONE "!", THUMB TONE "!", 3, 0},
      {"regional indicators: cells of their own", 10, 1, FLAG_D FLAG_E "!", FLAG_D FLAG_E "!", 3, 0},
      {"regional indicators, clustering", 10, 1, CLUSTERING FLAG_D FLAG_E "!", FLAG_D FLAG_E "!", 2, 0},
      {"VS16 makes an emoji base wide", 10, 1, HEART VS16 "!", HEART VS16 "!", 3, 0},
      {"VS16, clustering", 10, 1, CLUSTERING HEART VS16 "!", HEART VS16 "!", 3, 0},
      {"VS15 makes an emoji base narrow", 10, 1, GRIN VS15 "!", GRIN VS15 "!", 2, 0},
      {"VS15, clustering", 10, 1, CLUSTERING GRIN VS15 "!", GRIN VS15 "!", 2, 0},
      {"VS15 in the last column", 4, 1, "ab" GRIN VS15, "ab" GRIN VS15, 3, 0},
      {"VS16 leaves a letter narrow", 10, 1, "a" VS16 "!", "a" VS16 "!", 2, 0},
      {"VS16 in insert mode moves the text on", 10, 1, "abc\r\x1b[4h" HEART VS16 "!", HEART VS16 "!abc", 3, 0},
      {"VS15 in insert mode closes the text up", 10, 1, "abc\r\x1b[4h" GRIN VS15 "!", GRIN VS15 "!abc", 2, 0},
  });
  // `on` starts as true, so a `mode` call that returned kOk without writing its result would fail
  // the check below.
  Terminal t(10, 1);
  bool on = true;
  ASSERT_EQ(t.mode(2027, false, on), kOk);
  EXPECT_FALSE(on) << "per code point widths by default";
}

// Code points whose width alone differs from their width as part of a
// cluster: a spacing mark, a prepended concatenation mark, conjoining jamo.
#define KA "\xe0\xa4\x95"
#define SIGN_I "\xe0\xa4\xbf"
#define NUMBER_SIGN "\xd8\x80"
#define JAMO_G "\xe1\x84\x80"
#define JAMO_A "\xe1\x85\xa1"
#define JAMO_K "\xe1\x86\xa8"

// Only the cursor tells the two modes apart, as the text is the same in both. The spacing mark
// gives 1+1+1 = 3 per code point and 1+1 = 2 as a cluster. The jamo give 3 in both: the initial
// takes two columns, and the vowel and final have no width of their own after it.
TEST(TerminalPrint, Mode2027MarksAndJamo) {
  run_table({
      {"spacing mark takes a column", 10, 1, KA SIGN_I "!", KA SIGN_I "!", 3, 0},
      {"spacing mark, clustering", 10, 1, CLUSTERING KA SIGN_I "!", KA SIGN_I "!", 2, 0},
      {"prepended mark takes a column", 10, 1, NUMBER_SIGN "1!", NUMBER_SIGN "1!", 3, 0},
      {"prepended mark, clustering", 10, 1, CLUSTERING NUMBER_SIGN "1!", NUMBER_SIGN "1!", 2, 0},
      {"jamo syllable: the vowel and final join the wide initial", 10, 1, JAMO_G JAMO_A JAMO_K "!",
       JAMO_G JAMO_A JAMO_K "!", 3, 0},
      {"jamo syllable, clustering", 10, 1, CLUSTERING JAMO_G JAMO_A JAMO_K "!", JAMO_G JAMO_A JAMO_K "!", 3, 0},
  });
}

// Every cell of a screen, history included, as words with their graphemes
// and links, one row a line, and the cursor.
std::string cells_of(const Terminal& t) {
  const Screen& s = t.screen();
  PageReader read;
  std::string out;
  for (size_t i = 0; i < s.total_rows(); ++i) {
    uint16_t y = 0;
    // `i` counts rows through history and screen together, while `y` is set to the row's place
    // inside its page. Cells, graphemes and links must be looked up with `y`.
    const Page& p = read(*s.page_at_row(i, &y));
    out += fmt::format("{:x}:", p.row(y).flags);
    for (uint16_t x = 0; x < p.cols(); ++x) {
      // The word is printed raw, style id included. Ids are given out by the page's own table, so
      // two terminals give equal output only if they also met their styles in the same order; the
      // same goes for the link numbers below.
      out += fmt::format(" {:x}", p.cell(y, x));
      for (char32_t cp : p.graphemes(y, x)) out += fmt::format("+{:x}", static_cast<uint32_t>(cp));
      // Link number 0 means that the cell has no link.
      if (uint16_t link = p.cell_hyperlink(y, x)) out += fmt::format("@{}", link);
    }
    out += '\n';
  }
  // The wait to wrap is written out because x cannot show it: a cursor merely placed on the last
  // column and one waiting there have the same coordinates.
  return out + fmt::format("cursor {},{}{}", s.cursor.x, s.cursor.y, s.cursor.pending_wrap ? " pending" : "");
}

// Text with characters of every width, fed whole, goes through the parser's
// runs of decoded text; fed a byte at a time, through one call a character.
// Both must leave the same cells in every state the terminal can print in.
TEST(TerminalPrint, TextInRunsMatchesTextAByteAtATime) {
  // Holds characters of one to four UTF-8 bytes and of one and two columns, next to each other.
  // Fed a byte at a time, every one that is not ASCII is cut in the middle and the decoder has to
  // carry it over between calls.
  const std::string mixed = KAN "a " GRIN "\xc3\xa9\xe2\x94\x80\xce\xbb" JI "b" KAN KAN " " GRIN "x";
  std::string long_text;
  // The test for 7 comes first: i = 3 and i = 10 give "ab" although 10 is also a multiple of 5.
  // Other multiples of 5 give the narrow two-byte letter, and the rest the wide character, so the
  // widths do not follow a short regular pattern.
  for (int i = 0; i < 120; ++i) long_text += i % 7 == 3 ? "ab" : i % 5 ? KAN : "\xc3\xa9";
  struct Case {
    const char* name;
    uint16_t cols, rows;
    std::string setup;  // fed whole to both
    std::string text;
  };
  // The setup brings the terminal into the state in which the text is then printed. "abcdef" on
  // six columns leaves the cursor waiting to wrap; CR and CUF after three pairs of wide characters
  // put it on the right half of the first one, so that printing starts by cutting it.
  const std::vector<Case> cases = {
      {"wraps and scrolls, a wide character at the last column", 7, 3, "", mixed + mixed + mixed},
      {"starts at a pending wrap", 6, 2, "abcdef", mixed},
      {"over wide characters cut in two", 12, 2, KAN JI KAN JI KAN JI "\r\x1b[C", mixed},
      {"over styled, linked and grapheme cells", 12, 2,
       "\x1b[31m\x1b]8;;http://x/\x07" "e\xcc\x81" KAN "abcdefgh\x1b]8;;\x07\x1b[m\r", mixed},
      {"in a colour, protected, as input", 10, 3, "\x1b[1;33;44m\x1b[1\"q\x1b]133;B\x07", mixed + mixed},
      {"in a hyperlink", 10, 3, "\x1b]8;;http://x/\x07", mixed + mixed},
      {"in insert mode", 16, 2, "0123456789\r\x1b[4h", KAN "a" GRIN "\xc3\xa9"},
      {"between left and right margins", 10, 3, "\x1b[?69h\x1b[3;8s\x1b[4G", mixed + mixed},
      {"without auto-wrap", 8, 2, "\x1b[?7l", mixed + mixed},
      {"with grapheme clustering", 10, 3, CLUSTERING, MAN ZWJ WOMAN " " THUMB TONE FLAG_D FLAG_E + mixed},
      {"grapheme clustering turned on after text", 4, 3, "", "abcd" FLAG_D "y" CLUSTERING FLAG_E "z"},
      {"per code point: joiners, tones, selectors", 10, 3, "",
       MAN ZWJ WOMAN " " THUMB TONE HEART VS16 "e\xcc\x81 " GRIN VS15 "\xe2\x80\x8b" + mixed},
      {"DEC special graphics and single shifts", 10, 2, "\x1b(0", "qx" KAN "lq\x1b(B\x1b*0\x1bNq" + mixed},
      {"on the status line", 10, 2, "\x1b[2$~\x1b[1$}", mixed + "\x1b[0$}" + mixed},
      {"a C1 code point inside text", 10, 1, "", KAN "\xc2\x85" "a" KAN},
      {"an image placeholder inside text", 10, 1, "", KAN "\xf4\x8e\xbb\xae" "a" KAN},
      {"longer than a run, with long ASCII", 20, 4, "", long_text + "0123456789abcdefghij" + mixed + long_text},
  };
  for (const Case& c : cases) {
    Terminal whole(c.cols, c.rows), bytes(c.cols, c.rows);
    for (Terminal* t : {&whole, &bytes}) {
      // Kept scrollback makes the comparison reach further: `cells_of` also reads history, so rows
      // that have scrolled off the screen must be equal too.
      t->set_scrollback_lines(100);
      t->feed(c.setup);
    }
    whole.feed(c.text);
    // The bytes go in as views of length one, built from pointer and length because a single
    // `char` has no terminating zero.
    for (char b : c.text) bytes.feed(std::string_view(&b, 1));
    EXPECT_EQ(cells_of(whole), cells_of(bytes)) << c.name;
    EXPECT_EQ(shown(whole), shown(bytes)) << c.name;
    EXPECT_EQ(whole.check(), "") << c.name;
  }
}

// Encodes one code point as UTF-8; the branches hold up to 7, 11, 16 and 21 bits. U+00E9 takes the
// second: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9. Surrogates and values
// past U+10FFFF are not checked for, so the caller must leave them out.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// With mode 2027 off the cursor goes where a program counting with the C
// library's wcwidth expects it, for every code point the library knows
// (after a letter, so that one of no width has a cell to join). The
// variation selectors are left out: they change the width of an emoji base.
TEST(TerminalPrint, WidthsPerCodePointAreTheCLibrarys) {
  // `wcwidth` answers according to the LC_CTYPE of the current locale; in the plain "C" locale it
  // would not know most of these code points. The test therefore brings its own UTF-8 locale and
  // does not depend on the environment it runs in.
  locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  ASSERT_NE(c_utf8, locale_t{}) << "no C.UTF-8 locale";
  // `uselocale` changes the locale of this thread only and returns the one it replaced, which is
  // put back after the loop.
  locale_t before = uselocale(c_utf8);
  Terminal t(8, 1);
  size_t compared = 0;
  std::vector<std::string> wrong;
  for (char32_t cp = 0xA0; cp < 0x110000; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form, so `utf8` must not be given
    // them.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    // A negative result means that the library calls the code point not printable. There is then
    // no width to compare with, and it is skipped.
    const int expect = wcwidth(static_cast<wchar_t>(cp));
    if (expect < 0 || cp == 0xFE0E || cp == 0xFE0F) continue;
    // Every round starts by homing the cursor, so the row is overwritten and never wraps: 'a'
    // takes column 0, and even a wide character ends at 3 of 8. The cursor minus the one column of
    // 'a' is the width the terminal gave.
    t.feed("\x1b[Ha" + utf8(cp));
    ++compared;
    const int got = t.screen().cursor.x - 1;
    // Counting goes on but only 20 differences are kept, so a whole block of wrong widths still
    // gives a message that can be read.
    if (got != expect && wrong.size() < 20)
      wrong.push_back(fmt::format("U+{:04X}: {} not {}", static_cast<uint32_t>(cp), got, expect));
  }
  // The old locale has to be current again before the new one is freed: freeing a locale still in
  // use is undefined.
  uselocale(before);
  freelocale(c_utf8);
  // Without this, a C library that knows few code points would skip nearly the whole range and the
  // test would pass having compared next to nothing.
  EXPECT_GT(compared, 100000u);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(t.check(), "");
}

// The three erase cases mark "bc" as protected and differ in what respects it: DECSCA protection
// holds only against the selective erase, CSI ? K, while SPA holds against the plain one too. The
// erase does not move the cursor, which stays at 4. ESC N takes only the next character from G2,
// so the first 'q' is a line and the second a letter; SO lasts until SI.
TEST(TerminalEdit, ProtectionAndCharsets) {
  run_table({
      {"DECSCA cells survive selective erase", 6, 1, "a\x1b[1\"qbc\x1b[0\"qd\x1b[?2K", " bc", 4, 0},
      {"DECSCA cells fall to a plain erase", 6, 1, "a\x1b[1\"qbc\x1b[0\"qd\x1b[2K", "", 4, 0},
      {"SPA cells survive any erase", 6, 1, "a\x1bVbc\x1bWd\x1b[2K", " bc", 4, 0},
      {"single shift applies to one character", 4, 1, "\x1b*0\x1bNqq", "\xe2\x94\x80q", 2, 0},
      {"SO and SI switch G1 in and out", 4, 1, "\x1b)0\x0eq\x0fq", "\xe2\x94\x80q", 2, 0},
      {"British pound", 4, 1, "\x1b(A#", "\xc2\xa3", 1, 0},
  });
}

TEST(TerminalModes, AlternateScreens) {
  Terminal t(6, 3);
  // The 'H' ends the CSI sequence that homes the cursor; the text printed is "ALT". Without the
  // homing it could start wherever the switch left the cursor.
  t.feed("main\x1b[?1049h\x1b[HALT");
  EXPECT_TRUE(t.alt_active());
  bool on = false;
  ASSERT_EQ(t.mode(1049, false, on), kOk);
  EXPECT_TRUE(on);
  EXPECT_EQ(shown(t), "ALT||");
  t.feed("\x1b[?1049l");
  EXPECT_FALSE(t.alt_active());
  EXPECT_EQ(shown(t), "main||");
  // Mode 1049 saved the cursor after "main" and brings it back, so it is at 4 again and not where
  // "ALT" ended.
  EXPECT_EQ(t.screen().cursor.x, 4);
  t.feed("\x1b[?47hx\x1b[?47l");
  // The alternate screen's object is still there after leaving it, and it holds no history.
  ASSERT_NE(t.alternate(), nullptr);
  EXPECT_EQ(t.alternate()->history_rows(), 0u);
  EXPECT_EQ(t.check(), "");
}

TEST(TerminalModes, SetResetAndQueries) {
  struct Case {
    const char* seq;
    uint16_t number;
    bool ansi;
    bool on;
  };
  for (Case c : {Case{"\x1b[?2004h", 2004, false, true}, Case{"\x1b[?25l", 25, false, false},
                 Case{"\x1b[4h", 4, true, true}, Case{"\x1b[?1h", 1, false, true},
                 Case{"\x1b[?1006h", 1006, false, true}, Case{"\x1b[?2026h", 2026, false, true}}) {
    Terminal t(10, 2);
    t.feed(c.seq);
    // Starts as the opposite of the expected value, so a result that was never written cannot
    // pass.
    bool on = !c.on;
    ASSERT_EQ(t.mode(c.number, c.ansi, on), kOk) << c.seq;
    EXPECT_EQ(on, c.on) << c.seq;
  }
  Terminal t(10, 2);
  bool on;
  EXPECT_EQ(t.mode(12345, false, on), kInvalidValue);
  EXPECT_EQ(t.mode_packed(0x8004, on), kOk);
  EXPECT_FALSE(on);
  t.feed("\x1b[?1002h\x1b[?1006h");
  // The tracking mode and the coordinate format are two separate values: 1002 sets the first to 3
  // and 1006 the second to 2. Resetting 1002 below turns tracking off, back to 0.
  EXPECT_EQ(t.state().mouse_event, 3);
  EXPECT_EQ(t.state().mouse_format, 2);
  t.feed("\x1b[?1002l");
  EXPECT_EQ(t.state().mouse_event, 0);
  // The order matters: the mode is saved while on, then reset, and only the restore can bring it
  // back on.
  t.feed("\x1b[?2004h\x1b[?2004s\x1b[?2004l\x1b[?2004r");
  EXPECT_EQ(t.mode(2004, false, on), kOk);
  EXPECT_TRUE(on) << "XTRESTORE brings back what XTSAVE saved";
}

// A mode that does more than keep its bit does it when set or reset on its
// own, the shape programs send.
TEST(TerminalModes, ModesThatActDoSoWhenSetAlone) {
  struct Case {
    const char* seq;
    std::function<bool(const Terminal&, const std::string&)> holds;
  };
  // Each case carries its own check, because the effects have nothing in common: a value of the
  // state, the cursor, the text or a reply. The terminal is 8x4, so the size report of mode 2048
  // gives 4 rows and 8 columns, resetting 69 puts the right margin back to index 7, and origin
  // mode homes to index 1 for a region that starts at row 2. Mode 1047 is entered twice to show
  // that the 'x' of the first visit is gone.
  const std::vector<Case> cases = {
      {"\x1b[?9h", [](const Terminal& t, const std::string&) { return t.state().mouse_event == 1; }},
      {"\x1b[?1000h", [](const Terminal& t, const std::string&) { return t.state().mouse_event == 2; }},
      {"\x1b[?1003h\x1b[?1003l", [](const Terminal& t, const std::string&) { return t.state().mouse_event == 0; }},
      {"\x1b[?1005h", [](const Terminal& t, const std::string&) { return t.state().mouse_format == 1; }},
      {"\x1b[?1015h", [](const Terminal& t, const std::string&) { return t.state().mouse_format == 3; }},
      {"\x1b[?1016h", [](const Terminal& t, const std::string&) { return t.state().mouse_format == 4; }},
      {"\x1b[?5h", [](const Terminal& t, const std::string&) { return t.dirty_level() == Dirty::kFull; }},
      {"\x1b[?2048h", [](const Terminal&, const std::string& out) { return out == "\x1b[48;4;8;0;0t"; }},
      {"ab\x1b[2;3H\x1b[?3h",
       [](const Terminal& t, const std::string&) {
         return shown(t) == "|||" && t.screen().cursor.x == 0 && t.screen().cursor.y == 0;
       }},
      {"\x1b[2;3r\x1b[4;5H\x1b[?6h",
       [](const Terminal& t, const std::string&) { return t.screen().cursor.x == 0 && t.screen().cursor.y == 1; }},
      {"\x1b[?69h\x1b[2;5s\x1b[?69l",
       [](const Terminal& t, const std::string&) { return t.state().scroll_left == 0 && t.state().scroll_right == 7; }},
      {"\x1b[?47hx", [](const Terminal& t, const std::string&) { return t.alt_active() && shown(t) == "x|||"; }},
      {"\x1b[?1047hx\x1b[?1047l\x1b[?1047h",
       [](const Terminal& t, const std::string&) { return t.alt_active() && shown(t) == "|||"; }},
      {"\x1b[2;3H\x1b[?1048h\x1b[H\x1b[?1048l",
       [](const Terminal& t, const std::string&) { return t.screen().cursor.x == 2 && t.screen().cursor.y == 1; }},
      {"\x1b[2;3H\x1b[?1049h\x1b[4;4H\x1b[?1049l",
       [](const Terminal& t, const std::string&) {
         return !t.alt_active() && t.screen().cursor.x == 2 && t.screen().cursor.y == 1;
       }},
  };
  for (const Case& c : cases) {
    Terminal t(8, 4);
    std::string out;
    t.set_pty_writer([&](std::string_view s) { out += s; });
    // Cleared before the feed, so that the case for mode 5 sees kFull only if the sequence itself
    // caused it.
    t.set_dirty_level(Dirty::kClean);
    t.feed(c.seq);
    EXPECT_TRUE(c.holds(t, out)) << testing::PrintToString(std::string(c.seq));
    EXPECT_EQ(t.check(), "") << testing::PrintToString(std::string(c.seq));
  }
}

TEST(TerminalReplies, QueriesAnswerThroughThePtyWriter) {
  struct Case {
    const char* query;
    const char* reply;
  };
  // Replies repeat the ending of the query: the OSC query closed by BEL is answered with BEL, the
  // one closed by ST with ST. Colours come back with 16 bits a channel, each byte doubled, so
  // 12/34/56 becomes 1212/3434/5656. The size report gives rows before columns, 24 and 80.
  for (Case c : {
           Case{"\x1b[c", "\x1b[?62;22c"},
           Case{"\x1b[>c", "\x1b[>1;10;0c"},
           Case{"\x1b[5n", "\x1b[0n"},
           Case{"\x1b[3;5H\x1b[6n", "\x1b[3;5R"},
           Case{"\x1b[?2004$p", "\x1b[?2004;2$y"},
           Case{"\x1b[?7$p", "\x1b[?7;1$y"},
           Case{"\x1b[?9999$p", "\x1b[?9999;0$y"},
           Case{"\x1b[18t", "\x1b[8;24;80t"},
           Case{"\x1b]11;rgb:12/34/56\x07\x1b]11;?\x07", "\x1b]11;rgb:1212/3434/5656\x07"},
           Case{"\x1b]4;1;?\x1b\\", "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\"},
           Case{"\x1b[?u", "\x1b[?0u"},
           Case{"\x1b[4$p", "\x1b[4;2$y"},
           Case{"\x1b[>5u\x1b[?u", "\x1b[?5u"},
       }) {
    Terminal t(80, 24);
    std::string out;
    t.set_pty_writer([&](std::string_view s) { out += s; });
    t.feed(c.query);
    EXPECT_EQ(out, c.reply) << c.query;
  }
  Terminal t(10, 2);
  std::string out;
  t.set_pty_writer([&](std::string_view s) { out += s; });
  // Kept out of the table because this reply is put together at run time from `product_name()`,
  // while the table holds fixed strings.
  t.feed("\x1b[>q");
  EXPECT_EQ(out, "\x1bP>|" + product_name() + "\x1b\\") << "XTVERSION names the product";
}

// What the terminal answers to `query`, fed whole and then a byte at a time
// (the answer must not depend on how the bytes arrive).
std::string answer_to(const std::string& query, uint16_t cols = 80, uint16_t rows = 24) {
  std::string whole, bytes;
  // Two terminals are needed: a query may begin with sequences that change margins, pens or modes,
  // and a second feed into the same terminal would start from what the first had left.
  Terminal a(cols, rows), b(cols, rows);
  a.set_pty_writer([&](std::string_view s) { whole += s; });
  b.set_pty_writer([&](std::string_view s) { bytes += s; });
  a.feed(query);
  for (char c : query) b.feed(std::string_view(&c, 1));
  // A difference is reported here with the query escaped, and the caller still gets the reply to
  // the whole feed to compare with what it expects.
  EXPECT_EQ(whole, bytes) << testing::PrintToString(query);
  return whole;
}

// DECRQSS answers with the sequence that sets what was asked for, as xterm
// does; a request it does not know, or too long to be one, is invalid.
TEST(TerminalReplies, DecrqssReportsSettings) {
  struct Case {
    std::string query;
    std::string reply;
  };
  const std::string st = "\x1b\\";
  // A valid reply begins with 1$r and an invalid one with 0$r, followed by the parameters and the
  // final characters of the setting. The SGR reply starts with 0, so sending it back resets the
  // pen before setting it. Colours keep their short form where there is one (31, 95) and are
  // otherwise written as 48;5;200 or 48;2;1;2;3. After CAN the next request is answered as usual,
  // which shows that the cut one leaves nothing behind.
  for (const Case& c : std::vector<Case>{
           {"\x1bP$qm" + st, "\x1bP1$r0m" + st},
           {"\x1b[1;4;31;48;5;200m\x1bP$qm" + st, "\x1bP1$r0;1;4;31;48;5;200m" + st},
           {"\x1b[2;3;9;95;48;2;1;2;3m\x1bP$qm" + st, "\x1bP1$r0;2;3;9;95;48;2;1;2;3m" + st},
           {"\x1bP$qr" + st, "\x1bP1$r1;24r" + st},
           {"\x1b[3;7r\x1bP$qr" + st, "\x1bP1$r3;7r" + st},
           {"\x1bP$qs" + st, "\x1bP1$r1;80s" + st},
           {"\x1b[?69h\x1b[5;60s\x1bP$qs" + st, "\x1bP1$r5;60s" + st},
           {"\x1bP$q q" + st, "\x1bP1$r2 q" + st},
           {"\x1b[3 q\x1bP$q q" + st, "\x1bP1$r3 q" + st},
           {"\x1b[6 q\x1bP$q q" + st, "\x1bP1$r6 q" + st},
           {"\x1bP$q\"q" + st, "\x1bP1$r0\"q" + st},
           {"\x1b[1\"q\x1bP$q\"q" + st, "\x1bP1$r1\"q" + st},
           {"\x1bP$q\"p" + st, "\x1bP1$r62;1\"p" + st},
           {"\x1bP$qx" + st, "\x1bP0$r" + st},
           {"\x1bP$q" + st, "\x1bP0$r" + st},
           {"\x1bP$q" + std::string(5000, 'm') + st, "\x1bP0$r" + st},
           // A request that CAN or SUB cuts off is not answered.
           {"\x1bP$qm\x18", ""},
           {"\x1bP$qm\x1a", ""},
           {"\x1bP$qm\x18\x1bP$qr" + st, "\x1bP1$r1;24r" + st},
           // Other DCS strings are not DECRQSS.
           {"\x1bP+q544e" + st, ""},
           {"\x1bP1$qm" + st, ""},
       }) {
    EXPECT_EQ(answer_to(c.query), c.reply) << testing::PrintToString(c.query);
  }
}

// DECDSR's forms answer as xterm's: the cursor with its page, and the state
// of devices this terminal has (a keyboard) or has not (printer, locator,
// macros).
TEST(TerminalReplies, DecdsrAndDecid) {
  struct Case {
    const char* query;
    const char* reply;
  };
  // With origin mode on and a region that starts at row 2, CUP 2;3 is row 3 of the screen, but the
  // report says 2: it counts from the region as CUP does. The private marker belongs to the
  // request: 15 is answered with '?' and ignored without it, and 5 with '?' gets no answer
  // although the plain form does.
  for (const Case& c : {
           Case{"\x1b[3;5H\x1b[?6n", "\x1b[?3;5;1R"},
           Case{"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[?6n", "\x1b[?2;3;1R"},
           Case{"\x1b[?15n", "\x1b[?13n"},
           Case{"\x1b[?25n", "\x1b[?20n"},
           Case{"\x1b[?26n", "\x1b[?27;1;0;0n"},
           Case{"\x1b[?55n", "\x1b[?53n"},
           Case{"\x1b[?56n", "\x1b[?57;0n"},
           Case{"\x1b[?62n", "\x1b[0*{"},
           Case{"\x1b[?63;7n", "\x1bP7!~0000\x1b\\"},
           Case{"\x1b[?75n", "\x1b[?70n"},
           Case{"\x1b[?85n", "\x1b[?83n"},
           Case{"\x1b[?5n", ""},
           Case{"\x1b[15n", ""},
           Case{"\x1bZ", "\x1b[?62;22c"},
       }) {
    EXPECT_EQ(answer_to(c.query), c.reply) << testing::PrintToString(std::string(c.query));
  }
}

// DECRQM reports the modes the terminal keeps as set (1) or reset (2), the
// modes of DEC terminals it knows but has not as permanently set (3) or
// reset (4), and anything else as not recognised (0). The alternate screen
// modes say whether an alternate screen is shown, 1048 whether a cursor is
// saved, as xterm's do.
TEST(TerminalReplies, DecrqmReportsEveryModesState) {
  struct Case {
    const char* setup;
    const char* query;
    const char* reply;
  };
  // The same number means different modes with and without '?': 34 is known as a DEC mode (4) and
  // unknown as an ANSI one (0). A mode reported as permanent keeps that answer after an attempt to
  // change it, as the cases that send CSI 1 h and CSI ? 2 l first show. Entering the alternate
  // screen by any one of 47, 1047 and 1049 shows in the others as well.
  for (const Case& c : {
           Case{"", "\x1b[?7$p", "\x1b[?7;1$y"},
           Case{"\x1b[?7l", "\x1b[?7$p", "\x1b[?7;2$y"},
           Case{"\x1b[20h", "\x1b[20$p", "\x1b[20;1$y"},
           Case{"", "\x1b[12$p", "\x1b[12;1$y"},
           Case{"", "\x1b[1$p", "\x1b[1;4$y"},
           Case{"\x1b[1h", "\x1b[1$p", "\x1b[1;4$y"},
           Case{"", "\x1b[19$p", "\x1b[19;4$y"},
           Case{"", "\x1b[?2$p", "\x1b[?2;3$y"},
           Case{"\x1b[?2l", "\x1b[?2$p", "\x1b[?2;3$y"},
           Case{"", "\x1b[?34$p", "\x1b[?34;4$y"},
           Case{"", "\x1b[?117$p", "\x1b[?117;4$y"},
           Case{"", "\x1b[?9999$p", "\x1b[?9999;0$y"},
           Case{"", "\x1b[21$p", "\x1b[21;0$y"},
           Case{"", "\x1b[?34$p\x1b[34$p", "\x1b[?34;4$y\x1b[34;0$y"},
           Case{"\x1b[?1049h", "\x1b[?47$p\x1b[?1047$p\x1b[?1049$p", "\x1b[?47;1$y\x1b[?1047;1$y\x1b[?1049;1$y"},
           Case{"\x1b[?47h", "\x1b[?1049$p", "\x1b[?1049;1$y"},
           Case{"\x1b[?1049h\x1b[?1049l", "\x1b[?47$p", "\x1b[?47;2$y"},
           Case{"", "\x1b[?1048$p", "\x1b[?1048;2$y"},
           Case{"\x1b" "7", "\x1b[?1048$p", "\x1b[?1048;1$y"},
           Case{"\x1b[?1048h", "\x1b[?1048$p", "\x1b[?1048;1$y"},
       }) {
    Terminal t(80, 24);
    t.feed(c.setup);
    std::string out;
    // The writer is set after the setup was fed, so `out` holds only what the query brought.
    t.set_pty_writer([&](std::string_view s) { out += s; });
    t.feed(c.query);
    EXPECT_EQ(out, c.reply) << testing::PrintToString(std::string(c.setup) + c.query);
  }
}

// XTWINOPS 22 and 23 save and restore the window title on a stack of ten;
// the icon name is not kept, so its forms leave the title alone. The title
// is never reported (XTWINOPS 20 and 21 stay unanswered): that would let a
// program read what another wrote.
TEST(TerminalReplies, TitleStack) {
  Terminal t(10, 2);
  std::string out;
  int changes = 0;
  t.set_pty_writer([&](std::string_view s) { out += s; });
  t.set_title_changed([&] { ++changes; });
  t.feed("\x1b]2;one\x07\x1b[22;0t\x1b]2;two\x07\x1b[22t\x1b]2;three\x07");
  // The titles set so far have been counted as changes; from here on the count is that of the pops
  // alone.
  changes = 0;
  t.feed("\x1b[23t");
  EXPECT_EQ(t.state().title, "two");
  t.feed("\x1b[23;2t");
  EXPECT_EQ(t.state().title, "one");
  EXPECT_EQ(changes, 2);
  t.feed("\x1b[23t");
  EXPECT_EQ(t.state().title, "one") << "popping an empty stack changes nothing";
  EXPECT_EQ(changes, 2);

  // An entry pushed for the icon name keeps the title it was pushed over.
  t.feed("\x1b[22;2t\x1b]2;four\x07\x1b[22;1t\x1b]2;five\x07\x1b[23;1t");
  // CSI 23;1 took the top entry off the stack without applying it, so the title stays. That entry
  // had been pushed over "four"; the next pop therefore reaches the one below, pushed over "one".
  EXPECT_EQ(t.state().title, "five");
  t.feed("\x1b[23;0t");
  EXPECT_EQ(t.state().title, "one");
  EXPECT_TRUE(t.state().title_stack.empty());

  // Pushes t0 to t11 onto a stack of ten, which leaves t2 to t11. The first ten pops below end at
  // t2, and the last two find the stack empty and change nothing.
  for (int i = 0; i < 12; ++i) t.feed(fmt::format("\x1b]2;t{}\x07\x1b[22t", i));
  EXPECT_EQ(t.state().title_stack.size(), 10u);
  for (int i = 0; i < 12; ++i) t.feed("\x1b[23t");
  EXPECT_EQ(t.state().title, "t2") << "the two oldest went";

  t.feed("\x1b[21t\x1b[20t\x1b[22;3t");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(t.state().title_stack.empty());
  // An entry is pushed first, so that the stack has something for RIS to remove.
  t.feed("\x1b[22t\x1b" "c");
  EXPECT_TRUE(t.state().title_stack.empty()) << "RIS forgets the saved titles";
}

TEST(TerminalSgr, PenStyles) {
  struct Case {
    const char* seq;
    Style want;
  };
  // Builds the expected style inside the table: the flags are set by calls on an object, which an
  // initialiser cannot make directly.
  auto style = [](auto f) {
    Style s;
    f(s);
    return s;
  };
  // The colon form of an RGB colour may have an empty place for a colour space after the 2 or
  // leave it out; both give 1,2,3. In the last but one case 95 is palette entry 13, and 22 takes
  // away the bold but leaves the colour.
  for (const Case& c : {
           Case{"\x1b[1;3m", style([](Style& s) { s.set(Style::kBold, true); s.set(Style::kItalic, true); })},
           Case{"\x1b[31;42m", style([](Style& s) { s.fg = Color::palette(1); s.bg = Color::palette(2); })},
           Case{"\x1b[38;5;200m", style([](Style& s) { s.fg = Color::palette(200); })},
           Case{"\x1b[38;2;1;2;3m", style([](Style& s) { s.fg = Color::rgb(1, 2, 3); })},
           Case{"\x1b[38:2::1:2:3m", style([](Style& s) { s.fg = Color::rgb(1, 2, 3); })},
           Case{"\x1b[38:2:1:2:3m", style([](Style& s) { s.fg = Color::rgb(1, 2, 3); })},
           // A colon colour short of its values sets nothing and leaves the
           // next parameter to stand on its own.
           Case{"\x1b[38:2:10:20;1m", style([](Style& s) { s.set(Style::kBold, true); })},
           Case{"\x1b[48:2:10;4m", style([](Style& s) { s.set_underline(Style::kSingle); })},
           Case{"\x1b[38:5;3m", style([](Style& s) { s.set(Style::kItalic, true); })},
           Case{"\x1b[4:3m", style([](Style& s) { s.set_underline(Style::kCurly); })},
           Case{"\x1b[58:5:9m", style([](Style& s) { s.underline_color = Color::palette(9); })},
           Case{"\x1b[95;1m\x1b[22m", style([](Style& s) { s.fg = Color::palette(13); })},
           Case{"\x1b[1m\x1b[m", Style{}},
       }) {
    Terminal t(10, 1);
    t.feed(c.seq);
    // The pen is compared before anything is printed, so a parsing error shows apart from one in
    // storing the style. `c.seq + 1` leaves the ESC byte out of the message.
    EXPECT_EQ(t.screen().cursor.pen, c.want) << c.seq + 1;
    t.feed("x");
    Page& p = *t.screen().pages().back();
    uint16_t id = cell::style_id(p.cell(0, 0));
    // The default style has the fixed id 0; any other pen must be found in the page's table under
    // the id its cell carries.
    if (c.want.is_default()) {
      EXPECT_EQ(id, 0);
    } else {
      ASSERT_NE(p.styles().get(id), nullptr);
      EXPECT_EQ(*p.styles().get(id), c.want);
    }
  }
}

TEST(TerminalOsc, TitleCwdHyperlinksAndPrompts) {
  Terminal t(20, 2);
  int titles = 0, pwds = 0, bells = 0;
  t.set_title_changed([&] { ++titles; });
  t.set_pwd_changed([&] { ++pwds; });
  t.set_bell([&] { ++bells; });
  // BEL appears in two roles: the first ends the title's OSC string and does not ring, while the
  // last follows a string already ended by ST and does. Hence one bell, not two.
  t.feed("\x1b]2;hello\x07\x1b]7;file:///tmp\x1b\\\x07");
  EXPECT_EQ(t.state().title, "hello");
  EXPECT_EQ(t.state().pwd, "file:///tmp");
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(pwds, 1);
  EXPECT_EQ(bells, 1);
  // "ab" is printed under the first link, 'c' after an empty URI has closed it, and 'd' under a
  // second link with an id of its own, so columns 0 and 1 must share a number and column 2 must
  // have none.
  t.feed("\x1b]8;;http://a/\x1b\\ab\x1b]8;;\x1b\\c\x1b]8;id=x;http://b/\x1b\\d");
  Page& p = *t.screen().pages().back();
  ASSERT_TRUE(cell::has_hyperlink(p.cell(0, 0)));
  EXPECT_EQ(p.cell_hyperlink(0, 0), p.cell_hyperlink(0, 1));
  EXPECT_FALSE(cell::has_hyperlink(p.cell(0, 2)));
  const Hyperlink* h = p.hyperlinks().get(p.cell_hyperlink(0, 3));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->explicit_id);
  EXPECT_EQ(h->id, "x");
  EXPECT_EQ(t.check(), "");
  // The marks decide how the text after them is tagged: "$ " after A is prompt, in columns 0-1 of
  // the second row, and "ls" after B is input, from column 2.
  t.feed("\r\n\x1b]133;A;redraw=0;cl=w\x07$ \x1b]133;B\x07ls");
  const Screen& s = t.screen();
  EXPECT_EQ(t.state().prompt_redraw, 1);
  EXPECT_EQ(s.prompt_click, (PromptClick{PromptClick::kCl, 3}));
  EXPECT_TRUE(s.prompt_seen);
  const Page& q = *s.pages().back();
  EXPECT_EQ(q.row(1).semantic_prompt(), 1);
  EXPECT_EQ(cell::semantic(q.cell(1, 0)), cell::kPrompt);
  EXPECT_EQ(cell::semantic(q.cell(1, 2)), cell::kInput);
  // Setting a palette entry marks it as changed, and OSC 104 takes that mark away again.
  t.feed("\x1b]4;5;#102030\x07");
  EXPECT_TRUE(t.state().palette.changed.test(5));
  t.feed("\x1b]104;5\x07");
  EXPECT_FALSE(t.state().palette.changed.test(5));
  t.feed("\x1b]22;pointer\x07");
  EXPECT_EQ(t.state().pointer_shape, 3);
}

TEST(TerminalScrollback, LimitsAndHistory) {
  Terminal t(10, 3);
  t.set_scrollback_lines(50);
  // Every line ends in a newline, so the screen of three rows finally shows 498, 499 and an empty
  // row. The 50 rows of history before them are 448 to 497, and row 0, the oldest one kept, reads
  // "448".
  for (int i = 0; i < 500; ++i) t.feed(std::to_string(i) + "\r\n");
  EXPECT_EQ(t.primary().history_rows(), 50u);
  EXPECT_EQ(t.row_text(t.primary(), 0), "448");
  EXPECT_EQ(t.check(), "");
  t.feed("\x1b[3J");
  EXPECT_EQ(t.primary().history_rows(), 0u);

  // Scrolling with a coloured background keeps the lines and colours the
  // new row; deleting lines keeps nothing.
  Terminal c(4, 2);
  // The newline at the bottom scrolls "a" into history while the pen has a blue background. Column
  // 3 of the new row was never printed on, so the colour found there comes from the scroll itself.
  c.feed("a\r\nb\x1b[44m\r\n");
  EXPECT_EQ(c.primary().history_rows(), 1u);
  EXPECT_EQ(c.row_text(c.primary(), 0), "a");
  const RowRef bottom = c.screen().active_row(1);
  EXPECT_EQ(cell::tag(bottom.cells()[3]), cell::kBgPalette);
  // Deleting the top row also moves rows up, but the deleted one is not a line that scrolled away:
  // history keeps its single row.
  c.feed("\x1b[m\x1b[H\x1b[M");
  EXPECT_EQ(c.primary().history_rows(), 1u);
  EXPECT_EQ(c.check(), "");
}

TEST(TerminalResize, ReflowAndCut) {
  Terminal t(10, 3);
  t.feed("abcdefghijkl\r\nxy");
  ASSERT_EQ(shown(t), "abcdefghij|kl|xy");
  ASSERT_EQ(t.resize(6, 3), kOk);
  EXPECT_EQ(t.check(), "");
  // The long line re-wraps at the new width.
  std::string all;
  // Read row by row through the whole primary screen and not with `shown`, so that rows the
  // narrower width may have pushed into history would be seen as well.
  for (size_t i = 0; i < t.primary().total_rows(); ++i) all += t.row_text(t.primary(), i) + "|";
  EXPECT_EQ(all, "abcdef|ghijkl|xy|");
  // The cursor follows its text: it stood after "xy" before the resize and still does, on the
  // third row.
  EXPECT_EQ(t.screen().cursor.y, 2);
  EXPECT_EQ(t.screen().cursor.x, 2);
  ASSERT_EQ(t.resize(12, 3), kOk);
  EXPECT_EQ(shown(t), "abcdefghijkl|xy|");
  EXPECT_EQ(t.check(), "");

  // A wide character that no longer fits at the end of a row moves to the
  // next one and leaves a spacer head behind.
  Terminal w(6, 2);
  // Two letters and two wide characters fill six columns exactly. At five, the second wide
  // character would need columns 4 and 5, so it moves to the next row and column 4 is left over.
  w.feed("ab\xe4\xb8\xad\xe4\xb8\xad");
  ASSERT_EQ(w.resize(5, 2), kOk);
  EXPECT_EQ(shown(w), "ab\xe4\xb8\xad|\xe4\xb8\xad");
  const RowRef top = w.screen().active_row(0);
  EXPECT_EQ(cell::width(top.cells()[4]), cell::kSpacerHead);
  // The wrap flag marks the two rows as one line, which is what lets a later, wider resize join
  // them again.
  EXPECT_TRUE(top.meta().wrap());
  // There is one tab stop entry for each column, so the list must follow the width.
  EXPECT_EQ(w.state().tabstops.size(), 5u);
  EXPECT_EQ(w.check(), "");

  Terminal a(8, 2);
  a.feed("\x1b[?1049habcdefgh");
  ASSERT_EQ(a.resize(4, 2), kOk);
  EXPECT_EQ(shown(a), "abcd|") << "the alternate screen is cut, not reflowed";
  // A size of zero is refused, and `check()` after it shows that the refusal left the terminal
  // consistent.
  EXPECT_EQ(a.resize(0, 2), kInvalidValue);
  EXPECT_EQ(a.check(), "");
}

// A screen larger than memory is refused before anything is allocated: taken
// page by page it would grow until the system killed the process. Whoever
// asked for it (a viewer's resize, say) gets an error and the terminal keeps
// its size and contents.
TEST(TerminalResize, AScreenOfMoreCellsThanAPageHoldsIsOutOfMemory) {
  std::unique_ptr<Terminal> made;
  EXPECT_EQ(Terminal::create(65535, 65535, made), kOutOfMemory);
  EXPECT_EQ(made, nullptr);
  // Each side fits 16 bits and is modest by itself; it is the product, 67,117,056 cells, that is
  // too much, so the two sides cannot be judged separately.
  EXPECT_EQ(Terminal::create(8192, 8193, made), kOutOfMemory);

  Terminal t(10, 2);
  t.feed("kept");
  EXPECT_EQ(t.resize(65535, 65535), kOutOfMemory);
  EXPECT_EQ(t.resize(65535, 1025), kOutOfMemory);
  // Size and text are both read back, since a resize that failed halfway could have changed either
  // one.
  EXPECT_EQ(t.state().cols, 10);
  EXPECT_EQ(t.state().rows, 2);
  EXPECT_EQ(shown(t), "kept|");
  EXPECT_EQ(t.check(), "");
}

TEST(TerminalPending, CaptureOfUnfinishedSequences) {
  Terminal t(10, 2);
  std::string out;
  // With no sequence begun there is nothing to return, which has its own result, kNoValue, apart
  // from the error below for bytes that were not captured.
  EXPECT_EQ(t.pending_input(out), kNoValue);
  t.feed("\x1b[1;2");
  EXPECT_EQ(t.pending_input(out), kInvalidValue) << "no capture kept";
  t.set_capture_limit(1 << 20);
  // 'H' completes the sequence begun before capturing was turned on, and a new one begins. Only
  // the new one is unfinished, and it has been captured from its first byte, so exactly its bytes
  // come back.
  t.feed("H\x1b[3;4");
  ASSERT_EQ(t.pending_input(out), kOk);
  EXPECT_EQ(out, "\x1b[3;4");
}

}  // namespace
}  // namespace mq::vt
