/*
 * Checks the text codecs against fixed tables: base32 without padding, lower-case hex, and the
 * white space trimming applied to text. Good input has to survive encoding and decoding unchanged,
 * while malformed input has to fail with an exact message and, for most faults, a zero-based
 * position.
 */
#include "proto/base32.hpp"

#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Encoded forms carry no "=" padding: "f" becomes "MY" and nothing more.
TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},
               {"foo", "MZXW6"},   {"foob", "MZXW6YQ"},   {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (auto& c : cases) {
    EXPECT_EQ(base32_encode(bytes(c.plain)), c.encoded) << c.plain;
    auto d = base32_decode(c.encoded);
    ASSERT_OK(d) << c.encoded;
    EXPECT_EQ(*d, bytes(c.plain));
  }
}

TEST(Base32, RoundTripsEveryLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    auto d = base32_decode(base32_encode(data));
    ASSERT_OK(d) << n;
    EXPECT_EQ(*d, data);
    // Growing the data after the check makes round n test exactly n bytes, from 0 to 39, so each
    // remainder modulo the five-byte group occurs. The values start 255, 36, 73 as the cast wraps.
    data.push_back(static_cast<uint8_t>(n * 37 + 255));
  }
}

// Each byte sequence has one accepted spelling. "MZ" is 01100 11001: the first eight bits are "f"
// and the leftover 01 is not zero, so only "MY" stands for "f". Lengths 1, 3 and 6 are refused
// because the last symbol would complete no further byte.
TEST(Base32, RefusesWhatNoEncoderWrites) {
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"MY======", "invalid symbol at position 2"},
      {"MZXW6===", "invalid symbol at position 5"},
      {"M", "invalid length at position 1"},
      {"MZX", "invalid length at position 3"},
      {"MZXW6Y", "invalid length at position 6"},
      {"MZ", "non-zero trailing bits at position 1"},
      {"mzxq", "invalid symbol at position 0"},
      {"MZ\nXQ", "invalid symbol at position 2"},
      {"MZXQ1", "invalid symbol at position 4"},
  };
  for (auto& c : cases) {
    auto d = base32_decode(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.fault) << c.text;
  }
}

TEST(Hex, DecodeFaultsAndTrim) {
  EXPECT_EQ(*hex_decode("00ff7a"), (std::vector<uint8_t>{0, 255, 0x7a}));
  EXPECT_EQ(hex_decode("0F").error().message(), "invalid character 'F' at position 1");
  EXPECT_EQ(hex_decode("abc").error().message(), "odd number of digits");
  EXPECT_EQ(hex_encode(std::vector<uint8_t>{0xde, 0xad, 0x01}), "dead01");
  // The ends hold U+3000 and U+00A0 next to ASCII white space; the inner space stays.
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 \t\r\nab c\xc2\xa0\n"), "ab c");
  EXPECT_EQ(trim_white_space(" \xe2\x80\xa9 "), "");
}

// Unicode white space goes from both ends; a byte that is no UTF-8 stays,
// and so does the white space beyond it, for the caller to refuse.
TEST(Hex, TrimKeepsWhatIsNoWhiteSpace) {
  // In the row with two e2 bytes, the end loses e2 80 80 (U+2000) and the lone e2 before it stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {"\xc2\x85" "a\xe1\x9a\x80", "a"},
      {"\xe2\x80\x8b a \xe2\x80\x8b", "\xe2\x80\x8b a \xe2\x80\x8b"},  // zero width space is none
      {" \xff a", "\xff a"},
      {"a \xc2 ", "a \xc2"},
      {"a\xe2\x80", "a\xe2\x80"},
      {" \xe2\xe2\x80\x80", "\xe2"},
      {"\xc2\xa0\xe3\x80\x80x y\xe2\x81\x9f", "x y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << ::testing::PrintToString(std::string(in));
}

}  // namespace
}  // namespace mq
