/*
 * Wraps OpenSSL's Ed25519 for endpoint ids: hexadecimal text, key derivation, signing and
 * verifying. SecretKey holds raw bytes rather than an OpenSSL object, so it copies like a plain
 * value, and sign rebuilds the OpenSSL key on each call. Both ways to make a usable key go through
 * from_seed, which derives the public half and then marks the key valid. Verification turns away
 * signers of small order before OpenSSL sees them.
 */
#include "platform/p2p/identity.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/base/hex.hpp"

namespace mq::p2p {
namespace {

// These deleters let the functions below return early at any step without leaking an OpenSSL
// object.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Uppercase digits give -1 like any other stranger, so an id has exactly one accepted spelling and
// text forms can be compared directly.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The y coordinates, as encoded, of the eight points of small order: 0, 1,
// p-1 and the two of order 8, with the encodings of 0 and 1 plus p (y below
// 2^255 but not reduced). The top bit, x's sign, is left out of the match.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrder = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

Result<EndpointId> EndpointId::parse(std::string_view hex) {
  EndpointId id;
  if (hex.size() != 64) return err("endpoint id must be 64 hexadecimal digits, got {}", hex.size());
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return err("endpoint id is not lowercase hexadecimal");
    // Both digits are known to be 0 to 15 here: "a7" gives 10 << 4 | 7 = 0xa7.
    id.bytes[i] = std::uint8_t(hi << 4 | lo);
  }
  return id;
}

std::string EndpointId::to_hex() const { return hex_encode(bytes); }

bool EndpointId::small_order() const {
  return std::any_of(kSmallOrder.begin(), kSmallOrder.end(), [&](const auto& point) {
    // The first 31 bytes must match exactly, while the last is compared without its top bit: a
    // final 0xff becomes 0x7f and matches an entry that ends in 0x7f.
    return std::equal(bytes.begin(), bytes.end() - 1, point.begin()) && (bytes.back() & 0x7f) == point.back();
  });
}

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signer.small_order()) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.bytes.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || signature.size() != 64) return false;
  // The digest argument stays null because Ed25519 does its own hashing. It also takes the whole
  // message in one call, so there is no update step.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL may report failure as 0 or as a negative number, so only a result of exactly 1 counts
  // as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return err("secret key must be 32 bytes, got {}", seed.size());
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  if (!key) return err("secret key is not a usable ed25519 key");
  SecretKey k;
  std::copy(seed.begin(), seed.end(), k.seed_.begin());
  // Goes in as the size of the buffer and comes back as the number of bytes written, hence the
  // second check.
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), k.public_.bytes.data(), &len) != 1 || len != 32)
    return err("cannot derive the ed25519 public key");
  k.valid_ = true;
  return k;
}

SecretKey SecretKey::generate() {
  std::array<std::uint8_t, 32> seed;
  // Stops the process rather than go on with a seed that was never filled with random bytes.
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) std::abort();
  // Any 32 bytes can serve as an Ed25519 seed, so neither the length nor the contents can be
  // refused here.
  return *from_seed(seed);
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, and no
// random source is needed.
std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    std::abort();  // only fails on allocation failure with a valid key
  return sig;
}

}  // namespace mq::p2p
