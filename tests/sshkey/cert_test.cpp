// Certificates: what we issue is read by ssh-keygen -L; what ssh-keygen -s
// issues with our authority key is accepted by our checks and equals ours
// byte for byte when the inputs are equal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sshkey/cert.hpp"
#include "tests/sshkey/support/keygen.hpp"
#include "tests/support/ok.hpp"

namespace mq::sshkey {
namespace {

using test::generate_key;
using test::read_file;
using test::run;
using test::TempDir;
using test::trim;

constexpr uint64_t kAfter = 1767225600;  // 2026-01-01T00:00:00Z
// The window is half-open and one day long: kAfter (1767225600) is the first accepted second, and
// kBefore (1767312000) is already too late.
constexpr uint64_t kBefore = kAfter + 86400;

// The seed is 32 copies of `fill`, so each number stands for one fixed key and a rerun gives the
// same signatures. The check is EXPECT_OK because a fatal assertion cannot be used in a function
// that returns a value.
Ed25519Key authority(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  auto k = Ed25519Key::from_seed(seed.data(), seed.size());
  EXPECT_OK(k);
  k->set_comment("marrowquill");
  return *k;
}

PublicKey read_pub(const std::string& private_path) {
  auto k = parse_public_key_line(trim(read_file(private_path + ".pub")));
  EXPECT_OK(k);
  return *k;
}

// These values are repeated as text in the ssh-keygen -L checks and as options in the ssh-keygen
// -s command below; change them in all three places together. The nonce is a parameter so that a
// test can pass in the one ssh-keygen chose and compare whole certificates.
Certificate make_cert(const PublicKey& key, const Ed25519Key& ca, Bytes nonce = Bytes(32, 7)) {
  auto c = Certificate::start(key, std::move(nonce), kAfter, kBefore);
  EXPECT_OK(c);
  // This does not fit in 32 bits, so a serial cut short anywhere would show.
  c->serial = 1767225600123;
  c->key_id = "alice laptop";
  // Principals keep the order given, unlike extensions: "cc" would sort before the run of "e", so
  // any sorting of this list would be noticed.
  c->principals = {std::string(64, 'e'), "cc"};
  // Set out of order on purpose: encoding must sort them.
  c->set_extension("permit-pty", "");
  c->set_extension("marrowquill-role@marrowquill", "rw");
  c->comment = "alice laptop";
  // Signing comes last because the signature covers the fields set above. It also fills `blob`,
  // which the tests read and certificate_line needs.
  EXPECT_OK(sign_certificate(*c, ca));
  return *c;
}

// Holds one key pair of each kind, made once for the suite because generating them is slow. The
// tests share these files and may overwrite each other's certificates next to a key, so each test
// must write its certificate before reading it.
class CertWithSshKeygen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ssh-keygen -L prints validity in local time and inherits this environment through run;
    // without UTC the expected "Valid:" text would depend on the machine.
    setenv("TZ", "UTC", 1);
    dir_ = new TempDir();
    keys_ = {generate_key(*dir_, "ed", "ed25519"), generate_key(*dir_, "ec256", "ecdsa", 256),
             generate_key(*dir_, "ec521", "ecdsa", 521), generate_key(*dir_, "rsa", "rsa", 2048)};
  }
  static void TearDownTestSuite() {
    delete dir_;
    keys_.clear();
  }
  static TempDir* dir_;
  static std::vector<std::string> keys_;
};
TempDir* CertWithSshKeygen::dir_ = nullptr;
std::vector<std::string> CertWithSshKeygen::keys_;

