// Public key lines, private key files, fingerprints and known_hosts lines,
// with ssh-keygen as the judge.

#include <gtest/gtest.h>

#include "platform/sshkey/key.hpp"
#include "tests/sshkey/support/keygen.hpp"
#include "tests/support/ok.hpp"

namespace mq::sshkey {
namespace {

using test::generate_key;
using test::read_file;
using test::run;
using test::TempDir;
using test::trim;

// `type` and `bits` are passed to generate_key, where 0 bits leaves the size to ssh-keygen;
// `expect` is what our parser must report for the result.
struct KeyCase {
  const char* type;
  int bits;
  KeyType expect;
};

// The order matters: the tests use one index for this table and for paths_, so entry i describes
// the key at paths_[i].
const KeyCase kKeyCases[] = {
    {"ed25519", 0, KeyType::Ed25519},   {"ecdsa", 256, KeyType::EcdsaP256}, {"ecdsa", 384, KeyType::EcdsaP384},
    {"ecdsa", 521, KeyType::EcdsaP521}, {"rsa", 2048, KeyType::Rsa},
};

class ReferenceKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The file name joins type and size, such as "ecdsa384", because three of the keys share the
    // type "ecdsa" and would otherwise want the same file.
    for (const auto& c : kKeyCases)
      paths_.push_back(generate_key(*dir_, std::string(c.type) + std::to_string(c.bits), c.type, c.bits, "alice@laptop"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    paths_.clear();
  }
  static TempDir* dir_;
  static std::vector<std::string> paths_;
};
TempDir* ReferenceKeys::dir_ = nullptr;
std::vector<std::string> ReferenceKeys::paths_;

TEST_F(ReferenceKeys, PublicLinesParseAndRoundTripWithTheirFingerprints) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    SCOPED_TRACE(paths_[i]);
    std::string line = trim(read_file(paths_[i] + ".pub"));
    auto key = parse_public_key_line(line);
    ASSERT_OK(key);
    EXPECT_EQ(key->type, kKeyCases[i].expect);
    EXPECT_EQ(key->comment, "alice@laptop");
    EXPECT_EQ(key->to_line(), line);  // fields carried verbatim

    // The hash is named outright so that the comparison does not hang on ssh-keygen's default.
    auto lf = run({"ssh-keygen", "-l", "-E", "sha256", "-f", paths_[i] + ".pub"});
    ASSERT_EQ(lf.status, 0) << lf.output;
    // "<bits> SHA256:... comment (TYPE)"
    std::string printed = lf.output.substr(lf.output.find(' ') + 1);
    // The bit count is already cut off, so the next space ends the fingerprint: "SHA256:abc
    // alice@laptop (ED25519)" leaves "SHA256:abc".
    printed = printed.substr(0, printed.find(' '));
    EXPECT_EQ(fingerprint_text(*key), printed);
  }
}

TEST_F(ReferenceKeys, PrivateKeyFilesOfEveryTypeGiveTheirPublicKey) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    SCOPED_TRACE(paths_[i]);
    auto file = parse_private_key(read_file(paths_[i]));
    ASSERT_OK(file);
    auto pub = parse_public_key_line(trim(read_file(paths_[i] + ".pub")));
    ASSERT_OK(pub);
    EXPECT_TRUE(file->public_key.same_key(*pub));
    // This comment comes from inside the private key file; the .pub file is parsed separately.
    EXPECT_EQ(file->public_key.comment, "alice@laptop");
    // Other key types give their public half only; `ed25519` is filled just for the type we can
    // sign with here.
    EXPECT_EQ(file->ed25519.has_value(), kKeyCases[i].expect == KeyType::Ed25519);
  }
}

TEST(PrivateKey, FromSeedIsReadBySshKeygenAndByOurParser) {
  TempDir dir;
  std::array<uint8_t, 32> seed{};
  // The bytes run 1, 8, 15 up to 218, all different and within one byte, so a swapped or shifted
  // byte would change the result.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  auto key = Ed25519Key::from_seed(seed.data(), seed.size());
  ASSERT_OK(key);
  key->set_comment("marrowquill");
  std::string text = encode_private_key(*key);
  test::write_file(dir.file("id"), text);

  // "-y" works out the public line from the private file alone, so equality shows that ssh-keygen
  // reads both the key and the comment we wrote.
  auto y = run({"ssh-keygen", "-y", "-f", dir.file("id")});
  ASSERT_EQ(y.status, 0) << y.output;
  EXPECT_EQ(trim(y.output), key->public_key().to_line());

  auto back = parse_private_key(text);
  ASSERT_OK(back);
  ASSERT_TRUE(back->ed25519);
  EXPECT_EQ(back->ed25519->seed(), seed);
  EXPECT_EQ(back->ed25519->comment(), "marrowquill");
}

