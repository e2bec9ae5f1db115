/*
 * Checks a passkey assertion, from raw bytes to a verified signature. The shared path, check,
 * parses the client data and decodes its challenge, whose first 8 bytes are a big-endian Unix
 * time, then tests the authenticator data, rebuilds the signed message and verifies it under the
 * key cut out of the DER public key. It hands the challenge back only after the signature has
 * verified. verify_assertion drops that challenge; verify_assertion_once joins it to the public
 * key and records the pair in the UsedOnce store, so a failed assertion uses nothing up.
 */
#include "proto/passkey.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace mq {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The point is 0x04 followed by a 32-byte X and a 32-byte Y, hence 65 bytes. Any failure gives
// null, which verify_signature turns into a plain false.
Pkey ec_p256_key(std::span<const uint8_t> point) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;  // uncompressed only
  // The array points into `point` without copying it, so those bytes must stay alive until
  // EVP_PKEY_fromdata returns. The casts exist because the OSSL_PARAM constructors take non-const
  // pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

Pkey rsa_key(std::span<const uint8_t> der) {
  EVP_PKEY* key = nullptr;
  // "type-specific" selects the bare PKCS#1 RSAPublicKey, which is what the BIT STRING of an RSA
  // SubjectPublicKeyInfo holds once spki_key_bits has removed the wrapper.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                         OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* data = der.data();
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx, &data, &len) != 1) key = nullptr;
  OSSL_DECODER_CTX_free(dctx);
  Pkey k(key);
  if (k && (EVP_PKEY_get_bits(k.get()) < 2048 || EVP_PKEY_get_bits(k.get()) > 8192)) return nullptr;
  return k;
}

bool verify_signature(int32_t alg, std::span<const uint8_t> key_bytes, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  Pkey key;
  const EVP_MD* md = EVP_sha256();
  if (alg == kCoseEs256) {
    key = ec_p256_key(key_bytes);
  } else if (alg == kCoseEdDsa) {
    if (key_bytes.size() == 32)
      key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()));
    // Ed25519 does its own hashing, so OpenSSL requires a null digest here and supports only the
    // one-shot EVP_DigestVerify used below.
    md = nullptr;
  } else {
    key = rsa_key(key_bytes);
  }
  bool ok = false;
  if (key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  // OpenSSL's error queue belongs to the thread. Emptying it keeps a rejected key or signature
  // from showing up as the error of a later, unrelated OpenSSL call.
  ERR_clear_error();
  return ok;
}

// Walks SEQUENCE { AlgorithmIdentifier, BIT STRING } and gives the key bytes as a view into
// `spki`, which must therefore outlive the result.
Result<std::span<const uint8_t>> spki_key_bits(std::span<const uint8_t> spki) {
  auto outer = MQ_TRY(read_der(spki));
  if (outer.tag != 0x30) return err("not a SEQUENCE");
  auto alg_id = MQ_TRY(read_der(outer.value));
  if (alg_id.tag != 0x30) return err("no AlgorithmIdentifier");
  auto bits = MQ_TRY(read_der(alg_id.rest));
  // The first content byte of a BIT STRING counts the unused bits at its end. Keys are whole
  // bytes, so it must be 0, and it is cut off before the key is returned.
  if (bits.tag != 0x03 || bits.value.empty() || bits.value[0] != 0) return err("no BIT STRING");
  return bits.value.subspan(1);
}

// Runs the whole check and gives the decoded challenge.
Result<std::vector<uint8_t>> check(std::span<const uint8_t> public_key, int32_t alg,
                                   std::span<const uint8_t> auth_data, std::span<const uint8_t> client_data,
                                   std::span<const uint8_t> signature, int64_t now) {
  // The JSON parser skips a leading UTF-8 byte-order mark; only white space
  // may surround the value, so a mark makes the bytes something else.
  static constexpr uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
  if (client_data.size() >= 3 && std::equal(kBom, kBom + 3, client_data.begin()))
    return Error("a byte-order mark precedes the JSON value").context("clientDataJSON is not JSON");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(client_data.begin(), client_data.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("clientDataJSON is not JSON");
  }
  if (!doc.is_object()) return err("not a webauthn.get assertion");
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "webauthn.get")
    return err("not a webauthn.get assertion");
  auto ch = doc.find("challenge");
  if (ch == doc.end() || !ch->is_string()) return err("clientDataJSON has no challenge");
  auto challenge = base64url_decode(ch->get_ref<const std::string&>());
  if (!challenge.ok()) return std::move(challenge).error().context("challenge is not base64url");
  // This bound also makes the 8-byte time read below, and the one in verify_assertion_once, stay
  // inside the vector.
  if (challenge->size() < 16) return err("challenge too short");
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | (*challenge)[i];
  uint64_t n = now < 0 ? 0 : static_cast<uint64_t>(now);
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping, and bounds
  // the time on both sides: with a challenge time of 1000, a `now` from 880 to 1120 passes and
  // 1121 is refused.
  uint64_t diff = t > n ? t - n : n - t;
  if (diff > static_cast<uint64_t>(kChallengeWindowSecs))
    return err("assertion challenge is not current (clock off by more than {}s?)", kChallengeWindowSecs);
  // The fixed part is a 32-byte RP ID hash, one flags byte at offset 32 and a 4-byte counter, 37
  // in all. Bit 0 of the flags is user presence.
  if (auth_data.size() < 37) return err("authenticatorData too short");
  if ((auth_data[32] & 0x01) == 0) return err("assertion without user presence");

  // The authenticator signs its data followed by the SHA-256 of the client data, so the hash is
  // written straight into the 32 bytes added at the end.
  std::vector<uint8_t> message(auth_data.begin(), auth_data.end());
  message.resize(auth_data.size() + 32);
  unsigned int dlen = 32;
  if (EVP_Digest(client_data.data(), client_data.size(), message.data() + auth_data.size(), &dlen, EVP_sha256(),
                 nullptr) != 1)
    return err("hashing clientDataJSON");

  auto key = spki_key_bits(public_key);
  if (!key.ok()) return std::move(key).error().context("parsing the passkey's public key");
  // This has to precede verify_signature, which treats every algorithm other than the two
  // elliptic-curve ones as RSA.
  if (alg != kCoseEs256 && alg != kCoseEdDsa && alg != kCoseRs256)
    return err("unsupported passkey algorithm {}", alg);
  if (!verify_signature(alg, *key, message, signature)) return err("passkey signature does not verify");
  return std::move(*challenge);
}

}  // namespace

