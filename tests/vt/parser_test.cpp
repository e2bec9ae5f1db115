#include "platform/vt/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mq::vt {
namespace {

// Writes every action as a short line so that a case reads as text.
struct Recorder {
  std::vector<std::string> log;
  std::string text;  // printed characters not yet logged

  void flush() {
    if (!text.empty()) log.push_back("print " + text);
    text.clear();
  }
  static std::string params_str(const Params& p) {
    std::string s;
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) s += p.is_sub(i) ? ":" : ";";
      if (!p.missing(i)) s += std::to_string(p.value(i));
    }
    return s;
  }
  void print(char32_t cp) {
    char buf[5];
    size_t n = 0;
    if (cp < 0x80) {
      buf[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    text.append(buf, n);
  }
  void print_ascii(const char* s, size_t n) { text.append(s, n); }
  void print_text(const char32_t* cps, size_t n) {
    for (size_t i = 0; i < n; ++i) print(cps[i]);
  }
  void execute(uint8_t c) {
    flush();
    log.push_back(fmt::format("exec {:02x}", c));
  }
  void csi_dispatch(const Params& p, Intermediates i, uint8_t f) {
    flush();
    log.push_back(fmt::format("csi '{}' {} {}", i.view(), params_str(p), char(f)));
  }
  void esc_dispatch(Intermediates i, uint8_t f) {
    flush();
    log.push_back(fmt::format("esc '{}' {}", i.view(), char(f)));
  }
  void osc_dispatch(std::string_view payload, uint8_t term) {
    flush();
    log.push_back(fmt::format("osc {} {:02x}", payload, term));
  }
  void dcs_hook(const Params& p, Intermediates i, uint8_t f) {
    flush();
    log.push_back(fmt::format("hook '{}' {} {}", i.view(), params_str(p), char(f)));
  }
  void dcs_put(std::string_view s) { dcs += s; }
  void dcs_unhook() {
    flush();
    log.push_back("unhook " + dcs);
    dcs.clear();
  }
  std::string dcs;

  std::string joined() {
    flush();
    std::string s;
    for (auto& l : log) {
      if (!s.empty()) s += " | ";
      s += l;
    }
    return s;
  }
};

std::string run(std::string_view input, bool byte_by_byte = false) {
  Recorder r;
  Parser<Recorder> p(r);
  if (byte_by_byte) {
    for (char c : input) p.feed(std::string_view(&c, 1));
  } else {
    p.feed(input);
  }
  return r.joined();
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParserActions : public testing::TestWithParam<Case> {};

TEST_P(ParserActions, SameActionsWholeAndByteByByte) {
  const Case& c = GetParam();
  EXPECT_EQ(run(c.input), c.expected) << c.name;
  EXPECT_EQ(run(c.input, true), c.expected) << c.name << " (byte by byte)";
}

const Case kCases[] = {
    {"plain", "hello", "print hello"},
    {"c0 between text", "a\r\nb", "print a | exec 0d | exec 0a | print b"},
    {"del ignored in ground", "a\x7f" "b", "print ab"},
    {"cup", "\x1b[12;40H", "csi '' 12;40 H"},
    {"no params", "\x1b[m", "csi ''  m"},
    {"missing first", "\x1b[;5H", "csi '' ;5 H"},
    {"missing last", "\x1b[5;H", "csi '' 5; H"},
    {"private marker", "\x1b[?25h", "csi '?' 25 h"},
    {"private several", "\x1b[?1049;2004l", "csi '?' 1049;2004 l"},
    {"intermediate", "\x1b[2 q", "csi ' ' 2 q"},
    {"gt marker", "\x1b[>c", "csi '>'  c"},
    {"colon sub params", "\x1b[38:2::10:20:30m", "csi '' 38:2::10:20:30 m"},
    {"mixed groups", "\x1b[1;4:3;38;5;196m", "csi '' 1;4:3;38;5;196 m"},
    {"value saturates", "\x1b[999999C", "csi '' 65535 C"},
    {"c0 inside csi executes", "\x1b[1\n2H", "exec 0a | csi '' 12 H"},
    {"del inside csi ignored", "\x1b[1\x7f" "2H", "csi '' 12 H"},
    {"marker after param ignores", "\x1b[1?2h" "x", "print x"},
    {"param after intermediate ignores", "\x1b[ 1q" "x", "print x"},
    {"can aborts", "\x1b[12\x18" "x", "exec 18 | print x"},
    {"sub aborts", "\x1b]0;t\x1a" "x", "exec 1a | print x"},
    {"esc restarts", "\x1b[12\x1b[3A", "csi '' 3 A"},
    {"esc final", "\x1b" "7\x1b" "8", "esc '' 7 | esc '' 8"},
    {"esc intermediate", "\x1b(0\x1b#8", "esc '(' 0 | esc '#' 8"},
    {"osc bel", "\x1b]0;title\x07", "osc 0;title 07"},
    {"osc st", "\x1b]2;t\x1b\\", "osc 2;t 5c | esc '' \\"},
    {"osc utf8 payload", "\x1b]2;\xc3\xa9\x07", "osc 2;\xc3\xa9 07"},
    {"osc c0 ignored", "\x1b]2;a\nb\x07", "osc 2;ab 07"},
    {"dcs", "\x1bP1$qm\x1b\\", "hook '$' 1 q | unhook m | esc '' \\"},
    {"apc consumed", "\x1b_Gf=1;abc\x1b\\z", "esc '' \\ | print z"},
    {"pm consumed", "\x1b^x\x07y", "print y"},
    {"utf8 two bytes", "\xc3\xa9", "print \xc3\xa9"},
    {"utf8 four bytes", "\xf0\x9f\x98\x80", "print \xf0\x9f\x98\x80"},
    {"c1 byte is not csi", "\x9b" "31m", "print \xef\xbf\xbd" "31m"},
    {"decoded c1 dropped", "a\xc2\x9b" "b", "print ab"},
    {"truncated utf8 then ascii", "\xe2\x82z", "print \xef\xbf\xbdz"},
    {"truncated utf8 then esc", "\xe2\x1b[A", "print \xef\xbf\xbd | csi ''  A"},
    {"overlong", "\xc0\xaf", "print \xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", "print \xef\xbf\xbd"},
    {"beyond unicode", "\xf4\x90\x80\x80", "print \xef\xbf\xbd"},
    {"broken char between whole ones", "\xc3\xa9\xed\xa0\x80\xe4\xb8\xad\xe4\xb8", "print \xc3\xa9\xef\xbf\xbd\xe4\xb8\xad"},
    {"cut char before control", "\xc3\xa9\xe4\xb8\n", "print \xc3\xa9\xef\xbf\xbd | exec 0a"},
    {"too many intermediates", "\x1b[  !!!qx", "print x"},
    {"ascii short and long between wide characters",
     "\xe4\xb8\xad a!\xc3\xa9" "0123456789abcdefghij" "\xce\xbb\r\xc3\xa9z",
     "print \xe4\xb8\xad a!\xc3\xa9" "0123456789abcdefghij" "\xce\xbb | exec 0d | print \xc3\xa9z"},
    {"c1 and broken char inside text", "\xe4\xb8\xad a\xc2\x85\xce\xbb\xe4\xb8z",
     "print \xe4\xb8\xad a\xce\xbb\xef\xbf\xbdz"},
};

INSTANTIATE_TEST_SUITE_P(Table, ParserActions, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The decoder against the rules as written: the length from the lead byte,
// continuation bytes 10xxxxxx, the shortest form, no surrogates, nothing
// beyond U+10FFFF. Every lead and second byte, with third and fourth bytes
// on both sides of each boundary.
Utf8Char by_the_rules(const uint8_t* b) {
  if (b[0] < 0x80) return {b[0], 1};
  const uint32_t len = b[0] < 0xC0 ? 0 : b[0] < 0xE0 ? 2 : b[0] < 0xF0 ? 3 : b[0] < 0xF8 ? 4 : 0;
  if (len == 0) return {0, 0};
  char32_t cp = b[0] & (0x7F >> len);
  for (uint32_t i = 1; i < len; ++i) {
    if ((b[i] & 0xC0) != 0x80) return {0, 0};
    cp = cp << 6 | (b[i] & 0x3F);
  }
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, len};
}

TEST(ParserText, DecoderFollowsTheRulesForEveryLeadAndFollower) {
  const uint8_t later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
  size_t wrong = 0;
  for (uint32_t b0 = 0; b0 < 256; ++b0)
    for (uint32_t b1 = 0; b1 < 256; ++b1)
      for (uint8_t b2 : later)
        for (uint8_t b3 : later) {
          const uint8_t b[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), b2, b3};
          const Utf8Char want = by_the_rules(b);
          const Utf8Char got = decode_utf8(b0 | b1 << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24);
          if (got.len != want.len || (want.len != 0 && got.cp != want.cp)) {
            if (++wrong <= 10) ADD_FAILURE() << fmt::format("{:02x} {:02x} {:02x} {:02x}", b0, b1, b2, b3);
          }
        }
  EXPECT_EQ(wrong, 0u);
}

// Every scalar value that prints, fed as one text, comes out as it went in.
TEST(ParserText, EveryCodePointComesThrough) {
  std::string text;
  for (char32_t cp = 0x20; cp < 0x110000; ++cp) {
    if (cp == 0x7F) cp = 0xA0;
    if (cp == 0xD800) cp = 0xE000;
    char buf[5];
    size_t n = 0;
    if (cp < 0x80) {
      buf[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | cp >> 6);
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | cp >> 12);
      buf[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | cp >> 18);
      buf[n++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    text.append(buf, n);
  }
  EXPECT_TRUE(run(text) == "print " + text);
}

// Text far longer than the parser hands over at once comes out whole and
// in order.
TEST(ParserText, LongMixedTextKeepsEveryCharacter) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += i % 9 == 0 ? "ab" : i % 2 ? "\xe4\xb8\xad" : "\xf0\x9f\x98\x80";
  EXPECT_EQ(run(text + "\n"), "print " + text + " | exec 0a");
}

TEST(ParserParams, MoreThanThirtyTwoKeepsTheFirst) {
  std::string seq = "\x1b[";
  for (int i = 1; i <= 40; ++i) seq += std::to_string(i) + (i < 40 ? ";" : "");
  seq += "m";
  struct H : Recorder {
    size_t n = 0;
    uint16_t last = 0;
    void csi_dispatch(const Params& p, Intermediates, uint8_t) {
      n = p.size();
      last = p.value(p.size() - 1);
    }
  } h;
  Parser<H> p(h);
  p.feed(seq);
  EXPECT_EQ(h.n, 32u);
  EXPECT_EQ(h.last, 32);
}

// Numbers of every length, with leading zeros and beyond the largest value,
// at every distance from the end of the input and split at every byte.
TEST(ParserParams, NumbersOfAnyLengthWhereverTheInputEnds) {
  const std::vector<std::string> numbers = {"0",        "7",         "42",         "255",
                                            "0009",     "65534",     "65535",      "65536",
                                            "99999",    "123456",    "1234567",    "12345678",
                                            "87654321", "123456789", "00000000065", "0000000000000000000001",
                                            "4294967296", "18446744073709551617"};
  auto value = [](const std::string& n) {
    uint64_t v = 0;
    for (char c : n) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 65535);
    return std::to_string(v);
  };
  for (size_t i = 0; i < numbers.size(); ++i) {
    const std::string& a = numbers[i];
    const std::string& b = numbers[(i * 7 + 3) % numbers.size()];
    const std::string seq = "\x1b[" + a + ";" + b + ":" + a + "H";
    const std::string want = "csi '' " + value(a) + ";" + value(b) + ":" + value(a) + " H";
    for (size_t pad = 0; pad < 10; ++pad) {
      const std::string input = seq + std::string(pad, 'z');
      const std::string expected = want + (pad ? " | print " + std::string(pad, 'z') : "");
      EXPECT_EQ(run(input), expected) << input;
      for (size_t cut = 1; cut < seq.size(); ++cut) {
        Recorder r;
        Parser<Recorder> p(r);
        p.feed(std::string_view(input).substr(0, cut));
        p.feed(std::string_view(input).substr(cut));
        EXPECT_EQ(r.joined(), expected) << input << " cut at " << cut;
      }
    }
  }
}

