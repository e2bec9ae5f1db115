/*
 * Checks a UTF-8 decoder, encoder and validator against each other as well as against fixed bytes.
 * One table gives each text with its repaired form under two replacement policies; validity,
 * whole-text repair and decoding character by character must all agree with it. Further tables
 * cover single code points, tails cut by a chunk's end, cutting at character boundaries and white
 * space.
 */
#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace mq::utf8 {
namespace {

constexpr std::string_view R = kReplacementText;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Each text with what the two policies make of it; a well-formed text is
// its own lossy form under both.
struct Case {
  const char* what;
  std::string bytes;
  // One replacement for every byte that is not part of a well-formed character: a cut E2 94 gives
  // two.
  std::string each_byte;
  // One replacement for the longest run that could still have begun a character: E2 94 gives one,
  // but C0 80 gives two, since C0 can begin none and 80 then stands alone.
  std::string maximal_subpart;
};

// Some literals are split after a hex escape, which would otherwise take a following "b" as
// another digit. Texts holding a NUL are built with an explicit length, as the conversion from a
// plain literal would stop there.
std::vector<Case> cases() {
  return {
      {"empty", "", "", ""},
      {"ASCII and controls", std::string("a\0\x1b\x7f", 4), std::string("a\0\x1b\x7f", 4),
       std::string("a\0\x1b\x7f", 4)},
      {"two, three and four bytes", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"the last before and the first after the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80",
       "\xED\x9F\xBF\xEE\x80\x80"},
      {"overlong two bytes", "\xC0\x80x", cat({R, R, "x"}), cat({R, R, "x"})},
      {"overlong two bytes, highest", "\xC1\xBF", cat({R, R}), cat({R, R})},
      {"overlong three bytes", "\xE0\x9F\xBFx", cat({R, R, R, "x"}), cat({R, R, R, "x"})},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", cat({R, R, R, R}), cat({R, R, R, R})},
      {"first surrogate", "\xED\xA0\x80", cat({R, R, R}), cat({R, R, R})},
      {"last surrogate", "\xED\xBF\xBF", cat({R, R, R}), cat({R, R, R})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", cat({R, R, R, R}), cat({R, R, R, R})},
      {"a lead that would go above U+10FFFF", "\xF5\x80\x80\x80", cat({R, R, R, R}), cat({R, R, R, R})},
      {"five- and six-byte leads", "\xF8\xFC\xFE\xFF", cat({R, R, R, R}), cat({R, R, R, R})},
      {"a lone continuation", "a\x80" "b", cat({"a", R, "b"}), cat({"a", R, "b"})},
      {"cut, then overlong", "a\xE2\x94" "b\xC0\x80", cat({"a", R, R, "b", R, R}), cat({"a", R, "b", R, R})},
      {"two bytes cut at the end", "a\xC3", cat({"a", R}), cat({"a", R})},
      {"three bytes cut at the end", "a\xE2\x94", cat({"a", R, R}), cat({"a", R})},
      {"four bytes cut at the end", "\xF0\x9F\x98", cat({R, R, R}), cat({R})},
      {"three bytes broken by ASCII", "\xE2\x94" "b", cat({R, R, "b"}), cat({R, "b"})},
      {"a broken sequence's breaker leads the next", "\xE2\xC3\xA9", cat({R, "\xC3\xA9"}), cat({R, "\xC3\xA9"})},
      {"four bytes broken after three", "\xF0\x9F\x98" "\xF0\x9F\x98\x80", cat({R, R, R, "\xF0\x9F\x98\x80"}),
       cat({R, "\xF0\x9F\x98\x80"})},
  };
}

TEST(Utf8, EachCaseIsCheckedAndReplacedAsItsPolicySays) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    // The table needs no flag for this: a text that repair leaves unchanged is well-formed.
    const bool well_formed = c.each_byte == c.bytes;
    EXPECT_EQ(valid(c.bytes), well_formed);
    EXPECT_EQ(lossy(c.bytes, Replace::EachByte), c.each_byte);
    EXPECT_EQ(lossy(c.bytes, Replace::MaximalSubpart), c.maximal_subpart);
    // Decoding one character at a time and encoding it again gives the
    // same text, and the strict decoder stops where the first fault is.
    for (auto policy : {Replace::EachByte, Replace::MaximalSubpart}) {
      std::string again;
      // decode_lossy() moves i itself, past a character or the bytes one replacement stands for,
      // so the loop has no step of its own; a call that left i in place would make it endless.
      for (std::size_t i = 0; i < c.bytes.size();) append(again, decode_lossy(c.bytes, i, policy));
      EXPECT_EQ(again, policy == Replace::EachByte ? c.each_byte : c.maximal_subpart);
    }
    std::size_t i = 0;
    // The body is empty because decode() advances i on success; at a fault or the end it returns
    // nothing and leaves i there.
    while (decode(c.bytes, i)) {
    }
    EXPECT_EQ(i, valid_prefix(c.bytes));
    EXPECT_EQ(i == c.bytes.size(), well_formed);
  }
}

