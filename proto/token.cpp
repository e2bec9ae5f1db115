/*
 * Mints and verifies tokens: a packed Cap'n Proto record followed directly by an HMAC-SHA256 tag
 * over exactly those bytes, cut to the length the caller asks for. The tag's start is not stored,
 * so verify_token first unpacks the record to learn where it ends, then checks the tag, and only
 * after that reads the fields. The other verify functions call it with a fixed kind and tag
 * length, and redeem_ticket_token and exchange_ticket_token also record the tag in a UsedOnce
 * store. PackedMessage::read, which connect tickets use as well, does its own unpacking and counts
 * the bytes it consumed.
 */
#include "proto/token.hpp"

#include <chrono>
#include <cstring>

#include <capnp/serialize-packed.h>
#include <kj/io.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/evp.h>

#include "platform/base/clock.hpp"
#include "platform/base/endian.hpp"

namespace mq {

namespace {

// Unpacks the Cap'n Proto packed encoding word by word until `want` words are
// out. A zero or verbatim run that reaches past `want` is a fault, as the
// library's own reader treats it.
class Unpacker {
 public:
  explicit Unpacker(std::span<const uint8_t> in) : in_(in) {}

  // `want` is the total length of `out`, not an amount to add, so one Unpacker can be called again
  // with larger totals and goes on where it stopped.
  bool unpack_to(std::vector<uint64_t>& out, size_t want) {
    while (out.size() < want) {
      if (pos_ >= in_.size()) return false;
      uint8_t tag = in_[pos_++];
      uint8_t w[8] = {};
      for (int i = 0; i < 8; ++i)
        if (tag & (1u << i)) {
          if (pos_ >= in_.size()) return false;
          w[i] = in_[pos_++];
        }
      push(out, w);
      if (tag == 0x00 || tag == 0xff) {
        if (pos_ >= in_.size()) return false;
        size_t run = in_[pos_++];
        if (run > want - out.size()) return false;
        // The run byte counts further words after the one just written: 00 02 stands for three
        // zero words, and ff is followed by eight bytes, the count and then that many raw words.
        if (tag == 0x00) {
          out.resize(out.size() + run);
        } else {
          if (in_.size() - pos_ < run * 8) return false;
          for (size_t i = 0; i < run; ++i, pos_ += 8) push(out, &in_[pos_]);
        }
      }
    }
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  static void push(std::vector<uint64_t>& out, const uint8_t* b) {
    out.emplace_back();
    std::memcpy(&out.back(), b, 8);
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

uint32_t le32(const uint64_t* w, int half) {
  uint8_t b[8];
  std::memcpy(b, w, 8);
  return static_cast<uint32_t>(load_le(b + 4 * half, 4));
}

const char* expired_text(TokenKind kind) {
  switch (kind) {
    case TokenKind::TICKET_TOKEN:
      return "ticket expired; mint a new one with `marrowquill ticket`";
    case TokenKind::CREDENTIAL:
      return "credential expired; unlock with your passkey or connect with a fresh ticket";
    case TokenKind::PASSKEY_CERTIFICATE:
      break;
  }
  return "passkey certificate expired; save the passkey again from a browser that is connected";
}

const Error& malformed() {
  static const Error e("malformed token");
  return e;
}
const Error& foreign() {
  static const Error e("token not issued by this machine");
  return e;
}

}  // namespace

Result<std::unique_ptr<PackedMessage>> PackedMessage::read(std::span<const uint8_t> bytes) {
  auto msg = std::unique_ptr<PackedMessage>(new PackedMessage);
  Unpacker up(bytes);
  auto& words = msg->words_;
  if (!up.unpack_to(words, 1)) return err("truncated segment table");
  // The first number is the segment count less one; 0xffffffff wraps to 0 here and is refused on
  // the next line.
  uint32_t count = le32(&words[0], 0) + 1;
  if (count == 0 || count > kMaxSegments) return err("message has too many segments");
  // One count and `count` sizes of four bytes each, rounded up to whole words: 1 segment takes 1
  // word, 2 segments take 2, as 12 bytes are padded to 16.
  size_t table_words = count / 2 + 1;
  if (!up.unpack_to(words, table_words)) return err("truncated segment table");
  uint64_t total = table_words;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t idx = i + 1;
    total += le32(&words[idx / 2], static_cast<int>(idx % 2));
    // Tested after each size, so a huge size in the table is refused before memory is spent on
    // unpacking it.
    if (total > kTraversalLimitWords + table_words) return err("message is too large");
  }
  if (!up.unpack_to(words, total)) return err("truncated message");
  msg->consumed_ = up.pos();
  try {
    // The reader points into words_ and does not copy it, so the words must stay unchanged and
    // live as long as the reader; both belong to `msg`.
    msg->reader_ = std::make_unique<capnp::FlatArrayMessageReader>(
        kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(words.data()), words.size()),
        reader_options());
  } catch (const kj::Exception& e) {
    return Error(e.getDescription().cStr());
  }
  return msg;
}

std::vector<uint8_t> PackedBuilder::to_packed_bytes() {
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, *this);
  auto a = out.getArray();
  return {a.begin(), a.end()};
}

int64_t unix_now() { return unix_seconds(); }

std::array<uint8_t, 32> hmac_sha256(const MacKey& key, std::span<const uint8_t> message) {
  uint8_t ipad[64], opad[64];
  // The key is padded with zeros to the 64-byte block of SHA-256 and mixed into two pads, one for
  // the inner hash and one for the outer hash over its result.
  for (size_t i = 0; i < 64; ++i) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  std::array<uint8_t, 32> inner, out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) std::abort();
  auto digest = [&](const uint8_t* pad, std::span<const uint8_t> rest, uint8_t* dst) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, pad, 64) != 1 ||
        EVP_DigestUpdate(ctx, rest.data(), rest.size()) != 1 || EVP_DigestFinal_ex(ctx, dst, nullptr) != 1)
      std::abort();
  };
  digest(ipad, message, inner.data());
  digest(opad, inner, out.data());
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return out;
}

