/*
 * Checks how tokens are minted, verified and used up. A token is a packed message followed by a
 * tag of 16 or 32 bytes, and verification needs the same key and tag length as minting before it
 * accepts the kind, role, payload and expiry. The tests pass the time in as a number, so expiry
 * can be tested without waiting. Single use is a separate layer: the redeem and exchange calls
 * take a store of used tickets, while plain verification can be repeated. The last test feeds raw
 * bytes to the message parser that token reading rests on.
 */
#include "proto/token.hpp"

#include <gtest/gtest.h>

#include "proto/hex.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {
using wire::AccessMode;

MacKey key_of(uint8_t b) {
  MacKey k;
  k.fill(b);
  return k;
}

const MacKey kKey = key_of(7);
// Signed on purpose, since the expiry test also passes a negative time. Token expiry is unsigned,
// hence the cast where the two are compared.
constexpr int64_t kNow = 1'800'000'000;

TEST(Hmac, Rfc4231Vector) {
  // RFC 4231 test case 1: its 20-byte key, zero-padded to 32 bytes, gives
  // the same MAC since HMAC pads the key to the block anyway.
  MacKey k{};
  // Bytes 20 to 31 have to keep the zeros from the braces above; anything else there would be a
  // different key and a different MAC.
  for (int i = 0; i < 20; ++i) k[i] = 0x0b;
  std::string msg = "Hi There";
  auto mac = hmac_sha256(k, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  EXPECT_EQ(hex_encode(mac), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Token, MintedTokensVerifyWithTheirFields) {
  struct Case {
    TokenKind kind;
    size_t tag;
    uint64_t lifetime;
  } cases[] = {{TokenKind::TICKET_TOKEN, 16, 600},
               {TokenKind::CREDENTIAL, 32, kCredentialLifetimeSecs},
               {TokenKind::PASSKEY_CERTIFICATE, 32, kPasskeyCertLifetimeSecs}};
  // Filled with a nonzero byte so that a payload lost or zeroed on the way through cannot compare
  // equal.
  std::vector<uint8_t> payload(32, 0xab);
  for (auto& c : cases) {
    for (auto role : {AccessMode::READ_WRITE, AccessMode::READ_ONLY}) {
      auto t = mint_token(kKey, c.kind, role, c.lifetime, c.tag, payload, kNow);
      // Expiry is stored as an absolute time: a lifetime of 600 gives 1,800,000,600.
      EXPECT_EQ(t.expires, static_cast<uint64_t>(kNow) + c.lifetime);
      auto msg = PackedMessage::read(t.bytes);
      ASSERT_OK(msg);
      EXPECT_EQ(t.bytes.size() - (*msg)->consumed(), c.tag);  // message, then exactly the tag
      auto v = verify_token(kKey, c.kind, t.bytes, c.tag, kNow);
      ASSERT_OK(v);
      EXPECT_EQ(v->kind, c.kind);
      EXPECT_EQ(v->role, role);
      EXPECT_EQ(v->expires, t.expires);
      EXPECT_EQ(v->payload, payload);
    }
  }
}

// With a lifetime of 60, the token still verifies at kNow + 60 and is refused at kNow + 61. Each
// kind has its own text, because the way to get a new token differs.
TEST(Token, ExpiryIsInclusive) {
  struct Case {
    TokenKind kind;
    size_t tag;
    const char* text;
  } cases[] = {
      {TokenKind::TICKET_TOKEN, 16, "ticket expired; mint a new one with `marrowquill ticket`"},
      {TokenKind::CREDENTIAL, 32, "credential expired; unlock with your passkey or connect with a fresh ticket"},
      {TokenKind::PASSKEY_CERTIFICATE, 32,
       "passkey certificate expired; save the passkey again from a browser that is connected"},
  };
  for (auto& c : cases) {
    auto t = mint_token(kKey, c.kind, AccessMode::READ_WRITE, 60, c.tag, {}, kNow);
    EXPECT_OK(verify_token(kKey, c.kind, t.bytes, c.tag, kNow + 60));
    auto late = verify_token(kKey, c.kind, t.bytes, c.tag, kNow + 61);
    ASSERT_FALSE(late.ok());
    // Comparing the whole chain, not just the message, also proves that no extra context is
    // wrapped around the text shown to the user.
    EXPECT_EQ(late.error().chain(), std::vector<std::string>{c.text});
    // A clock before 1970 skips the expiry check.
    EXPECT_OK(verify_token(kKey, c.kind, t.bytes, c.tag, -5));
  }
}

// The lifetime of 600 is checked at kNow itself, so a refusal here comes from the flipped bit and
// not from age.
TEST(Token, EveryFlippedTagOrMessageBitIsRefused) {
  auto t = mint_token(kKey, TokenKind::CREDENTIAL, AccessMode::READ_WRITE, 600, 32, {}, kNow);
  for (size_t i = 0; i < t.bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      // Start from a fresh copy each time, so exactly one bit differs from the minted token.
      auto bad = t.bytes;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      auto v = verify_credential(kKey, bad, kNow);
      ASSERT_FALSE(v.ok()) << i << "/" << bit;
      const auto& m = v.error().message();
      // A flip in the message may break its encoding, which reads as malformed, or leave it
      // readable with contents the tag no longer matches. Both are refusals, and which one occurs
      // depends on the bit.
      EXPECT_TRUE(m == "token not issued by this machine" || m == "malformed token") << m;
      // From this index on the flip is in the tag. The message still parses, so the mismatch is
      // the one acceptable reason.
      if (i >= t.bytes.size() - 32) {
        EXPECT_EQ(m, "token not issued by this machine");
      }
    }
}

TEST(Token, RefusalTable) {
  // The ticket carries a 16 byte tag where a credential needs 32, so it fails on the tag before
  // its kind matters. Credential and certificate share key and tag length, so between those two
  // the kind check alone tells them apart.
  auto ticket = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_ONLY, 600, 16, {}, kNow);
  auto cred = mint_token(kKey, TokenKind::CREDENTIAL, AccessMode::READ_ONLY, 600, 32, {}, kNow);
  auto cert = mint_token(kKey, TokenKind::PASSKEY_CERTIFICATE, AccessMode::READ_ONLY, 600, 32, {}, kNow);
  // Well formed and unexpired, but made under another key, so the tag is all that can give it
  // away.
  auto foreign = mint_token(key_of(8), TokenKind::CREDENTIAL, AccessMode::READ_ONLY, 600, 32, {}, kNow);
  // Cutting leaves 31 bytes behind the message and appending leaves 33. Neither is the 32 asked
  // for, so the tag length must match exactly.
  auto cut = cred.bytes;
  cut.pop_back();
  auto longer = cred.bytes;
  longer.push_back(0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TokenKind kind;
    size_t tag;
    const char* text;
  } cases[] = {
      {"empty", {}, TokenKind::CREDENTIAL, 32, "malformed token"},
      {"ticket as credential", ticket.bytes, TokenKind::CREDENTIAL, 32, "token not issued by this machine"},
      {"credential as certificate", cred.bytes, TokenKind::PASSKEY_CERTIFICATE, 32, "wrong kind of token"},
      {"certificate as credential", cert.bytes, TokenKind::CREDENTIAL, 32, "wrong kind of token"},
      {"other identity", foreign.bytes, TokenKind::CREDENTIAL, 32, "token not issued by this machine"},
      {"one byte cut", cut, TokenKind::CREDENTIAL, 32, "token not issued by this machine"},
      {"one byte appended", longer, TokenKind::CREDENTIAL, 32, "token not issued by this machine"},
  };
  for (auto& c : cases) {
    auto v = verify_token(kKey, c.kind, c.bytes, c.tag, kNow);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().chain(), std::vector<std::string>{c.text}) << c.name;
  }
}

