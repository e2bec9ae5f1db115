#pragma once
// The low `n` bytes (1 to 8) of a value, stored and loaded little-endian:
// the byte order of the terminal's packed rows and of the snapshot's record
// headers, which a daemon of another build reads back. `n` is a run-time
// width; where the caller's is a constant the switch folds away.
#include <boost/endian/conversion.hpp>

#include <cstdint>

namespace mq {

inline void store_le(uint8_t* out, uint64_t v, unsigned n) {
  using boost::endian::endian_store;
  using boost::endian::order;
  switch (n) {
    case 1: return endian_store<uint64_t, 1, order::little>(out, v);
    case 2: return endian_store<uint64_t, 2, order::little>(out, v);
    case 3: return endian_store<uint64_t, 3, order::little>(out, v);
    case 4: return endian_store<uint64_t, 4, order::little>(out, v);
    case 5: return endian_store<uint64_t, 5, order::little>(out, v);
    case 6: return endian_store<uint64_t, 6, order::little>(out, v);
    case 7: return endian_store<uint64_t, 7, order::little>(out, v);
    default: return endian_store<uint64_t, 8, order::little>(out, v);
  }
}

inline uint64_t load_le(const uint8_t* in, unsigned n) {
  using boost::endian::endian_load;
  using boost::endian::order;
  switch (n) {
    case 1: return endian_load<uint64_t, 1, order::little>(in);
    case 2: return endian_load<uint64_t, 2, order::little>(in);
    case 3: return endian_load<uint64_t, 3, order::little>(in);
    case 4: return endian_load<uint64_t, 4, order::little>(in);
    case 5: return endian_load<uint64_t, 5, order::little>(in);
    case 6: return endian_load<uint64_t, 6, order::little>(in);
    case 7: return endian_load<uint64_t, 7, order::little>(in);
    default: return endian_load<uint64_t, 8, order::little>(in);
  }
}

}  // namespace mq