// Parameters of every length and shape, with as much input after them as
// the parser may look ahead over and less: the actions are those of the
// state machine taking one byte at a time.
TEST(ParserParams, LongAndShortSequencesActAsByteByByte) {
  std::string many_fields;
  for (int i = 0; i < 40; ++i) many_fields += std::to_string(i % 10) + ";";
  std::string thirty_two = "0";
  for (int i = 1; i < 32; ++i) thirty_two += ";" + std::to_string(i % 10);
  const std::vector<std::string> params = {
      "",
      "5",
      ";",
      "::",
      "1;2;3;4;5;6;7",          // ends inside the first 16 bytes
      "123456789;12",           // a field beyond eight digits
      "0000000000000000001;4",  // leading zeros beyond eight digits
      "38;2;255;255;255;48;2;0;0;0",
      "38:2::255:255:255;48:2::1:2:3;58:5:9",
      "1;22;333;4444;55555;666666",  // the 15th, 16th and 17th bytes
      std::string(15, '9'),
      std::string(16, '1'),
      std::string(17, '2'),
      std::string(63, ';'),
      std::string(64, ';'),
      std::string(65, ';'),
      many_fields,  // more than 32 fields
      thirty_two,   // 32 short fields in 63 bytes
      "1;2;3;4;5;6;7;;9;10;11",      // one missing in the middle
      ";2;3;4;5;6;7;8;9;10;11;12",   // the first missing
      "1;2;3;4;5;6;7;8;9;10;11;12;",  // the last missing
      "007;0;09;255;1;2;3;4;5;6;7;8",
      "10;20;30;40;50;60;70;80;1234",  // a long field at the end
      "38;2;1;2;3:4;5;6;7;8;9;10",     // one sub-parameter
      "1;" + std::string(70, '0') + "7",
      "12;40",            // two short fields
      ";5",               // two, the first missing
      "5;",               // two, the last missing
      "1234567;7654321",  // two of seven digits
      "1;12345678",       // a second field of eight digits
      "1:2",              // a sub-parameter in a short sequence
      "4;1:2",
      "1\x7f" "2;3",      // DEL among the parameters
      "3\xc3\xa9;4",      // a UTF-8 character among them
  };
  const std::vector<std::string> finals = {"m", "H", "\n", " q", "?h", "\x1b[A"};
  for (const auto& p : params)
    for (const auto& marker : {"", "?"})
      for (const auto& f : finals)
        for (size_t pad : {0, 1, 7, 8, 15, 16, 17, 48, 64, 80}) {
          const std::string input = "[" + std::string(marker) + p + f + std::string(pad, 'z');
          EXPECT_EQ(run(input), run(input, true)) << input;
        }
}