Result<DerItem> read_der(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return err("truncated DER");
  DerItem item;
  item.tag = bytes[0];
  size_t header = 2;
  uint64_t len = bytes[1];
  // In the long form the low 7 bits count the big-endian length bytes that follow: 82 01 22 gives
  // count 2, length 290 and a 4-byte header. 0x80, the indefinite form, has count 0 and is
  // refused.
  if (len >= 0x80) {
    size_t count = len & 0x7f;
    if (count < 1 || count > 4 || bytes.size() < 2 + count) return err("bad DER length");
    len = 0;
    for (size_t i = 0; i < count; ++i) len = len << 8 | bytes[2 + i];
    header += count;
  }
  // The header is known to fit by now, so the subtraction cannot wrap.
  if (len > bytes.size() - header) return err("truncated DER value");
  item.value = bytes.subspan(header, len);
  item.rest = bytes.subspan(header + len);
  return item;
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One leftover symbol carries 6 bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return err("invalid length {}", text.size());
  // The unpadded URL alphabet as EVP's padded standard one.
  std::string standard;
  standard.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    if (value(text[i]) < 0) return err("invalid symbol '{}' at offset {}", text[i], i);
    standard += text[i] == '-' ? '+' : text[i] == '_' ? '/' : text[i];
  }
  // The last symbol of a short group carries bits past the data, which a
  // canonical encoding leaves zero: 4 of them after one byte, 2 after two.
  size_t pad = (4 - text.size() % 4) % 4;
  // A non-zero pad implies that the text is not empty, so back() is valid. "QQ" has pad 2 and mask
  // 15: Q is 16, leaving 0, and it decodes to one byte; "QR" ends in 17, leaves 1 and is refused.
  if (pad != 0 && (value(text.back()) & ((1 << 2 * pad) - 1)) != 0)
    return err("non-zero trailing bits at offset {}", text.size() - 1);
  standard.append(pad, '=');
  std::vector<uint8_t> out(standard.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (written < 0) return err("invalid length {}", text.size());
  // EVP decodes the padding as zero bytes, which are no part of the data.
  out.resize(static_cast<size_t>(written) - pad);
  return out;
}

Status verify_assertion(std::span<const uint8_t> public_key, int32_t alg,
                        std::span<const uint8_t> authenticator_data,
                        std::span<const uint8_t> client_data_json, std::span<const uint8_t> signature,
                        int64_t now) {
  MQ_TRY(check(public_key, alg, authenticator_data, client_data_json, signature, now));
  return ok();
}

Status verify_assertion_once(UsedOnce& seen, std::span<const uint8_t> public_key, int32_t alg,
                             std::span<const uint8_t> authenticator_data,
                             std::span<const uint8_t> client_data_json,
                             std::span<const uint8_t> signature, int64_t now) {
  auto challenge = MQ_TRY(check(public_key, alg, authenticator_data, client_data_json, signature, now));
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | challenge[i];
  // The key names the passkey as well as the challenge: two passkeys that
  // happen to share a challenge do not block each other.
  std::vector<uint8_t> key(public_key.begin(), public_key.end());
  key.insert(key.end(), challenge.begin(), challenge.end());
  // check accepts the challenge up to and including t + 120, and the store keeps an entry through
  // its valid_until second, so the two end together. A challenge 100 seconds ahead of `now` is
  // held for 220 seconds.
  return seen.use(key, t + kChallengeWindowSecs, now);
}

}  // namespace mq
