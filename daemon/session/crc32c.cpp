/*
 * Computes CRC-32C, eight bytes per step with the SSE4.2 instruction where the processor has it,
 * one byte per table lookup elsewhere. The update functions work on the complemented register; the
 * public ones complement on entry and exit, so a finished value can be passed back in to continue.
 */
#include "daemon/session/crc32c.hpp"

#include <array>
#include <cstring>

namespace mq::daemon {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

uint32_t update_portable(uint32_t c, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t update_sse42(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    // Copied out because p need not be aligned for an eight-byte load.
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  // The last n % 8 bytes go singly: 13 bytes take one wide step and five single ones.
  c = static_cast<uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t len) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  if (have_sse42()) return ~update_sse42(c, data, len);
#endif
  return ~update_portable(c, data, len);
}

uint32_t crc32c_portable(uint32_t crc, const uint8_t* data, size_t len) { return ~update_portable(~crc, data, len); }

}  // namespace mq::daemon