TEST_F(CertWithSshKeygen, OurCertificatesOfEveryKeyTypeAreReadBySshKeygen) {
  Ed25519Key ca = authority(1);
  for (const auto& path : keys_) {
    SCOPED_TRACE(path);
    PublicKey key = read_pub(path);
    Certificate cert = make_cert(key, ca);
    auto line = certificate_line(cert);
    ASSERT_OK(line);
    // The extra "-ours" keeps this file apart from the "-cert.pub" that ssh-keygen -s writes for
    // the same key.
    std::string file = path + "-ours-cert.pub";
    test::write_file(file, *line + "\n");
    auto l = run({"ssh-keygen", "-L", "-f", file});
    ASSERT_EQ(l.status, 0) << l.output;
    const std::string& o = l.output;
    EXPECT_NE(o.find(std::string("Type: ") + std::string(cert_type_name(key.type)) + " user certificate"), std::string::npos) << o;
    EXPECT_NE(o.find("Signing CA: ED25519 " + fingerprint_text(ca.public_key())), std::string::npos) << o;
    EXPECT_NE(o.find("Key ID: \"alice laptop\""), std::string::npos) << o;
    EXPECT_NE(o.find("Serial: 1767225600123"), std::string::npos) << o;
    EXPECT_NE(o.find("Valid: from 2026-01-01T00:00:00 to 2026-01-02T00:00:00"), std::string::npos) << o;
    EXPECT_NE(o.find("Critical Options: (none)"), std::string::npos) << o;
    // Principals and extensions in the order written.
    size_t p1 = o.find(std::string(64, 'e')), p2 = o.find("cc\n", p1), x1 = o.find("marrowquill-role@marrowquill"),
           x2 = o.find("permit-pty");
    ASSERT_NE(p1, std::string::npos);
    // The search for "cc" starts at p1, so finding it at all already shows that it follows the
    // first principal.
    ASSERT_NE(p2, std::string::npos);
    ASSERT_NE(x1, std::string::npos);
    ASSERT_NE(x2, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, x1);
    EXPECT_LT(x1, x2);

    auto back = parse_certificate_line(*line);
    ASSERT_OK(back);
    EXPECT_TRUE(back->key.same_key(key));
    EXPECT_EQ(back->comment, "alice laptop");
    // kAfter is the earliest time that passes, so this also checks the lower bound after a round
    // trip.
    EXPECT_OK(validate_certificate(*back, fingerprint_sha256(ca.public_key()), kAfter));
  }
}

TEST_F(CertWithSshKeygen, SshKeygenCertificatesWithOurAuthorityKeyEqualOurs) {
  Ed25519Key ca = authority(2);
  std::string ca_path = dir_->file("ca");
  // write_file gives the file mode 0600 by default; ssh-keygen refuses a private key that others
  // can read.
  test::write_file(ca_path, encode_private_key(ca));
  for (const auto& path : keys_) {
    SCOPED_TRACE(path);
    // The times go in as hexadecimal seconds (0x6955b900:0x69570a80), which no time zone can
    // shift. "-O clear" drops the extensions ssh-keygen adds by default, leaving just the two
    // named after it, the same two that make_cert sets.
    auto s = run({"ssh-keygen", "-q", "-s", ca_path, "-I", "alice laptop", "-n", std::string(64, 'e') + ",cc", "-V",
                  fmt::format("0x{:x}:0x{:x}", kAfter, kBefore), "-z", "1767225600123", "-O", "clear", "-O",
                  "extension:marrowquill-role@marrowquill=rw", "-O", "permit-pty", path + ".pub"});
    ASSERT_EQ(s.status, 0) << s.output;
    auto theirs = parse_certificate_line(trim(read_file(path + "-cert.pub")));
    ASSERT_OK(theirs);
    EXPECT_OK(validate_certificate(*theirs, fingerprint_sha256(ca.public_key()), kAfter + 5));

    // Ed25519 signatures are deterministic: with their nonce, ours is the
    // same certificate down to the last byte.
    Certificate ours = make_cert(read_pub(path), ca, theirs->nonce);
    // The fields are compared one by one before the blobs, so that a mismatch names the field
    // rather than only showing two different byte strings.
    EXPECT_EQ(ours.key_id, theirs->key_id);
    EXPECT_EQ(ours.principals, theirs->principals);
    EXPECT_EQ(ours.serial, theirs->serial);
    EXPECT_EQ(ours.valid_after, theirs->valid_after);
    EXPECT_EQ(ours.valid_before, theirs->valid_before);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(ours.extensions.size(), theirs->extensions.size());
    for (size_t i = 0; i < ours.extensions.size(); ++i) {
      EXPECT_EQ(ours.extensions[i].name, theirs->extensions[i].name);
      EXPECT_EQ(ours.extensions[i].data, theirs->extensions[i].data);
    }
    EXPECT_EQ(ours.blob, theirs->blob);
  }
}

// "-h" asks for a host certificate. The parser accepts it and reports the type, so whoever needs a
// user certificate has to look at `type` after parsing.
TEST_F(CertWithSshKeygen, HostCertificateFromSshKeygenParsesAsHost) {
  Ed25519Key ca = authority(3);
  std::string ca_path = dir_->file("ca3");
  test::write_file(ca_path, encode_private_key(ca));
  auto s = run({"ssh-keygen", "-q", "-s", ca_path, "-h", "-I", "host", "-n", "example", keys_[0] + ".pub"});
  ASSERT_EQ(s.status, 0) << s.output;
  auto c = parse_certificate_line(trim(read_file(keys_[0] + "-cert.pub")));
  ASSERT_OK(c);
  EXPECT_EQ(c->type, CertType::Host);
}

