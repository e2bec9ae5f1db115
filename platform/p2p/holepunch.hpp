#pragma once
// The small UDP messages that find direct paths through NATs. They share the
// endpoint's QUIC socket and start like its direct-path probes (a zero byte
// and "mqp"), which no QUIC packet of ours does.
//
//   endpoint -> relay (UDP, the relay's port)  AddressQuery  [0 'mqpw'][8-byte nonce][padding]
//   relay -> endpoint                          AddressAnswer [0 'mqpy'][8-byte nonce][address]
//   endpoint -> peer, through the relay        Candidates    [0 'mqpc'][count][address]...
//
// An address is [4 or 6][16 bytes, an IPv4 one in the first 4][2-byte port,
// big endian]. A query is exactly as long as its answer, so the relay never
// sends more than it was sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace mq::p2p::holepunch {

inline constexpr std::size_t kAddressLen = 1 + 16 + 2;
inline constexpr std::size_t kQueryLen = 5 + 8 + kAddressLen;
// Addresses a peer may offer for one connection; more are ignored.
inline constexpr std::size_t kMaxCandidates = 32;

bool is_query(std::span<const std::uint8_t> m);
bool is_answer(std::span<const std::uint8_t> m);
bool is_candidates(std::span<const std::uint8_t> m);

std::array<std::uint8_t, kQueryLen> query(std::uint64_t nonce);
std::uint64_t nonce_of(std::span<const std::uint8_t> query_or_answer);
std::array<std::uint8_t, kQueryLen> answer(std::uint64_t nonce, const boost::asio::ip::udp::endpoint& seen);
// The address an answer reports; none when it is malformed.
std::optional<boost::asio::ip::udp::endpoint> answered_address(std::span<const std::uint8_t> m);

std::vector<std::uint8_t> candidates(std::span<const boost::asio::ip::udp::endpoint> addrs);
// At most kMaxCandidates addresses, without port 0 or unspecified ones.
std::vector<boost::asio::ip::udp::endpoint> parse_candidates(std::span<const std::uint8_t> m);

}  // namespace mq::p2p::holepunch
