#pragma once
// What endpoints and relay servers say to each other, one WebSocket binary
// message each. The relay proves nothing about itself (it only ever sees
// QUIC ciphertext); the endpoint proves its key by signing a fresh challenge.
//
//   relay -> endpoint  Challenge  [1][32 random bytes]
//   endpoint -> relay  Auth       [2][32-byte endpoint id][64-byte signature
//                                  over kAuthContext || challenge]
//   relay -> endpoint  Welcome    [3]
//   endpoint -> relay  Send       [16][32-byte destination id][datagram]
//   relay -> endpoint  Recv       [17][32-byte source id][datagram]
//   relay -> endpoint  NotHere    [18][32-byte destination id]

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mq::p2p::relay_wire {

enum Type : std::uint8_t {
  kChallenge = 1,
  kAuth = 2,
  kWelcome = 3,
  kSend = 16,
  kRecv = 17,
  kNotHere = 18,
};

inline constexpr std::string_view kAuthContext = "marrowquill relay auth v1";
// The relay's challenge a client signs to prove its endpoint id: 32 random
// bytes, so that a signature over one is no use for another.
inline constexpr std::size_t kChallengeLen = 32;
// The payload of one relayed message: a datagram, which UDP keeps under
// 64 KiB. Both sides read and write WebSocket messages of this much and a
// little more for the message's own header; a larger one ends the
// connection, and one is written as one frame.
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::string_view kPath = "/relay";

}  // namespace mq::p2p::relay_wire
