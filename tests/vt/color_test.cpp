#include "platform/vt/color.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/vt/terminal.hpp"

namespace mq::vt {
namespace {

// What OSC 10 reports after a program set it to `spec` (the default
// foreground, white, when the specification named no colour).
std::string foreground_after(std::string_view spec) {
  Terminal t(10, 2);
  std::string out;
  t.set_pty_writer([&](std::string_view s) { out += s; });
  t.feed("\x1b]10;" + std::string(spec) + "\x1b\\\x1b]10;?\x1b\\");
  const std::string head = "\x1b]10;", tail = "\x1b\\";
  if (!out.starts_with(head) || !out.ends_with(tail)) return "<" + out + ">";
  return out.substr(head.size(), out.size() - head.size() - tail.size());
}

// X11 reads each form into 16 bits a channel and an 8-bit visual keeps the
// high byte; what comes back is that byte twice, as in xterm and tmux.
TEST(ColorSpec, X11FormsKeepTheHighByteOfEachChannel) {
  struct Case {
    const char* spec;
    const char* reported;
  };
  for (const Case& c : {
           Case{"rgb:f000/f000/f000", "rgb:f0f0/f0f0/f0f0"},
           Case{"#f000f000f000", "rgb:f0f0/f0f0/f0f0"},
           Case{"rgb:ffff/8000/00ff", "rgb:ffff/8080/0000"},
           Case{"rgb:12/34/56", "rgb:1212/3434/5656"},
           Case{"rgb:f/8/0", "rgb:ffff/8888/0000"},
           Case{"rgb:abc/fff/001", "rgb:abab/ffff/0000"},
           Case{"rgb:1/22/333", "rgb:1111/2222/3333"},
           Case{"RGB:F0/Aa/0b", "rgb:f0f0/aaaa/0b0b"},
           // The old hash forms give the high bits of a channel: "#f" is f000.
           Case{"#fff", "rgb:f0f0/f0f0/f0f0"},
           Case{"#123", "rgb:1010/2020/3030"},
           Case{"#ffffff", "rgb:ffff/ffff/ffff"},
           Case{"#102030", "rgb:1010/2020/3030"},
           Case{"#fffeeeddd", "rgb:ffff/eeee/dddd"},
           Case{"#ABCDEF", "rgb:abab/cdcd/efef"},
       }) {
    EXPECT_EQ(foreground_after(c.spec), c.reported) << c.spec;
  }
}

TEST(ColorSpec, SpecificationsThatNameNoColourChangeNothing) {
  for (const char* spec : {"", "#", "#ff", "#fffff", "#fffffffffffffff", "#ggg", "rgb:", "rgb:1/2", "rgb:1/2/3/4",
                           "rgb:/2/3", "rgb:1//3", "rgb:1/2/", "rgb:12345/0/0", "rgb:x/0/0", "rgb:1/2/3 ",
                           "rgbi:", "nocolour:1/2/3"}) {
    EXPECT_EQ(parse_color(spec), std::nullopt) << spec;
    EXPECT_EQ(foreground_after(spec), "rgb:ffff/ffff/ffff") << spec;
  }
}

// The palette and the cursor colour read specifications the same way.
TEST(ColorSpec, PaletteAndCursorColourToo) {
  Terminal t(10, 2);
  std::string out;
  t.set_pty_writer([&](std::string_view s) { out += s; });
  t.feed("\x1b]4;3;rgb:f000/0/0;4;#fff\x07\x1b]4;3;?;4;?\x07");
  EXPECT_EQ(out, "\x1b]4;3;rgb:f0f0/0000/0000\x07\x1b]4;4;rgb:f0f0/f0f0/f0f0\x07");
  out.clear();
  t.feed("\x1b]12;rgb:0/f000/0\x07\x1b]12;?\x07");
  EXPECT_EQ(out, "\x1b]12;rgb:0000/f0f0/0000\x07");
}

}  // namespace
}  // namespace mq::vt
