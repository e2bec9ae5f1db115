// Key names for send-keys: the bytes of each word, and the same words sent
// by tmux's own send-keys into a raw pane for comparison.
#include "daemon/cc/keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/daemon/cc/support/tmux.hpp"

using namespace mq::daemon::cc;
using mq::testing::quote;

namespace {

struct Key {
  const char* word;
  std::string bytes;
};

// Words tmux 3.3a turns into the same bytes.
const Key kShared[] = {
    {"Enter", "\r"},
    {"Tab", "\t"},
    {"BTab", "\x1b[Z"},
    {"Space", " "},
    {"Escape", "\x1b"},
    {"BSpace", "\x7f"},
    {"Up", "\x1b[A"},
    {"Down", "\x1b[B"},
    {"Right", "\x1b[C"},
    {"Left", "\x1b[D"},
    {"IC", "\x1b[2~"},
    {"DC", "\x1b[3~"},
    {"PPage", "\x1b[5~"},
    {"PageUp", "\x1b[5~"},
    {"NPage", "\x1b[6~"},
    {"PageDown", "\x1b[6~"},
    {"F1", "\x1bOP"},
    {"F2", "\x1bOQ"},
    {"F3", "\x1bOR"},
    {"F4", "\x1bOS"},
    {"F5", "\x1b[15~"},
    {"F6", "\x1b[17~"},
    {"F7", "\x1b[18~"},
    {"F8", "\x1b[19~"},
    {"F9", "\x1b[20~"},
    {"F10", "\x1b[21~"},
    {"F11", "\x1b[23~"},
    {"F12", "\x1b[24~"},
    {"C-a", "\x01"},
    {"^A", "\x01"},
    {"C-Z", "\x1a"},
    {"C-z", "\x1a"},
    {"C-@", std::string(1, '\0')},
    {"C-[", "\x1b"},
    {"C-?", "\x7f"},
    {"^?", "\x7f"},
    {"M-x", "\x1bx"},
    {"M-C-x", "\x1b\x18"},
    {"M-Enter", "\x1b\r"},
    {"M-\xc3\xa9", "\x1b\xc3\xa9"},
    {"^", "^"},
    {"C-", "C-"},
    {"M-", "M-"},
    // Modifiers: control forms, ESC for meta, the xterm parameter on keys
    // with a CSI form, nothing where only extended keys could say it, and
    // the word as text where shift has no meaning.
    {"C-Space", std::string(1, '\0')},
    {"C-M-a", "\x1b\x01"},
    {"C-M-x", "\x1b\x18"},
    {"C-M-Space", std::string("\x1b\0", 2)},
    {"M-Space", "\x1b "},
    {"M-BSpace", "\x1b\x7f"},
    {"M-Escape", "\x1b\x1b"},
    {"C-Enter", ""},
    {"C-Tab", ""},
    {"C-BSpace", ""},
    {"C-Escape", ""},
    {"C-1", ""},
    {"C-\xc3\xa4", "\xc3\xa4"},
    {"S-a", "S-a"},
    {"S-Tab", "S-Tab"},
    {"C-S-a", "C-S-a"},
    {"M-Up", "\x1b[1;3A"},
    {"C-Up", "\x1b[1;5A"},
    {"S-Up", "\x1b[1;2A"},
    {"C-S-Up", "\x1b[1;6A"},
    {"C-F1", "\x1b[1;5P"},
    {"M-F1", "\x1b[1;3P"},
    {"C-IC", "\x1b[2;5~"},
    {"C-F5", "\x1b[15;5~"},
    {"C-x-y", "C-x-y"},
    {"C-M-", "C-M-"},
    {"F0", "F0"},
    {"F13", "F13"},
    {"hello", "hello"},
    {"\xe2\x82\xac", "\xe2\x82\xac"},
    // A word that is no well-formed character after its modifiers is text.
    {"C-\xc3(", "C-\xc3("},
    {"C-\xed\xa0\x80", "C-\xed\xa0\x80"},
    {"\xc0\x80", "\xc0\x80"},
};

// Words where tmux and we part: tmux sends Home and End as ESC [1~ and
// ESC [4~, KPEnter as a line feed, reads key names without regard to case
// and applies M- only once. Here they follow the fixed table and rules of
// the key names.
const Key kOurs[] = {
    {"Home", "\x1b[H"}, {"End", "\x1b[F"}, {"KPEnter", "\r"}, {"enter", "enter"},
    {"M-M-a", "\x1b\x1b" "a"}, {"^Ab", "^Ab"}, {"", ""},
};

TEST(KeyBytes, Table) {
  for (const auto& k : kShared) EXPECT_EQ(key_bytes(k.word), k.bytes) << k.word;
  for (const auto& k : kOurs) EXPECT_EQ(key_bytes(k.word), k.bytes) << k.word;
}

// A pane whose program asked for modified keys as extended keys gets them
// as ESC [ code ; modifiers u, as tmux sends them; every other key is the
// same either way.
TEST(KeyBytes, ExtendedKeys) {
  const Key cases[] = {
      {"C-Enter", "\x1b[13;5u"}, {"C-Tab", "\x1b[9;5u"}, {"C-BSpace", "\x1b[127;5u"},
      {"C-Escape", "\x1b[27;5u"}, {"C-1", "\x1b[49;5u"},    {"S-a", "\x1b[97;2u"},
      {"S-Tab", "\x1b[9;2u"},    {"C-a", "\x01"},           {"C-Space", std::string(1, '\0')},
      {"C-Up", "\x1b[1;5A"},     {"hello", "hello"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(key_bytes(k.word, true), k.bytes) << k.word;
    EXPECT_EQ(needs_extended_keys(k.word), key_bytes(k.word) != k.bytes) << k.word;
  }
}

TEST(KeyBytes, EveryControlLetter) {
  for (char c = 0x40; c <= 0x5F; ++c) {
    EXPECT_EQ(key_bytes(std::string("C-") + c), std::string(1, static_cast<char>(c - 0x40))) << c;
    EXPECT_EQ(key_bytes(std::string("^") + c), std::string(1, static_cast<char>(c - 0x40))) << c;
  }
}

// tmux's send-keys into a pane whose program copies its raw input to a file;
// a marker after the keys tells when everything has arrived.
TEST(KeyBytes, MatchesTmux) {
  if (!mq::testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  mq::testing::TmuxServer tmux;
  const std::string file = tmux.dir().file("keys");
  ASSERT_TRUE(tmux.start("stty raw -echo; " + tmux.wait_for_command("ready", true) + "; cat > " + quote(file)));
  ASSERT_TRUE(tmux.wait_for("ready"));
  std::string want;
  for (const auto& k : kShared) {
    tmux.run("send-keys -t t -- " + quote(k.word));
    want += k.bytes;
  }
  const std::string marker = "<end of keys>";
  tmux.run("send-keys -t t -l " + quote(marker));
  want += marker;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    got = mq::testing::read_file(file);
    if (got.size() >= marker.size() && got.compare(got.size() - marker.size(), marker.size(), marker) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(testing::PrintToString(got), testing::PrintToString(want));
}

}  // namespace