// A correctly tagged message with fields no minter writes.
std::vector<uint8_t> signed_raw(uint16_t kind, uint16_t role, bool payload_is_list) {
  PackedBuilder b;
  auto root = b.initRoot<wire::Token>();
  root.setKind(static_cast<TokenKind>(kind));
  root.setRole(static_cast<AccessMode>(role));
  root.setExpires(kNow + 100);
  if (payload_is_list) {
    // Views the same root without its schema and puts a list of three 64-bit integers in its
    // second pointer, which the typed setters would not allow.
    auto any = b.getRoot<capnp::AnyStruct>();
    any.getPointerSection()[1].initAs<capnp::List<uint64_t>>(3);
  }
  auto bytes = b.to_packed_bytes();
  auto tag = hmac_sha256(kKey, bytes);
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  return bytes;
}

TEST(Token, FieldChecksAfterTheTag) {
  struct Case {
    uint16_t kind, role;
    bool list;
    const char* text;
  } cases[] = {{3, 0, false, "unknown kind of token"},
               {1, 2, false, "unknown role"},
               {1, 0, true, "malformed token"}};
  for (auto& c : cases) {
    // Kind 3 must be reported as unknown, not as the wrong kind, although a credential was asked
    // for.
    auto v = verify_token(kKey, TokenKind::CREDENTIAL, signed_raw(c.kind, c.role, c.list), 32, kNow);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.text);
  }
  // The control case: the same helper with valid numbers is accepted, so the refusals above come
  // from the altered fields. Role 1 reads back as READ_ONLY.
  auto fine = verify_credential(kKey, signed_raw(1, 1, false), kNow);
  ASSERT_OK(fine);
  EXPECT_EQ(fine->role, AccessMode::READ_ONLY);
}