TEST(Utf8, DecodesCodePointsAndLeavesTheIndexOnAFault) {
  struct One {
    std::string bytes;
    std::optional<char32_t> cp;
  };
  const One ones[] = {
      {"A", U'A'},          {"\xC3\xA9", U'\u00E9'},           {"\xE2\x82\xAC", U'\u20AC'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'}, {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'}, {"\xC0\xAF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},      {"\xE2\x82", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& o : ones) {
    SCOPED_TRACE(::testing::PrintToString(o.bytes));
    std::size_t i = 0;
    EXPECT_EQ(decode(o.bytes, i), o.cp);
    // A decoded character uses up the whole text; a fault, a cut sequence or an empty text leaves
    // i at 0.
    EXPECT_EQ(i, o.cp ? o.bytes.size() : 0u);
  }
}

TEST(Utf8, EncodesScalarsAndReplacesTheRest) {
  const std::pair<char32_t, std::string> encodings[] = {
      {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},            {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},       {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, std::string(R)},      {0xDFFF, std::string(R)},
      {0x110000, std::string(R)},    {0xFFFFFFFF, std::string(R)},
  };
  for (const auto& [cp, bytes] : encodings) {
    EXPECT_EQ(encode(cp), bytes) << std::hex << uint32_t(cp);
    // U+FFFD is itself a scalar and encodes to the same bytes as the replacement, so the bytes
    // alone cannot tell it from a refused value.
    EXPECT_EQ(is_scalar(cp), bytes != R || cp == 0xFFFD) << std::hex << uint32_t(cp);
  }
}

TEST(Utf8, FindsTheTailANextChunkCouldComplete) {
  // A tail counts only while more bytes could complete it: F0 9F 98 lacks one byte and gives 3,
  // but E0 80 gives 0, since E0 must be followed by A0 to BF.
  const std::pair<std::string, std::size_t> tails[] = {
      {"", 0},          {"abc", 0},          {"a\xC3", 1},         {"a\xC3\xA9", 0},     {"\xE2\x94", 2},
      {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0}, {"\xE0\x80", 0},  {"\xED\xA0", 0},     {"\x80\x80", 0},
      {"\xFF", 0},      {"\xF4\x90", 0},     {"\xF0", 1},        {"a\xE2\x94\x80", 0}, {"\x80\x80\x80", 0},
      {"\xE2\x94\x1B", 0},  // broken by a control byte
  };
  for (const auto& [bytes, tail] : tails) EXPECT_EQ(incomplete_tail(bytes), tail) << ::testing::PrintToString(bytes);
}

TEST(Utf8, AFloorBoundaryKeepsWholeCharacters) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  // Indexed by n. The characters start at 0, 1 and 3 and the text ends at 7, so 2 falls back to 1,
  // and 4 to 6 fall back to 3; 8, past the end, comes back unchanged.
  const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 3, 7, 8};
  for (std::size_t n = 0; n <= s.size() + 1; ++n) EXPECT_EQ(floor_boundary(s, n), floors[n]) << n;
}

// Names, labels and control-mode lines that hold only white space count as
// blank; anything else, a byte that is not well-formed among it, does not.
TEST(Utf8, BlankIsOnlyUnicodeWhiteSpace) {
  struct Blank {
    std::string text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\n\r\v\f", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80", true},                  // NEL, NBSP, OGHAM SPACE MARK
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", true},  // EN QUAD, HAIR SPACE, LS, PS
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},          // NNBSP, MMSP, IDEOGRAPHIC SPACE
      {" x ", false},
      {"\xE2\x80\x8B", false},  // ZERO WIDTH SPACE is not white space
      {"\xE2\x80", false},       // a cut-off sequence is text, not space
      {" \xFF ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << "\"" << c.text << "\"";
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u180E'));  // MONGOLIAN VOWEL SEPARATOR lost the property
}

}  // namespace
}  // namespace mq::utf8