MintedToken mint_token(const MacKey& key, TokenKind kind, wire::AccessMode role, uint64_t lifetime_secs,
                       size_t tag_len, std::span<const uint8_t> payload, int64_t now) {
  uint8_t nonce[8];
  // OpenSSL's generator is seeded from the system and kept per thread.
  if (RAND_bytes(nonce, sizeof nonce) != 1) std::abort();
  MintedToken t;
  // A negative clock counts as 0. With now = 1000 and a lifetime of 60 the token expires at 1060,
  // and verify_token still accepts it at 1060 but not at 1061.
  t.expires = static_cast<uint64_t>(now < 0 ? 0 : now) + lifetime_secs;
  PackedBuilder b;
  auto root = b.initRoot<wire::Token>();
  root.setKind(kind);
  root.setRole(role);
  root.setExpires(t.expires);
  root.setNonce(kj::arrayPtr(nonce, sizeof nonce));
  root.setPayload(kj::arrayPtr(payload.data(), payload.size()));
  t.bytes = b.to_packed_bytes();
  auto tag = hmac_sha256(key, t.bytes);
  // A shorter tag_len keeps the first bytes of the tag, and verify_token must be given the same
  // length.
  t.bytes.insert(t.bytes.end(), tag.begin(), tag.begin() + static_cast<long>(std::min(tag_len, tag.size())));
  return t;
}

Result<VerifiedToken> verify_token(const MacKey& key, TokenKind expected, std::span<const uint8_t> token,
                                   size_t tag_len, int64_t now) {
  auto msg = PackedMessage::read(token);
  if (!msg.ok()) return malformed();
  size_t used = (*msg)->consumed();
  auto tag = token.subspan(used);
  if (tag.size() != tag_len || tag_len > 32) return foreign();
  auto mac = hmac_sha256(key, token.first(used));
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(mac.data(), tag.data(), tag_len) != 0) return foreign();

  VerifiedToken v;
  try {
    auto root = (*msg)->reader().getRoot<wire::Token>();
    uint16_t kind = static_cast<uint16_t>(root.getKind());
    if (kind > 2) return err("unknown kind of token");
    if (static_cast<uint16_t>(root.getRole()) > 1) return err("unknown role");
    v.kind = static_cast<TokenKind>(kind);
    v.role = root.getRole();
    v.expires = root.getExpires();
    auto p = root.getPayload();
    v.payload.assign(p.begin(), p.end());
  } catch (const kj::Exception&) {
    return malformed();
  }
  if (v.kind != expected) return err("wrong kind of token");
  // Without the first test a negative clock would turn into a huge number and nearly every token
  // would count as expired.
  if (now >= 0 && static_cast<uint64_t>(now) > v.expires) return Error(expired_text(v.kind));
  return v;
}

Result<wire::AccessMode> verify_ticket_token(const MacKey& key, std::span<const uint8_t> token, int64_t now) {
  auto v = MQ_TRY(verify_token(key, TokenKind::TICKET_TOKEN, token, kTicketTagLen, now));
  return v.role;
}

Result<VerifiedCredential> verify_credential(const MacKey& key, std::span<const uint8_t> token, int64_t now) {
  auto v = MQ_TRY(verify_token(key, TokenKind::CREDENTIAL, token, kFullTagLen, now));
  return VerifiedCredential{v.role, v.expires};
}

Result<VerifiedPasskeyCert> verify_passkey_cert(const MacKey& key, std::span<const uint8_t> token,
                                                int64_t now) {
  auto v = MQ_TRY(verify_token(key, TokenKind::PASSKEY_CERTIFICATE, token, kFullTagLen, now));
  return VerifiedPasskeyCert{v.role, std::move(v.payload)};
}

Result<wire::AccessMode> redeem_ticket_token(const MacKey& key, UsedOnce& used, std::span<const uint8_t> token,
                                       int64_t now) {
  // Verification comes first, so a token that fails it leaves nothing in the store. It also proves
  // the token is at least as long as the tag, which `last` requires.
  auto v = MQ_TRY(verify_token(key, TokenKind::TICKET_TOKEN, token, kTicketTagLen, now));
  // The tag is unique per token (the nonce) and only this daemon can make it.
  MQ_TRY(used.use(token.last(kTicketTagLen), v.expires, now));
  return v.role;
}

Result<wire::AccessMode> exchange_ticket_token(const MacKey& key, UsedOnce& used, std::span<const uint8_t> token,
                                         int64_t now) {
  auto v = MQ_TRY(verify_token(key, TokenKind::TICKET_TOKEN, token, kTicketTagLen, now));
  // Keyed by the same tag as in redeem_ticket_token, so both functions refer to the same entry
  // when they are given the same store.
  MQ_TRY(used.share(token.last(kTicketTagLen), v.expires, now));
  return v.role;
}

}  // namespace mq
