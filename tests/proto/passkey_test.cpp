#include "proto/passkey.hpp"

#include <gtest/gtest.h>

#include "tests/support/base64url.hpp"
#include "tests/support/ok.hpp"

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mq {
namespace {

constexpr int64_t kNow = 1'800'000'000;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

using mq::testing::base64url;

std::vector<uint8_t> challenge_at(int64_t t, size_t len = 32) {
  std::vector<uint8_t> c(len, 0x5a);
  for (int i = 0; i < 8; ++i) c[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
  return c;
}

std::string client_data(const std::string& challenge, const std::string& type = "webauthn.get") {
  return R"({"type":")" + type + R"(","challenge":")" + challenge + R"(","origin":"https://example.net"})";
}

std::vector<uint8_t> auth_data(uint8_t flags, size_t len = 37) {
  std::vector<uint8_t> a(len, 0x11);
  a[32] = flags;
  return a;
}

// A passkey made and used through OpenSSL, as an authenticator would.
struct Passkey {
  int32_t alg;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  explicit Passkey(int32_t a) : alg(a) {
    EVP_PKEY* k = nullptr;
    if (a == kCoseEs256) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (a == kCoseEdDsa) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (a == kCoseRs256) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    key.reset(k);
  }
  std::vector<uint8_t> spki() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    std::vector<uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  std::vector<uint8_t> sign(std::span<const uint8_t> ad, std::string_view cdj) const {
    std::vector<uint8_t> msg(ad.begin(), ad.end());
    msg.resize(ad.size() + 32);
    unsigned int dl = 32;
    EVP_Digest(cdj.data(), cdj.size(), msg.data() + ad.size(), &dl, EVP_sha256(), nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, alg == kCoseEdDsa ? nullptr : EVP_sha256(), nullptr, key.get());
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    std::vector<uint8_t> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

TEST(Passkey, ValidAssertionsOfEveryAlgorithm) {
  for (int32_t alg : {kCoseEs256, kCoseEdDsa, kCoseRs256}) {
    Passkey pk(alg);
    ASSERT_TRUE(pk.key) << alg;
    auto ad = auth_data(0x05, 64);
    std::string cdj = client_data(base64url(challenge_at(kNow)));
    auto sig = pk.sign(ad, cdj);
    auto r = verify_assertion(pk.spki(), alg, ad, bytes(cdj), sig, kNow);
    EXPECT_OK(r) << alg;

    // One changed byte of the client data after signing.
    std::string altered = cdj;
    altered[altered.size() - 3] = 'X';
    auto bad = verify_assertion(pk.spki(), alg, ad, bytes(altered), sig, kNow);
    ASSERT_FALSE(bad.ok()) << alg;
    EXPECT_EQ(bad.error().message(), "passkey signature does not verify");

    // A key of another algorithm than the identifier names.
    int32_t other = alg == kCoseEdDsa ? kCoseEs256 : kCoseEdDsa;
    EXPECT_EQ(verify_assertion(pk.spki(), other, ad, bytes(cdj), sig, kNow).error().message(),
              "passkey signature does not verify");
  }
}

TEST(Passkey, ChallengeWindow) {
  Passkey pk(kCoseEdDsa);
  struct Case {
    int64_t offset;
    bool passes;
  } cases[] = {{-120, true}, {120, true}, {0, true}, {-121, false}, {121, false}, {-kNow, false}};
  for (auto& c : cases) {
    auto ad = auth_data(0x01);
    std::string cdj = client_data(base64url(challenge_at(kNow + c.offset)));
    auto r = verify_assertion(pk.spki(), kCoseEdDsa, ad, bytes(cdj), pk.sign(ad, cdj), kNow);
    EXPECT_EQ(r.ok(), c.passes) << c.offset;
    if (!c.passes) {
      EXPECT_EQ(r.error().message(), "assertion challenge is not current (clock off by more than 120s?)");
    }
  }
}

TEST(Passkey, ClientDataAndAuthenticatorDataFaults) {
  Passkey pk(kCoseEdDsa);
  auto spki = pk.spki();
  std::string good = base64url(challenge_at(kNow));
  struct Case {
    const char* name;
    std::string cdj;
    std::vector<uint8_t> ad;
    std::string error;  // empty: passes the checks before the signature
  } cases[] = {
      {"trailing line feed", client_data(good) + "\n", auth_data(1), ""},
      {"white space around", " \t\r\n" + client_data(good) + "\r\n\t ", auth_data(1), ""},
      {"trailing text", client_data(good) + "x", auth_data(1), "clientDataJSON is not JSON"},
      {"byte-order mark first", "\xEF\xBB\xBF" + client_data(good), auth_data(1), "clientDataJSON is not JSON"},
      {"byte-order mark after a space", " \xEF\xBB\xBF" + client_data(good), auth_data(1),
       "clientDataJSON is not JSON"},
      {"not JSON", "{", auth_data(1), "clientDataJSON is not JSON"},
      {"registration type", client_data(good, "webauthn.create"), auth_data(1), "not a webauthn.get assertion"},
      {"array", "[1,2]", auth_data(1), "not a webauthn.get assertion"},
      {"type not a string", R"({"type":5,"challenge":"x"})", auth_data(1), "not a webauthn.get assertion"},
      {"numeric challenge", R"({"type":"webauthn.get","challenge":12})", auth_data(1),
       "clientDataJSON has no challenge"},
      {"no challenge", R"({"type":"webauthn.get"})", auth_data(1), "clientDataJSON has no challenge"},
      {"padded challenge", client_data(good + "="), auth_data(1), "challenge is not base64url"},
      {"standard base64 +", client_data("+" + good.substr(1)), auth_data(1), "challenge is not base64url"},
      {"standard base64 /", client_data(good.substr(0, 4) + "/" + good.substr(5)), auth_data(1),
       "challenge is not base64url"},
      {"15 bytes", client_data(base64url(challenge_at(kNow, 15))), auth_data(1), "challenge too short"},
      {"16 bytes", client_data(base64url(challenge_at(kNow, 16))), auth_data(1), ""},
      {"36 bytes of authenticatorData", client_data(good), auth_data(1, 36), "authenticatorData too short"},
      {"verified but not present", client_data(good), auth_data(0x04), "assertion without user presence"},
  };
  for (auto& c : cases) {
    auto sig = pk.sign(c.ad, c.cdj);
    auto r = verify_assertion(spki, kCoseEdDsa, c.ad, bytes(c.cdj), sig, kNow);
    if (c.error.empty()) {
      EXPECT_OK(r) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // Faults that carry their cause.
  auto json = verify_assertion(spki, kCoseEdDsa, auth_data(1), bytes("{"), {}, kNow);
  EXPECT_EQ(json.error().chain().size(), 2u);
  auto b64 = verify_assertion(spki, kCoseEdDsa, auth_data(1), bytes(client_data(good + "=")), {}, kNow);
  EXPECT_EQ(b64.error().chain().size(), 2u);
}

TEST(Passkey, PublicKeyFaults) {
  std::string cdj = client_data(base64url(challenge_at(kNow)));
  auto ad = auth_data(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    int32_t alg;
    std::vector<std::string> chain;
  } cases[] = {
      {"one byte", {0x30}, -7, {"parsing the passkey's public key", "truncated DER"}},
      {"0x85 length", {0x30, 0x85, 1, 1, 1, 1, 1}, -7, {"parsing the passkey's public key", "bad DER length"}},
      {"length past the end", {0x30, 0x05, 0x30}, -7, {"parsing the passkey's public key", "truncated DER value"}},
      {"not a sequence", {0x31, 0x00}, -7, {"parsing the passkey's public key", "not a SEQUENCE"}},
      {"no algorithm id", {0x30, 0x02, 0x02, 0x00}, -7, {"parsing the passkey's public key", "no AlgorithmIdentifier"}},
      {"unused bits", {0x30, 0x06, 0x30, 0x00, 0x03, 0x02, 0x01, 0xaa}, -7,
       {"parsing the passkey's public key", "no BIT STRING"}},
      {"empty bit string", {0x30, 0x04, 0x30, 0x00, 0x03, 0x00}, -7,
       {"parsing the passkey's public key", "no BIT STRING"}},
      {"malformed key before algorithm", {0x31, 0x00}, -35, {"parsing the passkey's public key", "not a SEQUENCE"}},
      {"unsupported algorithm", {0x30, 0x06, 0x30, 0x00, 0x03, 0x02, 0x00, 0xaa}, -35,
       {"unsupported passkey algorithm -35"}},
      {"well-formed junk key", {0x30, 0x06, 0x30, 0x00, 0x03, 0x02, 0x00, 0xaa}, -7,
       {"passkey signature does not verify"}},
  };
  for (auto& c : cases) {
    auto r = verify_assertion(c.key, c.alg, ad, bytes(cdj), {}, kNow);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
  }
}

TEST(Passkey, ReadDer) {
  auto long_form = std::vector<uint8_t>{0x04, 0x82, 0x00, 0x03, 1, 2, 3, 9};
  auto item = read_der(long_form);
  ASSERT_OK(item);
  EXPECT_EQ(item->tag, 0x04);
  EXPECT_EQ(std::vector<uint8_t>(item->value.begin(), item->value.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(item->rest.size(), 1u);
  EXPECT_EQ(read_der(std::vector<uint8_t>{0x04, 0x80}).error().message(), "bad DER length");
  EXPECT_EQ(read_der(std::vector<uint8_t>{0x04, 0x82, 0x00}).error().message(), "bad DER length");
  EXPECT_EQ(read_der(std::vector<uint8_t>{0x04, 0x84, 0xff, 0xff, 0xff, 0xff}).error().message(),
            "truncated DER value");
}

// The URL alphabet without padding, as the browser sends it: a short last
// group decodes, padding and the standard alphabet's symbols do not, and a
// last symbol whose bits run past the data must leave them zero.
TEST(Passkey, Base64UrlDecode) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<uint8_t>> bytes;  // nullopt: refused with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}, ""},
      {"Zg", std::vector<uint8_t>{'f'}, ""},
      {"Zm8", std::vector<uint8_t>{'f', 'o'}, ""},
      {"Zm9v", std::vector<uint8_t>{'f', 'o', 'o'}, ""},
      {"-_8", std::vector<uint8_t>{0xfb, 0xff}, ""},
      {"Z", std::nullopt, "invalid length 1"},
      {"Zm9vY", std::nullopt, "invalid length 5"},
      {"Zg==", std::nullopt, "invalid symbol '=' at offset 2"},
      {"Zm8=", std::nullopt, "invalid symbol '=' at offset 3"},
      {"Zm+v", std::nullopt, "invalid symbol '+' at offset 2"},
      {"Zm/v", std::nullopt, "invalid symbol '/' at offset 2"},
      {"Zm 9", std::nullopt, "invalid symbol ' ' at offset 2"},
      {"Zh", std::nullopt, "non-zero trailing bits at offset 1"},
      {"Zm9", std::nullopt, "non-zero trailing bits at offset 2"},
      {"Zh+", std::nullopt, "invalid symbol '+' at offset 2"},
  };
  for (const auto& c : cases) {
    auto got = base64url_decode(c.text);
    if (c.bytes) {
      ASSERT_OK(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(Passkey, AssertionCannotBeReplayed) {
  UsedOnce seen(kAssertionUsedText);
  Passkey pk(kCoseEs256);
  auto ad = auth_data(1);
  std::string cdj = client_data(base64url(challenge_at(kNow)));
  auto sig = pk.sign(ad, cdj);
  ASSERT_OK(verify_assertion_once(seen, pk.spki(), kCoseEs256, ad, bytes(cdj), sig, kNow));
  auto again = verify_assertion_once(seen, pk.spki(), kCoseEs256, ad, bytes(cdj), sig, kNow + 100);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kAssertionUsedText);
  // A failing assertion leaves no trace; another passkey's same challenge is its own.
  Passkey other(kCoseEs256);
  EXPECT_FALSE(verify_assertion_once(seen, other.spki(), kCoseEs256, ad, bytes(cdj), sig, kNow).ok());
  EXPECT_TRUE(
      verify_assertion_once(seen, other.spki(), kCoseEs256, ad, bytes(cdj), other.sign(ad, cdj), kNow).ok());
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace mq
