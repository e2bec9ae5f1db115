#pragma once
// MAC-protected tokens: a packed Cap'n Proto record followed by a truncated
// HMAC-SHA256 tag under the daemon's token MAC key. Only a daemon holding the
// same key (the same identity) can verify one.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "platform/base/error.hpp"
#include "proto/frame.hpp"
#include "proto/replay.hpp"
#include "proto/schema.capnp.h"

namespace mq {

using MacKey = std::array<uint8_t, 32>;
using wire::TokenKind;

inline constexpr size_t kTicketTagLen = 16;
inline constexpr size_t kFullTagLen = 32;
inline constexpr uint64_t kCredentialLifetimeSecs = 604'800;
inline constexpr uint64_t kPasskeyCertLifetimeSecs = 31'536'000;

// The current Unix time in whole seconds; negative when the clock reads
// before 1970 (callers treat that as 0 and skip expiry checks).
int64_t unix_now();

std::array<uint8_t, 32> hmac_sha256(const MacKey& key, std::span<const uint8_t> message);

struct MintedToken {
  std::vector<uint8_t> bytes;
  uint64_t expires = 0;
};

struct VerifiedToken {
  std::vector<uint8_t> payload;
  uint64_t expires = 0;
  wire::AccessMode role = wire::AccessMode::READ_WRITE;
  TokenKind kind = TokenKind::TICKET_TOKEN;
};

MintedToken mint_token(const MacKey& key, TokenKind kind, wire::AccessMode role, uint64_t lifetime_secs,
                       size_t tag_len, std::span<const uint8_t> payload, int64_t now = unix_now());

Result<VerifiedToken> verify_token(const MacKey& key, TokenKind expected, std::span<const uint8_t> token,
                                   size_t tag_len, int64_t now = unix_now());

Result<wire::AccessMode> verify_ticket_token(const MacKey& key, std::span<const uint8_t> token,
                                       int64_t now = unix_now());

struct VerifiedCredential {
  wire::AccessMode role;
  uint64_t expires;
};
Result<VerifiedCredential> verify_credential(const MacKey& key, std::span<const uint8_t> token,
                                             int64_t now = unix_now());

struct VerifiedPasskeyCert {
  wire::AccessMode role;
  std::vector<uint8_t> payload;
};
Result<VerifiedPasskeyCert> verify_passkey_cert(const MacKey& key, std::span<const uint8_t> token,
                                                int64_t now = unix_now());

// For a ticket presented to be let in once: verifies it like
// `verify_ticket_token`, then records it in `used` until it expires, so that
// the same ticket is refused the second time, whatever it is presented for.
// A ticket already exchanged for a credential has been used: refused too.
Result<wire::AccessMode> redeem_ticket_token(const MacKey& key, UsedOnce& used, std::span<const uint8_t> token,
                                       int64_t now = unix_now());
// For a ticket presented to be exchanged for a credential: verifies it like
// `verify_ticket_token`, refuses it when it was let in once, and records it
// in `used`, so that it is not let in once afterwards. Exchanging it again
// is allowed.
Result<wire::AccessMode> exchange_ticket_token(const MacKey& key, UsedOnce& used, std::span<const uint8_t> token,
                                         int64_t now = unix_now());
// The refusal text of the store these two expect.
inline constexpr const char* kTicketUsedText = "ticket already used; mint a new one with `marrowquill ticket`";

// One packed Cap'n Proto message read from the front of `bytes` with the
// reader limits of every received message; `consumed` is the count of
// packed bytes it occupied.
class PackedMessage {
 public:
  static Result<std::unique_ptr<PackedMessage>> read(std::span<const uint8_t> bytes);
  capnp::MessageReader& reader() { return *reader_; }
  size_t consumed() const { return consumed_; }

 private:
  std::vector<uint64_t> words_;  // the unpacked words, aligned as capnp needs
  std::unique_ptr<capnp::FlatArrayMessageReader> reader_;
  size_t consumed_ = 0;
};

// A message builder (first segment of 1,024 words) written in packed form.
class PackedBuilder : public OutMessage {
 public:
  std::vector<uint8_t> to_packed_bytes();
};

}  // namespace mq