TEST(CertValidation, RefusalsAndTheirTexts) {
  Ed25519Key ca = authority(4), other = authority(5);
  PublicKey key = authority(6).public_key();
  // The authority is trusted by the fingerprint of its public key; validation is not handed the
  // key itself.
  Sha256 trusted = fingerprint_sha256(ca.public_key());
  Certificate good = make_cert(key, ca);

  // The key id changed in the encoding, read back.
  Bytes flipped = good.blob;
  // One letter of the key id is changed in place. The length stays the same, so every length
  // prefix in the blob still fits and just the signed content differs.
  const std::string id = "alice laptop";
  auto at = std::search(flipped.begin(), flipped.end(), id.begin(), id.end());
  ASSERT_NE(at, flipped.end());
  *at = 'A';
  // Parsing does not check the signature: the altered blob reads back without an error, and it
  // takes validate_certificate to refuse it.
  auto tampered_parse = parse_certificate_blob(flipped);
  ASSERT_OK(tampered_parse);
  Certificate tampered = *tampered_parse;
  ASSERT_EQ(tampered.key_id, "Alice laptop");

  // Each refused row breaks one thing and keeps the rest valid, so its text can be traced to that
  // cause. A wrong time and a foreign authority share one text, while a bad signature has its own.
  struct Case {
    const char* name;
    Certificate cert;
    uint64_t now;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"inside the window", good, kAfter, nullptr},
      {"last second", good, kBefore - 1, nullptr},
      {"not yet valid", good, kAfter - 1, "certificate validation failed"},
      {"expired", good, kBefore, "certificate validation failed"},
      {"foreign authority", make_cert(key, other), kAfter, "certificate validation failed"},
      {"bad signature", tampered, kAfter, "certificate signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate_certificate(c.cert, trusted, c.now);
    if (!c.error) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), c.error);
    }
  }
}

TEST(CertBuilding, WindowAndOptions) {
  PublicKey key = authority(7).public_key();
  // An empty window (10 to 10) and a reversed one (11 to 10) are refused at the start; 10 to 11, a
  // single second, is the shortest allowed.
  EXPECT_FALSE(Certificate::start(key, Bytes(32, 1), 10, 10).ok());
  EXPECT_FALSE(Certificate::start(key, Bytes(32, 1), 11, 10).ok());
  auto c = Certificate::start(key, Bytes(32, 1), 10, 11);
  ASSERT_OK(c);
  EXPECT_FALSE(certificate_line(*c).ok());  // unsigned
  c->set_extension("b", "1");
  c->set_extension("a", "");
  // Setting a name again replaces its value, and the list stays sorted by name: b=1, a, b=2 ends
  // as a, b=2.
  c->set_extension("b", "2");
  ASSERT_EQ(c->extensions.size(), 2u);
  EXPECT_EQ(c->extensions[0].name, "a");
  EXPECT_EQ(*option_text(c->extensions[0]), "");
  EXPECT_EQ(*option_text(c->extensions[1]), "2");
  // The data of an option is itself a string with a four-byte length in front. Here the length
  // says 9 but one byte follows, so there is no text to return.
  EXPECT_FALSE(option_text(CertOption{"x", Bytes{0, 0, 0, 9, 'a'}}).ok());
}

TEST(CertParsing, MalformedCertificatesAreRefused) {
  Ed25519Key ca = authority(8);
  Certificate good = make_cert(authority(9).public_key(), ca);

  // Extensions out of order or repeated cannot be read one way only.
  Certificate dup = good;
  // push_back goes round set_extension, which would have replaced the entry. The list becomes
  // marrowquill-role, permit-pty, marrowquill-role, and it must be signed again because `blob`
  // still holds the old encoding.
  dup.extensions.push_back(dup.extensions.front());
  ASSERT_OK(sign_certificate(dup, ca));
  auto d = parse_certificate_blob(dup.blob);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "extensions are not in ascending order");

  // A blob must be used up exactly: one byte too few and one byte too many are both refused.
  Bytes truncated(good.blob.begin(), good.blob.end() - 1);
  EXPECT_FALSE(parse_certificate_blob(truncated).ok());
  Bytes longer = good.blob;
  longer.push_back(0);
  EXPECT_FALSE(parse_certificate_blob(longer).ok());
  // The name in front of the base64 has to match the type inside the blob. An Ed25519 certificate
  // is refused under the plain key name and under the RSA certificate name.
  EXPECT_FALSE(parse_certificate_line("ssh-ed25519 " + base64_encode(good.blob)).ok());
  EXPECT_FALSE(parse_certificate_line("ssh-rsa-cert-v01@openssh.com " + base64_encode(good.blob)).ok());
}

}  // namespace
}  // namespace mq::sshkey
