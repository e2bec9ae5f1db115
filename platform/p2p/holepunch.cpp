/*
 * Encodes and decodes three kinds of UDP message, told apart by the byte after a shared four-byte
 * prefix. The builders write addresses with put_address and the parsers read them with
 * get_address, so both directions agree on one layout. Those two helpers check no lengths; the
 * parsers first call is_answer or is_candidates, which tie the size to the contents. The functions
 * keep no state and send nothing themselves.
 */
#include "platform/p2p/holepunch.hpp"

#include <algorithm>
#include <cstring>

namespace mq::p2p::holepunch {

namespace {

using udp = boost::asio::ip::udp;

bool starts(std::span<const std::uint8_t> m, char kind) {
  return m.size() >= 5 && m[0] == 0 && m[1] == 'm' && m[2] == 'q' && m[3] == 'p' &&
         m[4] == std::uint8_t(kind);
}

void put_address(std::uint8_t* out, const udp::endpoint& e) {
  std::memset(out, 0, kAddressLen);
  if (e.address().is_v4()) {
    out[0] = 4;
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out + 1);
  } else {
    out[0] = 6;
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out + 1);
  }
  // Port 443 is 0x01bb, so out[17] becomes 0x01 and out[18] becomes 0xbb.
  out[17] = std::uint8_t(e.port() >> 8);
  out[18] = std::uint8_t(e.port());
}

std::optional<udp::endpoint> get_address(const std::uint8_t* in) {
  std::uint16_t port = std::uint16_t(in[17] << 8 | in[18]);
  boost::asio::ip::address a;
  if (in[0] == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(in + 1, in + 5, b.begin());
    a = boost::asio::ip::address_v4(b);
  } else if (in[0] == 6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(in + 1, in + 17, b.begin());
    a = boost::asio::ip::address_v6(b);
  } else {
    return std::nullopt;
  }
  // Nothing can be sent to port 0 or to an unspecified address, so both count as malformed.
  if (port == 0 || a.is_unspecified()) return std::nullopt;
  return udp::endpoint(a, port);
}

}  // namespace

bool is_query(std::span<const std::uint8_t> m) { return m.size() == kQueryLen && starts(m, 'w'); }
bool is_answer(std::span<const std::uint8_t> m) { return m.size() == kQueryLen && starts(m, 'y'); }
bool is_candidates(std::span<const std::uint8_t> m) {
  // The size test comes first because m[5] is read after it. A count of 2 needs exactly 6 + 2 * 19
  // = 44 bytes.
  return m.size() >= 6 && starts(m, 'c') && m.size() == 6 + m[5] * kAddressLen;
}

std::array<std::uint8_t, kQueryLen> query(std::uint64_t nonce) {
  std::array<std::uint8_t, kQueryLen> q{0, 'm', 'q', 'p', 'w'};
  // The nonce goes in host byte order; nonce_of and answer copy it the same way, so the bytes come
  // back to the asker unchanged.
  std::memcpy(q.data() + 5, &nonce, 8);
  return q;
}

std::uint64_t nonce_of(std::span<const std::uint8_t> m) {
  std::uint64_t n = 0;
  if (m.size() >= 13) std::memcpy(&n, m.data() + 5, 8);
  return n;
}

std::array<std::uint8_t, kQueryLen> answer(std::uint64_t nonce, const udp::endpoint& seen) {
  std::array<std::uint8_t, kQueryLen> a{0, 'm', 'q', 'p', 'y'};
  std::memcpy(a.data() + 5, &nonce, 8);
  put_address(a.data() + 13, seen);
  return a;
}

std::optional<udp::endpoint> answered_address(std::span<const std::uint8_t> m) {
  if (!is_answer(m)) return std::nullopt;
  return get_address(m.data() + 13);
}

std::vector<std::uint8_t> candidates(std::span<const udp::endpoint> addrs) {
  // The cap keeps the count within its one byte and the message within 6 + 32 * 19 = 614 bytes.
  std::size_t n = std::min(addrs.size(), kMaxCandidates);
  std::vector<std::uint8_t> m{0, 'm', 'q', 'p', 'c', std::uint8_t(n)};
  m.resize(6 + n * kAddressLen);
  for (std::size_t i = 0; i < n; ++i) put_address(m.data() + 6 + i * kAddressLen, addrs[i]);
  return m;
}

std::vector<udp::endpoint> parse_candidates(std::span<const std::uint8_t> m) {
  std::vector<udp::endpoint> out;
  if (!is_candidates(m)) return out;
  // The cap counts accepted addresses, so malformed or repeated entries take up no place.
  for (std::size_t i = 0; i < m[5] && out.size() < kMaxCandidates; ++i) {
    auto a = get_address(m.data() + 6 + i * kAddressLen);
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

}  // namespace mq::p2p::holepunch
