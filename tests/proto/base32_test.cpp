#include "proto/base32.hpp"

#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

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
    data.push_back(static_cast<uint8_t>(n * 37 + 255));
  }
}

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
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 \t\r\nab c\xc2\xa0\n"), "ab c");
  EXPECT_EQ(trim_white_space(" \xe2\x80\xa9 "), "");
}

}  // namespace
}  // namespace mq
