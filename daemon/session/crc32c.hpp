#pragma once
// CRC-32C (Castagnoli, reflected, initial value all ones, final value
// complemented): the checksum of every snapshot section.

#include <cstddef>
#include <cstdint>
#include <span>

namespace mq::daemon {

// Continues a CRC-32C: `crc` is the finished value over the bytes before
// `data` (0 for none), the result the finished value over both.
uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t len);
inline uint32_t crc32c(uint32_t crc, std::span<const uint8_t> data) {
  return crc32c(crc, data.data(), data.size());
}

// The same, always by table: what `crc32c` uses where the processor has no
// CRC-32C instruction.
uint32_t crc32c_portable(uint32_t crc, const uint8_t* data, size_t len);

}  // namespace mq::daemon
