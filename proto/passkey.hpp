#pragma once
// The check of a WebAuthn assertion made with a passkey: a "webauthn.get"
// client data with a current challenge, user presence, and a signature that
// verifies under the passkey's public key.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/replay.hpp"

namespace mq {

inline constexpr int32_t kCoseEs256 = -7;
inline constexpr int32_t kCoseEdDsa = -8;
inline constexpr int32_t kCoseRs256 = -257;
inline constexpr int64_t kChallengeWindowSecs = 120;
inline constexpr const char* kAssertionUsedText = "passkey assertion already used";

struct DerItem {
  uint8_t tag = 0;
  std::span<const uint8_t> value;
  std::span<const uint8_t> rest;
};

// The first tag-length-value of `bytes` (one-byte tags, lengths of up to four
// bytes).
Result<DerItem> read_der(std::span<const uint8_t> bytes);

// Decodes base64url without padding; "=", "+", "/" and non-zero trailing bits
// are faults.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

// `public_key` is DER SubjectPublicKeyInfo; `now` is Unix seconds.
Status verify_assertion(std::span<const uint8_t> public_key, int32_t alg,
                        std::span<const uint8_t> authenticator_data,
                        std::span<const uint8_t> client_data_json, std::span<const uint8_t> signature,
                        int64_t now);

// `verify_assertion`, then records the (key, challenge) pair in `seen` for
// as long as the challenge could be accepted, so that a captured assertion
// cannot be replayed within its window.
Status verify_assertion_once(UsedOnce& seen, std::span<const uint8_t> public_key, int32_t alg,
                             std::span<const uint8_t> authenticator_data,
                             std::span<const uint8_t> client_data_json,
                             std::span<const uint8_t> signature, int64_t now);

}  // namespace mq
