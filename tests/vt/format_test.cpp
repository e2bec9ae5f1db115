/*
 * Feeds text and escape sequences to in-memory terminals and checks what format_terminal renders
 * from them as plain text, VT or HTML. Most tests go through fmt_of; those that need other options
 * fill in FormatOptions themselves. The round-trip tests replay the VT output into a second
 * terminal of the same size and compare the two through their HTML and plain renderings. sgr_for
 * is also checked directly, without a terminal.
 */
#include "platform/vt/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/vt/terminal.hpp"

namespace mq::vt {
namespace {

// Options not set here keep their defaults, and the expectations depend on that: trailing blanks
// are trimmed and rows are joined by a line feed.
std::string fmt_of(Terminal& t, Format f, bool history = true, bool unwrap = false) {
  FormatOptions o;
  o.format = f;
  o.history = history;
  o.unwrap = unwrap;
  std::string out;
  format_terminal(t, o, out);
  return out;
}

TEST(Format, PlainIncludesHistoryAndTrims) {
  Terminal t(10, 2);
  // Three lines on a two-row screen push "one" into history, so it disappears when history is off.
  // Its two trailing blanks show the trimming.
  t.feed("one  \r\ntwo\r\nthree");
  EXPECT_EQ(fmt_of(t, Format::kPlain), "one\ntwo\nthree");
  EXPECT_EQ(fmt_of(t, Format::kPlain, false), "two\nthree");
}

// A capture of the last lines formats only the history rows it keeps; they
// must read exactly as the same lines of the whole history do, a style that
// began on a row left out included.
TEST(Format, ALimitedHistoryGivesTheLastLinesOfTheWhole) {
  Terminal t(12, 2);
  // h1 to h5 end up in history and s1 and s2 on the screen. The underline starts on h4 and runs on
  // into h5, so keeping one history row makes the output begin in the middle of a style.
  t.feed("h1\r\n\x1b[31mh2 red\r\nh3 red\x1b[m\r\n\x1b[4mh4\r\nh5\x1b[m\r\ns1\r\ns2");
  for (Format f : {Format::kVt, Format::kPlain}) {
    FormatOptions whole_opts;
    whole_opts.format = f;
    std::string whole;
    format_terminal(t, whole_opts, whole);
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
      size_t nl = whole.find('\n', at);
      // On the last line nl is npos, and the huge count that results makes substr take the rest of
      // the string.
      lines.push_back(whole.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 7u);
    // 0 leaves just the screen, and 9 asks for more rows than the five that exist, which must give
    // the whole output.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{9}}) {
      SCOPED_TRACE(::testing::Message() << "format " << int(f) << ", " << keep << " history rows");
      FormatOptions o = whole_opts;
      o.history_rows = keep;
      std::string part;
      format_terminal(t, o, part);
      // Two screen rows under five history rows.
      const size_t from = lines.size() - 2 - std::min<size_t>(keep, 5);
      // Keeping 2 rows gives from = 7 - 2 - 2 = 3, so the expected text is h4, h5, s1 and s2.
      std::string want = lines[from];
      for (size_t i = from + 1; i < lines.size(); ++i) want += "\n" + lines[i];
      EXPECT_EQ(part, want);
    }
  }
}

TEST(Format, UnwrapJoinsSoftWrappedRows) {
  Terminal t(4, 3);
  // Eight letters fill two rows of four through automatic wrapping, which unwrap undoes. The
  // explicit line break before z is a real one and must stay.
  t.feed("abcdefgh\r\nz");
  EXPECT_EQ(fmt_of(t, Format::kPlain), "abcd\nefgh\nz");
  EXPECT_EQ(fmt_of(t, Format::kPlain, true, true), "abcdefgh\nz");
}

TEST(Format, WideCharactersAppearOnce) {
  Terminal t(6, 1);
  // Each wide character covers two cells; the second cell must add neither a blank nor a repeat.
  t.feed("\xe4\xb8\xad\xe6\x96\x87!");
  EXPECT_EQ(fmt_of(t, Format::kPlain), "\xe4\xb8\xad\xe6\x96\x87!");
}

// VT output replayed into a fresh terminal gives the same screen, styles
// and hyperlinks included.
struct RoundTrip {
  const char* name;
  std::string input;
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class FormatVtRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(FormatVtRoundTrip, ReplayRecreatesTheScreen) {
  Terminal a(20, 4);
  a.feed(GetParam().input);
  FormatOptions o;
  o.format = Format::kVt;
  // A bare line feed moves the cursor down without returning it to the first column, so replayed
  // rows would start where the previous one ended.
  o.line_end = "\r\n";
  o.trim = false;
  std::string vt;
  format_terminal(a, o, vt);

  Terminal b(20, 4);
  b.feed(vt);
  // HTML carries the styles and links that plain text loses, so comparing it covers more than the
  // characters.
  std::string html_a = fmt_of(a, Format::kHtml);
  std::string html_b = fmt_of(b, Format::kHtml);
  EXPECT_EQ(html_b, html_a) << GetParam().name;
  EXPECT_EQ(fmt_of(b, Format::kPlain), fmt_of(a, Format::kPlain)) << GetParam().name;
}

// The last input is split into two literals because a hex escape takes every hex digit that
// follows: joined, the e would become part of \xad.
const RoundTrip kTrips[] = {
    {"plain text", "hello\r\nworld"},
    {"bold and colours", "\x1b[1;31mred\x1b[0m \x1b[38;5;200;48;2;1;2;3mx\x1b[m"},
    {"underline styles", "\x1b[4:3;58:2::9:8:7mcurly\x1b[m \x1b[21mdouble"},
    {"inverse and strike", "\x1b[7;9mab\x1b[27mcd"},
    {"hyperlink", "\x1b]8;;http://example.test/\x1b\\link\x1b]8;;\x1b\\ text"},
    {"hyperlink with id", "\x1b]8;id=x1;http://a.test/\x1b\\ab\x1b]8;;\x1b\\"},
    {"wide and graphemes", "\xe4\xb8\xad" "e\xcc\x81"},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatVtRoundTrip, testing::ValuesIn(kTrips), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "plain text"
  // becomes plain_text. Names must still differ after the replacement.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Trimming drops the blanks at a row's end that show nothing; a blank whose
// style paints the cell is part of the row.
struct TrimCase {
  const char* name;
  std::string input;
  // The expected VT output. A bare "x" means that all the blanks were trimmed, and the test
  // derives its HTML expectation from that as well.
  std::string vt;
};

TEST(Format, StyledBlanksAtTheEndOfARowAreKept) {
  const TrimCase cases[] = {
      {"inverse", "x\x1b[7m   \x1b[0m", "x\x1b[0;7m   \x1b[0m"},
      {"underline", "x\x1b[4m  \x1b[0m", "x\x1b[0;4m  \x1b[0m"},
      {"curly underline", "x\x1b[4:3m \x1b[0m", "x\x1b[0;4:3m \x1b[0m"},
      {"strikethrough", "x\x1b[9m  \x1b[0m", "x\x1b[0;9m  \x1b[0m"},
      {"overline", "x\x1b[53m \x1b[0m", "x\x1b[0;53m \x1b[0m"},
      {"background", "x\x1b[41m  \x1b[0m", "x\x1b[0;41m  \x1b[0m"},
      {"an erase takes the background alone", "x\x1b[7m\x1b[K\x1b[0m", "x"},
      {"bold shows nothing", "x\x1b[1m  \x1b[0m", "x"},
      {"a colour shows nothing", "x\x1b[31m  \x1b[0m", "x"},
      {"concealed underline shows nothing", "x\x1b[4;8m  \x1b[0m", "x"},
      {"inverse then plain blanks", "x\x1b[7m \x1b[0m  ", "x\x1b[0;7m \x1b[0m"},
  };
  for (const auto& c : cases) {
    Terminal t(10, 1);
    t.feed(c.input);
    EXPECT_EQ(fmt_of(t, Format::kVt), c.vt) << c.name;
    // Plain text cannot show a style, so the blanks go even in the cases where VT keeps them.
    EXPECT_EQ(fmt_of(t, Format::kPlain), "x") << c.name;
    const std::string html = fmt_of(t, Format::kHtml);
    const bool kept = c.vt != "x";
    EXPECT_EQ(html.find("<span") != std::string::npos, kept) << c.name << ": " << html;
  }
}

TEST(Format, SgrForStyles) {
  Style s;
  EXPECT_EQ(sgr_for(s), "\x1b[0m");
  s.set(Style::kBold, true);
  // Palette entries 0 to 15 have short codes: foreground 1 is 31, and background 12 is 100 + (12 -
  // 8) = 104. The leading 0 clears earlier styles, so the sequence describes the style completely.
  s.fg = Color::palette(1);
  s.bg = Color::palette(12);
  EXPECT_EQ(sgr_for(s), "\x1b[0;1;31;104m");
  s = Style{};
  s.set_underline(Style::kCurly);
  s.fg = Color::rgb(1, 2, 3);
  s.underline_color = Color::palette(100);
  EXPECT_EQ(sgr_for(s), "\x1b[0;4:3;38;2;1;2;3;58;5;100m");
}

TEST(Format, HtmlEscapesTextAndLinks) {
  Terminal t(30, 1);
  // The address has an ampersand and quotes, and the link text looks like a tag, so both attribute
  // and text escaping are exercised.
  t.feed("\x1b]8;;http://x.test/?a=1&b=\"2\"\x1b\\<b>&\x1b]8;;\x1b\\");
  std::string html = fmt_of(t, Format::kHtml);
  EXPECT_NE(html.find("&lt;b&gt;&amp;"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"http://x.test/?a=1&amp;b=&quot;2&quot;\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(Format, HtmlResolvesColours) {
  Terminal t(10, 1);
  // Palette entry 2 is redefined before SGR 32 selects it, so the HTML must take its colour from
  // the terminal's own palette.
  t.feed("\x1b]4;2;rgb:01/02/03\x07\x1b[32;1mg");
  std::string html = fmt_of(t, Format::kHtml);
  EXPECT_NE(html.find("color:#010203;font-weight:bold;"), std::string::npos) << html;
}

TEST(Format, AlternateScreenHasNoHistory) {
  Terminal t(10, 2);
  // "a" has scrolled into the primary screen's history before the switch. Although fmt_of asks for
  // history, it must not appear; the final line feed stands for the empty second row.
  t.feed("a\r\nb\r\nc\x1b[?1049h\x1b[Halt");
  EXPECT_EQ(fmt_of(t, Format::kPlain), "alt\n");
}

}  // namespace
}  // namespace mq::vt