TEST(Token, AlikeTokensDifferAndVerifyRepeatedly) {
  auto a = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_WRITE, 600, 16, {}, kNow);
  auto b = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_WRITE, 600, 16, {}, kNow);
  // Same inputs and same second, yet different bytes. Single use depends on this: if two tickets
  // were identical, using one would use up the other.
  EXPECT_NE(a.bytes, b.bytes);
  for (int i = 0; i < 3; ++i) {
    EXPECT_OK(verify_ticket_token(kKey, a.bytes, kNow));
    EXPECT_OK(verify_ticket_token(kKey, b.bytes, kNow));
  }
}

TEST(Token, SingleUseRedemption) {
  UsedOnce used(kTicketUsedText);
  auto a = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_ONLY, 600, 16, {}, kNow);
  auto b = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_ONLY, 600, 16, {}, kNow);
  auto first = redeem_ticket_token(kKey, used, a.bytes, kNow);
  ASSERT_OK(first);
  EXPECT_EQ(*first, AccessMode::READ_ONLY);
  // One second later the ticket is still far from its expiry, so the refusal can only come from
  // the store.
  auto second = redeem_ticket_token(kKey, used, a.bytes, kNow + 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), kTicketUsedText);
  EXPECT_OK(redeem_ticket_token(kKey, used, b.bytes, kNow + 1));
  // A forged token is refused before it can occupy the store.
  auto forged = a.bytes;
  // One flipped bit in the last tag byte leaves the message readable but makes the tag wrong. The
  // tag must be judged first, since this ticket's original is already in the store and would
  // otherwise give the used text.
  forged.back() ^= 1;
  EXPECT_EQ(redeem_ticket_token(kKey, used, forged, kNow).error().message(), "token not issued by this machine");
  // The two entries are a and b; neither the repeat nor the forgery added one.
  EXPECT_EQ(used.size(), 2u);
}

// A ticket let in once is used up for an exchange too, and one already
// exchanged is no longer fresh enough to be let in once.
TEST(Token, SingleUseCountsForEveryKindOfLogin) {
  enum Use { Once, Exchange };
  struct Case {
    const char* name;
    Use first, second;
    bool second_ok;
  };
  const Case cases[] = {
      {"once then once", Once, Once, false},
      {"once then exchange", Once, Exchange, false},
      {"exchange then once", Exchange, Once, false},
      {"exchange then exchange", Exchange, Exchange, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own store, or tickets from earlier rows would stay in it.
    UsedOnce used(kTicketUsedText);
    auto t = mint_token(kKey, TokenKind::TICKET_TOKEN, AccessMode::READ_WRITE, 600, 16, {}, kNow);
    // Both calls share the one store and ticket, so the second use meets whatever record the first
    // one left.
    auto present = [&](Use use, int64_t now) {
      return use == Once ? redeem_ticket_token(kKey, used, t.bytes, now)
                         : exchange_ticket_token(kKey, used, t.bytes, now);
    };
    ASSERT_OK(present(c.first, kNow));
    auto second = present(c.second, kNow + 1);
    EXPECT_EQ(second.ok(), c.second_ok);
    if (!second.ok()) {
      EXPECT_EQ(second.error().message(), kTicketUsedText);
    }
    // Once the ticket has expired, nothing is left to refuse it for.
    EXPECT_EQ(present(c.second, kNow + 601).error().message(),
              verify_ticket_token(kKey, t.bytes, kNow + 601).error().message());
  }
}

TEST(PackedMessage, RefusesOversizedAndTruncatedInput) {
  // Segment table claiming 600 segments; one claiming a segment far beyond
  // the traversal limit; a zero run reaching past the message.
  std::vector<std::vector<uint8_t>> cases = {
      {0x01, 0x57, 0x02},                                   // count 600
      {0x10 | 0x20 | 0x40 | 0x80, 0xff, 0xff, 0xff, 0xff},  // segment of 2^32-1 words
      {0x00, 0x05},                                         // table word then 5 zero words
      {},
  };
  // Bad input has to come back as a failed result; an exception escaping from the parser would
  // fail the test as well. Empty input counts as a failure, not as an empty message.
  for (auto& c : cases) EXPECT_FALSE(PackedMessage::read(c).ok());
}

}  // namespace
}  // namespace mq
