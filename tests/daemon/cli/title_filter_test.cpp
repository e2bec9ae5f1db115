// The program's window titles kept from an attached terminal once the
// session has a name: only they go, and a sequence cut anywhere between two
// chunks of output is still recognised.

#include <gtest/gtest.h>

#include <string>

#include "daemon/cli/title_filter.hpp"

namespace mq::local {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"OSC 2 ended by BEL", "a\x1b]2;prog\x07z", "az"},
    {"OSC 0 ended by ST", "a\x1b]0;prog\x1b\\z", "az"},
    {"a title between colours", "\x1b[1;31mred\x1b]2;t\x07\x1b[0m", "\x1b[1;31mred\x1b[0m"},
    {"the title stack, both and the title alone", "\x1b[22;0t\x1b[22t\x1b[23;2tz\x1b[23;0t", "z"},
    {"an icon name passes", "\x1b]1;icon\x07", "\x1b]1;icon\x07"},
    {"the icon's stack passes", "\x1b[22;1t\x1b[23;1t", "\x1b[22;1t\x1b[23;1t"},
    {"a window resize passes", "\x1b[8;24;80t", "\x1b[8;24;80t"},
    {"the working directory passes", "\x1b]7;file://h/tmp\x1b\\", "\x1b]7;file://h/tmp\x1b\\"},
    {"OSC 22 is not OSC 2", "\x1b]22;pointer\x07", "\x1b]22;pointer\x07"},
    {"OSC 20 is not OSC 2", "\x1b]20;x\x07", "\x1b]20;x\x07"},
    {"a private CSI passes", "\x1b[?22t\x1b[?1049h", "\x1b[?22t\x1b[?1049h"},
    {"an escape inside the title ends it", "\x1b]2;ab\x1b[1mX", "\x1b[1mX"},
    {"CAN cancels the title and reaches the terminal", "\x1b]2;ab\x18X", "\x18X"},
    {"cursor save and restore pass", "\x1b" "7s\x1b" "8\x1b\x1b[H", "\x1b" "7s\x1b" "8\x1b\x1b[H"},
    {"an OSC without a number passes", "\x1b];x\x07", "\x1b];x\x07"},
    {"UTF-8 in and around a title", "\xc3\xa9\x1b]2;\xe2\x82\xac\x07\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
    // tmux's passthrough doubles the escapes it carries: the title inside
    // is the outer tmux's business, and the DCS must reach it whole.
    {"a title inside tmux's passthrough passes", "\x1bPtmux;\x1b\x1b]2;T\x07\x1b\\z",
     "\x1bPtmux;\x1b\x1b]2;T\x07\x1b\\z"},
    {"an APC passes whole", "\x1b_Gi=1;\x1b]2;x\x07\x1b\\", "\x1b_Gi=1;\x1b]2;x\x07\x1b\\"},
    {"a control inside the title stack's CSI goes out and the pop still goes", "\x1b[23\r;0tz", "\rz"},
    {"a title after a passed OSC ended by ST", "\x1b]7;file://h/\x1b\\\x1b]2;t\x07z", "\x1b]7;file://h/\x1b\\z"},
};

TEST(TitleFilter, DropsTitlesWholeOrCutAnywhere) {
  for (const Case& c : kCases) {
    TitleFilter whole;
    EXPECT_EQ(whole.filter(c.in), c.out) << c.name;
    for (std::size_t cut = 1; cut < c.in.size(); ++cut) {
      TitleFilter split;
      std::string out = split.filter(c.in.substr(0, cut));
      out += split.filter(c.in.substr(cut));
      EXPECT_EQ(out, c.out) << c.name << ", cut after " << cut << " bytes";
    }
    TitleFilter bytewise;
    std::string out;
    for (char b : c.in) out += bytewise.filter(std::string(1, b));
    EXPECT_EQ(out, c.out) << c.name << ", byte by byte";
  }
}

// A title the terminal was told to cancel (a repaint starts with CAN)
// takes nothing after it.
TEST(TitleFilter, AResetForgetsATitleInProgress) {
  TitleFilter filter;
  EXPECT_EQ(filter.filter("\x1b]2;half"), "");
  filter.reset();
  EXPECT_EQ(filter.filter("visible\x07"), "visible\x07");
}

// A name to show waits while the terminal is inside a string the program
// began (a shell's prompt writes OSC 7 and 133), and goes out at once
// between sequences, even when a title is being dropped.
TEST(TitleFilter, ANameWaitsForTheEndOfAStringThatPasses) {
  const std::string name = window_title_sequence("logs");
  TitleFilter filter;
  EXPECT_EQ(filter.filter("\x1b]7;file://h"), "\x1b]7;file://h");
  filter.show_title("logs");
  EXPECT_EQ(filter.filter({}), "");
  EXPECT_EQ(filter.filter("/tmp\x1b"), "/tmp");
  EXPECT_EQ(filter.filter("\\$ "), "\x1b\\" + name + "$ ");

  TitleFilter dropping;
  EXPECT_EQ(dropping.filter("\x1b]2;half"), "");
  dropping.show_title("logs");
  EXPECT_EQ(dropping.filter({}), name);
  EXPECT_EQ(dropping.filter("\x07z"), "z");
}

TEST(TitleFilter, ANameIsSetWithItsControlsEscaped) {
  EXPECT_EQ(window_title_sequence("build logs"), "\x1b]2;build logs\x07");
  const std::string sneaky = window_title_sequence("a\x07\x1b]0;pwned\x07");
  EXPECT_EQ(sneaky.find('\x07'), sneaky.size() - 1) << sneaky;
  EXPECT_EQ(sneaky.find('\x1b'), 0u) << sneaky;
}

}  // namespace
}  // namespace mq::local
