// Random and hostile output must never break the screen's invariants.
#include "platform/vt/terminal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace mq::vt {
namespace {

// Pieces that steer the terminal into its corners; random bytes glue them.
const char* const kPieces[] = {
    "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h",   "\x1b[?47l",  "\x1b[2;5r", "\x1b[r",
    "\x1b[?69h",   "\x1b[3;7s",   "\x1b[?69l",   "\x1b[?6h",   "\x1b[?6l",  "\x1b[4h",
    "\x1b[4l",     "\x1b[?7l",    "\x1b[?7h",    "\x1b[L",     "\x1b[3M",   "\x1b[2@",
    "\x1b[5P",     "\x1b[X",      "\x1b[J",      "\x1b[1J",    "\x1b[2J",   "\x1b[3J",
    "\x1b[K",      "\x1b[S",      "\x1b[2T",     "\x1bM",      "\x1b" "7",  "\x1b" "8",
    "\x1b#8",      "\x1b" "c",    "\x1b[!p",     "\x1b[31;1m", "\x1b[48;2;1;2;3m",
    "\x1b[m",      "\x1b]8;;http://x/\x07",      "\x1b]8;;\x07", "\x1b]133;A\x07",
    "\x1b]133;B\x07", "\x1b(0",   "\x1b(B",      "\x1b[5b",    "\x1b[\"q",  "\x1b[1\"q",
    "\x1b[?1h",    "\xe4\xb8\xad", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
    "e\xcc\x81",   "\xe2\x9d\xa4\xef\xb8\x8f",   "\x1b[99;99H", "\x1b[H",  "\r\n",
    "\t",          "\b",          "abcdefghij",  "\x1b[?u",    "\x1b[>1u",  "\x1b[<u",
};

// Keeps printable ASCII as it is and turns every other byte into a backslash, x and two hex
// digits, so ESC comes out as \x1b and a failure message cannot steer the terminal that shows it.
std::string escaped(const std::string& s) {
  std::string out;
  // Unsigned, so that 0xE4 compares as 228 and prints as e4; a negative char would be
  // sign-extended to eight digits.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(TerminalInvariants, HoldAfterEveryChunkOfRandomOutput) {
  // The fixed seed repeats the same sequence, so a reported run and chunk can be reached again.
  std::mt19937 rng(12345);
  for (int run = 0; run < 150; ++run) {
    // Sizes start at 1x1 and stay small, so margins such as 2;5 often reach past the last row.
    uint16_t cols = static_cast<uint16_t>(1 + rng() % 30);
    uint16_t rows = static_cast<uint16_t>(1 + rng() % 12);
    Terminal t(cols, rows);
    t.set_scrollback_lines(rng() % 2 ? 0 : 100);
    t.set_capture_limit(4096);
    std::string before;
    for (int chunk = 0; chunk < 60; ++chunk) {
      std::string bytes;
      for (int k = 0; k < 8; ++k) {
        // About one item in three is a raw byte, which may cut into the piece after it or leave a
        // sequence open for the next chunk.
        if (rng() % 3 == 0) {
          bytes += static_cast<char>(rng() % 256);
        } else {
          bytes += kPieces[rng() % std::size(kPieces)];
        }
      }
      t.feed(bytes);
      // Resizing comes before the check, so one check covers both the output and the reflow.
      if (rng() % 20 == 0) {
        ASSERT_EQ(t.resize(static_cast<uint16_t>(1 + rng() % 30), static_cast<uint16_t>(1 + rng() % 12)), kOk);
      }
      std::string err = t.check();
      ASSERT_EQ(err, "") << "run " << run << " chunk " << chunk << " size " << t.cols() << "x" << t.rows()
                         << " last bytes " << escaped(bytes) << " before " << escaped(before);
      before = bytes;
    }
  }
}

}  // namespace
}  // namespace mq::vt
