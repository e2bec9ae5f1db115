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
           // The device-independent forms come out as X11 converts them
           // with its fallback characterisation of the screen: intensities
           // are not linear in the channel values.
           Case{"rgbi:1/1/1", "rgb:ffff/ffff/ffff"},
           Case{"rgbi:0/0/0", "rgb:0000/0000/0000"},
           Case{"rgbi:0.5/0.5/0.5", "rgb:c1c1/bbbb/bbbb"},
           Case{"RGBi:.25/ 0.5/0.75", "rgb:9393/bbbb/dfdf"},
           Case{"rgbi:0.647156/0.540/0", "rgb:d6d6/c1c1/0000"},
           Case{"rgbi:1/1/1 and more", "rgb:ffff/ffff/ffff"},
           Case{"CIEXYZ:0.3/0.4/0.5", "rgb:7b7b/b8b8/a1a1"},
           Case{"ciexyz:0.9497/1/1.406", "rgb:ffff/ffff/ffff"},
           Case{"CIEuvY:0.1978/0.4683/0.5", "rgb:cece/baba/a6a6"},
           // A little outside the gamut is still in it.
           Case{"CIEuvY:0.3062/0.3493/0.0193", "rgb:5a5a/0000/4949"},
           Case{"CIEuvY:0.4632/0.6656/0.0001", "rgb:0909/1313/0000"},
       }) {
    EXPECT_EQ(foreground_after(c.spec), c.reported) << c.spec;
  }
}

TEST(ColorSpec, SpecificationsThatNameNoColourChangeNothing) {
  for (const char* spec : {"", "#", "#ff", "#fffff", "#fffffffffffffff", "#ggg", "rgb:", "rgb:1/2", "rgb:1/2/3/4",
                           "rgb:/2/3", "rgb:1//3", "rgb:1/2/", "rgb:12345/0/0", "rgb:x/0/0", "rgb:1/2/3 ",
                           "rgbi:", "nocolour:1/2/3",
                           // Intensities out of [0, 1], numbers X11 reads
                           // no three of.
                           "rgbi:1.1/0/0", "rgbi:-0.1/0/0", "rgbi:nan/0/0", "rgbi:1/1", "rgbi:1 /1/1", "rgbi:1/1/",
                           // Colours the screen cannot show, luminance past 1.
                           "CIEXYZ:0.01/0/0", "CIEXYZ:1/1/1", "CIEXYZ:0.5/1.2/0.5", "CIEuvY:0.2/0/0.5",
                           "CIEuvY:0.2/0.4/1.2",
                           // Forms X11 converts relative to a white point it
                           // refuses, as xterm does.
                           "CIExyY:0.3/0.3/0.5", "CIELab:50/10/10", "CIELuv:50/10/10", "TekHVC:0/50/10"}) {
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