TEST(PrivateKey, Rfc8032SeedGivesItsPublicKey) {
  // RFC 8032, section 7.1, test 1.
  const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::array<uint8_t, 32> seed{};
  // Two hex digits make one byte: "9d" becomes 157.
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
  auto key = Ed25519Key::from_seed(seed.data(), seed.size());
  ASSERT_OK(key);
  EXPECT_EQ(hex_lower(key->public_bytes().data(), 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A seed of any length but 32 must not be padded or read past its end; 31 stands for that.
  EXPECT_FALSE(Ed25519Key::from_seed(seed.data(), 31).ok());
}

TEST(PrivateKey, EncryptedAndDamagedFilesAreRefused) {
  TempDir dir;
  std::string path = dir.file("enc");
  // Called directly because generate_key passes an empty passphrase, which leaves the file
  // unencrypted.
  auto g = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret words", "-f", path});
  ASSERT_EQ(g.status, 0) << g.output;
  auto enc = parse_private_key(read_file(path));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().to_string(), "encrypted private keys are not supported");

  std::string good = read_file(generate_key(dir, "plain", "ed25519"));
  // The body stays whole and just the closing line is gone, so the refusal is about the missing
  // end marker.
  std::string cut = good.substr(0, good.find("-----END"));
  EXPECT_FALSE(parse_private_key(cut).ok());
  EXPECT_FALSE(parse_private_key("ssh-ed25519 AAAA").ok());
  std::string flipped = good;
  // OpenSSH wraps the base64 at 70 characters, so this offset lands inside the second line and not
  // on a line break. The new character is valid base64 too, which means the damage has to be found
  // in the decoded content.
  size_t body = flipped.find('\n') + 120;
  flipped[body] = flipped[body] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(parse_private_key(flipped).ok());
}

TEST(PublicKeyLine, MalformedLinesAreRefused) {
  TempDir dir;
  std::string good = trim(read_file(generate_key(dir, "k", "ed25519") + ".pub"));
  std::string b64 = good.substr(good.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  // An Ed25519 blob is 51 bytes, or 68 base64 characters without padding. Cutting or adding four
  // characters therefore keeps the base64 valid and tests the blob's length, while the "*" row
  // breaks the base64 itself.
  struct Case {
    std::string line;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"ssh-ed25519", "no key"},
      {"ssh-dss " + b64, "unknown algorithm"},
      {"ecdsa-sha2-nistp256 " + b64, "name does not match the blob"},
      {"ssh-ed25519 " + b64.substr(0, b64.size() - 4), "truncated blob"},
      {"ssh-ed25519 " + b64 + "AAAA", "trailing bytes"},
      {"ssh-ed25519 " + b64.substr(0, 10) + "*" + b64.substr(11), "not base64"},
      {"ssh-ed25519 " + b64 + " a\nssh-ed25519 x", "two lines"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_public_key_line(c.line).ok()) << c.why;

  // Any run of spaces and tabs separates the fields, but the blanks inside the comment are kept.
  auto with_blanks = parse_public_key_line("ssh-ed25519 \t " + b64 + "   two words");
  ASSERT_OK(with_blanks);
  EXPECT_EQ(with_blanks->comment, "two words");
  auto from_file = parse_public_key_line(good + "\r\n");
  ASSERT_OK(from_file);
  EXPECT_EQ(from_file->to_line(), good);
  // One line ending is tolerated, as "\r\n" above shows; a second one counts as another line.
  EXPECT_FALSE(parse_public_key_line(good + "\n\n").ok());
  auto bare = parse_public_key_line("ssh-ed25519 " + b64);
  ASSERT_OK(bare);
  EXPECT_EQ(bare->comment, "");
}

TEST(Base64, StrictDecodingAndRoundTrip) {
  // The lengths 0 to 6 cover each remainder by three, and so the endings "==", "=" and no padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    Bytes b = to_bytes(s);
    std::string enc = base64_encode(b);
    if (s.empty()) continue;
    auto dec = base64_decode(enc);
    ASSERT_OK(dec) << s;
    EXPECT_EQ(to_text(*dec), s);
  }
  EXPECT_EQ(base64_encode(to_bytes("foobar")), "Zm9vYmFy");
  // In turn: a length that is no multiple of four, "=" before the end, a space, data after
  // padding, too much padding, and a line break.
  for (const char* bad : {"Zm9", "Zm=v", "Zm9v YmFy", "Zg==Zg==", "Z===", "Zm9v\n"}) EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  // The second argument lets line breaks through, as wrapped text needs; without it the same input
  // is refused.
  auto spaced = base64_decode("Zm9v\nYmFy\n", true);
  ASSERT_OK(spaced);
  EXPECT_EQ(to_text(*spaced), "foobar");
}

TEST(KnownHosts, LineIsFoundBySshKeygen) {
  TempDir dir;
  auto pub = parse_public_key_line(trim(read_file(generate_key(dir, "h", "ed25519") + ".pub")));
  ASSERT_OK(pub);
  std::string host(64, 'a');
  std::string line = known_hosts_line(host, *pub);
  // The line comes without its ending, so the caller adds the "\n" when writing the file.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  test::write_file(dir.file("known_hosts"), line + "\n");
  auto f = run({"ssh-keygen", "-F", host, "-f", dir.file("known_hosts")});
  EXPECT_EQ(f.status, 0) << f.output;
  EXPECT_NE(f.output.find(line), std::string::npos) << f.output;
  // A different name of the same length must fail, which shows that the match above depended on
  // the host.
  auto other = run({"ssh-keygen", "-F", std::string(64, 'b'), "-f", dir.file("known_hosts")});
  EXPECT_NE(other.status, 0);
}

}  // namespace
}  // namespace mq::sshkey
