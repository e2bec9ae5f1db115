// CRC-32C by instruction and by table: the check value of the standard, and
// both forms agreeing at every length and alignment and when continued.
#include "daemon/session/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mq::daemon {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Crc32c, CheckValuesOfBothForms) {
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(crc32c(0, bytes(c.data), c.data.size()), c.crc);
    EXPECT_EQ(crc32c_portable(0, bytes(c.data), c.data.size()), c.crc);
  }
}

TEST(Crc32c, FormsAgreeAtEveryLengthOffsetAndSplit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(600);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 9; ++offset) {
    // Offsets 0 to 8 take in the eight alignments to a 64-bit word. The length goes up by 1 below
    // 8 and then by 1 plus an eighth of itself (8, 10, 12, 14, 16, 19), which tests short tails
    // densely without trying all 600 lengths.
    for (size_t len = 0; offset + len <= data.size(); len += 1 + len / 8) {
      const uint8_t* p = data.data() + offset;
      uint32_t whole = crc32c_portable(0, p, len);
      ASSERT_EQ(crc32c(0, p, len), whole) << offset << "+" << len;
      // The checksum of the first third is the start value for the rest. Lengths below 3 give a
      // cut of 0, so continuing after an empty first piece is tested too.
      size_t cut = len / 3;
      ASSERT_EQ(crc32c(crc32c(0, p, cut), p + cut, len - cut), whole) << offset << "+" << len;
      ASSERT_EQ(crc32c_portable(crc32c_portable(0, p, cut), p + cut, len - cut), whole) << offset << "+" << len;
    }
  }
}

}  // namespace
}  // namespace mq::daemon
