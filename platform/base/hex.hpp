#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte: the form of keys,
// endpoint ids and digests wherever they are shown or stored as text.
#include <boost/algorithm/hex.hpp>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>

namespace mq {

inline std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

}  // namespace mq