TEST(ParserParams, GroupsAndDefaults) {
  Params p;
  p.push(38, false, false);
  p.push(2, false, true);
  p.push(0, true, true);
  p.push(10, false, true);
  p.push(5, false, false);
  EXPECT_EQ(p.group_end(0), 4u);
  EXPECT_EQ(p.group_end(4), 5u);
  EXPECT_TRUE(p.missing(2));
  EXPECT_EQ(p.get(2, 7), 7);
  EXPECT_EQ(p.get_or(2, 7), 7);
  EXPECT_TRUE(p.missing(9));
  EXPECT_EQ(p.value(9), 0);
}

// Pending input: what the parser hands out after a prefix of a stream.
struct PendingCase {
  const char* name;
  std::string input;
  int code;
  std::string pending;
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class ParserPending : public testing::TestWithParam<PendingCase> {};

TEST_P(ParserPending, CanonicalBytesRebuildTheState) {
  const PendingCase& c = GetParam();
  Recorder r;
  Parser<Recorder> p(r);
  p.set_capture_limit(1 << 20);
  p.feed(c.input);
  std::string out;
  ASSERT_EQ(p.pending_input(out), c.code) << c.name;
  EXPECT_EQ(out, c.pending) << c.name;
  if (c.code != kOk) return;
  EXPECT_EQ(validate_pending_input(out), PendingCheck::Valid) << c.name;

  // A fresh parser fed the pending bytes does nothing, reaches the same state
  // and hands out the same bytes.
  Recorder r2;
  Parser<Recorder> q(r2);
  q.set_capture_limit(out.size());
  q.feed(out);
  // (entering a DCS string hooks it, which is not yet an action)
  r2.flush();
  for (const auto& line : r2.log) EXPECT_EQ(line.rfind("hook", 0), 0u) << c.name << ": " << line;
  EXPECT_EQ(q.state(), p.state()) << c.name;
  std::string again;
  EXPECT_EQ(q.pending_input(again), kOk);
  EXPECT_EQ(again, out) << c.name;

  // And both finish the sequence the same way.
  const std::string tail = "0m\x07\x1b\\x\xa9";
  p.feed(tail);
  q.feed(tail);
  EXPECT_EQ(r2.joined().empty(), false);
  Recorder r3;
  Parser<Recorder> whole(r3);
  whole.feed(out + tail);
  EXPECT_EQ(r2.joined(), r3.joined()) << c.name;
}

const PendingCase kPending[] = {
    {"at rest", "abc", kNoValue, ""},
    {"after complete sequence", "\x1b[1m", kNoValue, ""},
    {"bare esc", "ab\x1b", kOk, "\x1b"},
    {"csi params", "x\x1b[1;2", kOk, "\x1b[1;2"},
    {"csi with executed lf", "\x1b[1\n;2", kOk, "\x1b[1;2"},
    {"csi with del", "\x1b[\x7f", kOk, "\x1b[\x7f"},
    {"restart keeps last", "\x1b[1\x1b[?2", kOk, "\x1b[?2"},
    {"osc", "\x1b]0;ti", kOk, "\x1b]0;ti"},
    {"osc ended at esc", "\x1b]0;ti\x1b", kOk, "\x1b"},
    {"dcs", "\x1bPq#0;2", kOk, "\x1bPq#0;2"},
    {"apc", "\x1b_abc", kOk, "\x1b_abc"},
    {"utf8 lead", "a\xe2", kOk, "\xe2"},
    {"utf8 lead and one", "\xf0\x9f", kOk, "\xf0\x9f"},
    {"utf8 lead and two", "\xf0\x9f\x98", kOk, "\xf0\x9f\x98"},
};

INSTANTIATE_TEST_SUITE_P(Table, ParserPending, testing::ValuesIn(kPending),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(ParserCapture, DisabledOrOverflowed) {
  Recorder r;
  Parser<Recorder> p(r);
  std::string out;
  p.feed("\x1b[1");
  EXPECT_EQ(p.pending_input(out), kInvalidValue) << "no capture kept";
  p.feed("m");
  EXPECT_EQ(p.pending_input(out), kNoValue) << "at rest without capture";

  p.set_capture_limit(8);
  p.feed("\x1b]0;1234");  // exactly 8 bytes
  EXPECT_EQ(p.pending_input(out), kOk);
  EXPECT_EQ(out.size(), 8u);
  p.feed("5");
  EXPECT_EQ(p.pending_input(out), kLimitExceeded);
  EXPECT_TRUE(out.empty());
  p.feed("\x07");  // the sequence ends: the overflow with it
  EXPECT_EQ(p.pending_input(out), kNoValue);
  p.feed("\x1b[");
  EXPECT_EQ(p.pending_input(out), kOk);
  EXPECT_EQ(out, "\x1b[");
}

TEST(ParserCapture, LimitSetMidSequenceCountsAsOverflowed) {
  Recorder r;
  Parser<Recorder> p(r);
  p.feed("\x1b[1;");
  p.set_capture_limit(100);
  std::string out;
  EXPECT_EQ(p.pending_input(out), kLimitExceeded);
}

struct CheckCase {
  const char* name;
  std::string bytes;
  PendingCheck expected;
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class PendingValidation : public testing::TestWithParam<CheckCase> {};

TEST_P(PendingValidation, Classifies) {
  EXPECT_EQ(validate_pending_input(GetParam().bytes), GetParam().expected) << GetParam().name;
}

const CheckCase kChecks[] = {
    {"empty", "", PendingCheck::Valid},
    {"csi", "\x1b[1;2", PendingCheck::Valid},
    {"text before", "a\x1b[1", PendingCheck::NonCanonicalContinuation},
    {"lf inside", "\x1b[\n1", PendingCheck::ReplayWouldCommit},
    {"two esc", "\x1b\x1b", PendingCheck::NonCanonicalContinuation},
    {"lone lead", "\xc3", PendingCheck::Valid},
    {"complete char", "\xc3\xa9", PendingCheck::NoPendingState},
    {"del in csi", "\x1b[\x7f", PendingCheck::Valid},
    {"finished sequence", "\x1b[1m", PendingCheck::NoPendingState},
    {"text only", "abc", PendingCheck::NoPendingState},
    {"text then lead", "a\xc3", PendingCheck::NonCanonicalContinuation},
    {"osc", "\x1b]0;x", PendingCheck::Valid},
    {"dcs string", "\x1bPqabc", PendingCheck::Valid},
};

INSTANTIATE_TEST_SUITE_P(Table, PendingValidation, testing::ValuesIn(kChecks),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace mq::vt

namespace mq::vt {
namespace {

TEST(ParserStrings, OscAtTheLimitIsDispatchedBeyondItDropped) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    Recorder r;
    Parser<Recorder> p(r);
    const std::string body(kMaxOscPayload + extra, 'u');
    // Fed in uneven pieces so that both the run and the byte path see it.
    std::string seq = "\x1b]" + body + "\x07" + "ok";
    for (size_t off = 0; off < seq.size(); off += 4093) p.feed(std::string_view(seq).substr(off, 4093));
    r.flush();
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back(), "print ok");
    EXPECT_EQ(r.log.size(), extra == 0 ? 2u : 1u) << "extra " << extra;
  }
}

TEST(ParserStrings, DcsBodyArrivesWholeAcrossPieces) {
  Recorder r;
  Parser<Recorder> p(r);
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "#0;2;10;20;30~-";
  const std::string seq = "\x1bPq" + body + "\x1b\\";
  for (size_t off = 0; off < seq.size(); off += 777) p.feed(std::string_view(seq).substr(off, 777));
  EXPECT_EQ(r.joined(), "hook ''  q | unhook " + body + " | esc '' \\");
}

}  // namespace
}  // namespace mq::vt
