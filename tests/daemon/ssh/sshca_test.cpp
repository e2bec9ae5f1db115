// The certificate authority: issuing user certificates (read back by
// ssh-keygen) and the login check's grants and refusals.

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "daemon/ssh/sshca.hpp"
#include "tests/support/ok.hpp"

namespace mq::ssh {
namespace {

// Three key types, each line ending in its own comment (root@vm, bob@rsa, carol@ec), so that a
// test can tell the label given at issue from the comment the key came with.
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGHxohHJuofegFwwPkcDlT0mas8wMTTYrXffl5qrmBXh root@vm";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDvRFLDGkgOBbO2CYnx6I6yKtePf4VH79fllVcrlaZUgL2U4TIFvi7PWgjpuoy2useGPaiZZUlFNM"
    "IrDU3Q3sdCV8sTfdXsO9dbk7WeQbQbSuHaWS84CUGF76IeqxXMtBckeL5+4TwT0+YIkAQSk32mvBOL+FLvY6Yhof9z3MhXPhoi4OqvSHxAFUr1GTZ"
    "RPJT0xAps7zT7VpzmMxF72Hlb6zk+voFtBT7KxoPfTXWoAG077JMsj11YA16nyKGf7Lk43oIuLkyGtRgr8cRoBTBqquimHl+6WrTpsCJTSAlhvPhY"
    "Dw2DvyjyAyzLFD93hgUlfCFfbHRAFQWs2SCOHTvL bob@rsa";
const std::string kEcdsa =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBBeDVmoeeMWFerE+KzE+yUWcjDDRqUJlRQ0VKx+Ktwg5"
    "52pn41hYWNKWRJr+V9IpYQM+/kwBrHWOzG6h5xg/LGm5iXw2u70MZcCEw0kLzAaIO64i/9bKsBKvsaGHhVC7Yw== carol@ec";

// The same fill byte gives the same seed and so the same key pair: make_ca(1) and make_ca(2) are
// two different authorities, and both are the same again in the next run. The check is EXPECT_OK
// because gtest's fatal assertions need a function that returns void.
SshCa make_ca(uint8_t fill, std::string hostname = "Web-1.example.org") {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  auto key = sshkey::Ed25519Key::from_seed(seed.data(), seed.size());
  EXPECT_OK(key);
  // The public half goes in beside the seed, and build_ssh_ca refuses a pair that does not belong
  // together.
  auto ca = build_ssh_ca(seed, key->public_bytes(), std::move(hostname));
  EXPECT_OK(ca);
  return *ca;
}

// Reads the certificate back from its text line, so the tests judge what a reader of the line gets
// rather than what the issuer had in memory.
sshkey::Certificate issue(const SshCa& ca, AccessMode role = AccessMode::ReadWrite, uint32_t days = 1,
                          const std::string& key = kEd25519) {
  auto b = issue_user_certificate(ca, key, "alice", role, days, std::nullopt);
  EXPECT_OK(b);
  auto c = sshkey::parse_certificate_line(b->certificate);
  EXPECT_OK(c);
  return *c;
}

TEST(SshCa, BuiltFromTheIdentity) {
  const SshCa ca = make_ca(9);
  // The endpoint id is the 32-byte public key in lower-case hex, hence 64 characters.
  EXPECT_EQ(ca.endpoint_id.size(), 64u);
  EXPECT_EQ(ca.endpoint_id, sshkey::hex_lower(ca.key.public_bytes().data(), 32));
  EXPECT_EQ(ca.key.comment(), "marrowquill");
  // The name is stored as given, capitals and domain included; the short lower-case form appears
  // later, in the stanza's host alias.
  EXPECT_EQ(ca.hostname, "Web-1.example.org");

  // The endpoint id stands as the host pattern because the stanza sets it as HostName, which is
  // the name ssh looks up. The line carries no line end of its own.
  std::string kh = known_hosts_line(ca);
  std::string blob = sshkey::base64_encode(ca.key.public_key().blob());
  EXPECT_EQ(kh, ca.endpoint_id + " ssh-ed25519 " + blob);

  std::array<uint8_t, 32> seed;
  seed.fill(9);
  std::array<uint8_t, 32> wrong = ca.key.public_bytes();
  // One flipped bit is enough: the public half no longer belongs to the seed. Without this refusal
  // the authority would go by an endpoint id whose key it cannot sign with.
  wrong[0] ^= 1;
  auto bad = build_ssh_ca(seed, wrong, "h");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "building CA key");
}

// The overload taking an Identity must end up with that identity's own key and id; with a key of
// its own, its certificates would name one endpoint and be signed by another.
TEST(SshCa, FromTheEndpointIdentity) {
  Identity::Key secret;
  secret.fill(0x42);
  Identity id = Identity::from_secret(secret);
  auto ca = build_ssh_ca(id, "box");
  ASSERT_OK(ca);
  EXPECT_EQ(ca->endpoint_id, id.endpoint_id());
  EXPECT_EQ(ca->key.public_bytes(), id.public_key());
}

TEST(IssueUserCertificate, FieldsOfTheCertificateAndBundle) {
  const SshCa ca = make_ca(1);
  for (const auto& key : {kEd25519, kRsa, kEcdsa}) {
    SCOPED_TRACE(key.substr(0, 20));
    // The blanks around the key line and the label must vanish, and 0 days must still give a
    // usable certificate, so these inputs are checked together with the fields.
    auto b = issue_user_certificate(ca, "  \t" + key + "  \n", "  alice laptop  ", AccessMode::ReadOnly, 0, std::nullopt);
    ASSERT_OK(b);
    auto c = sshkey::parse_certificate_line(b->certificate);
    ASSERT_OK(c);
    auto pk = sshkey::parse_public_key_line(key);
    EXPECT_TRUE(c->key.same_key(*pk));
    EXPECT_EQ(c->comment, "alice laptop");  // the label, not the key's comment
    EXPECT_EQ(c->key_id, "alice laptop");
    EXPECT_EQ(b->key_id, "alice laptop");
    // The endpoint id ties the certificate to this daemon, and the login check insists on it. "cc"
    // is the user name the stanza logs in with.
    EXPECT_EQ(c->principals, (std::vector<std::string>{ca.endpoint_id, "cc"}));
    EXPECT_EQ(c->type, sshkey::CertType::User);
    EXPECT_TRUE(c->critical_options.empty());
    // The order matters as well as the count: the certificate format wants extensions sorted by
    // name, and "marrowquill-role@marrowquill" sorts before "permit-pty".
    ASSERT_EQ(c->extensions.size(), 2u);
    EXPECT_EQ(c->extensions[0].name, "marrowquill-role@marrowquill");
    EXPECT_EQ(*sshkey::option_text(c->extensions[0]), "ro");
    EXPECT_EQ(c->extensions[1].name, "permit-pty");
    EXPECT_TRUE(c->extensions[1].data.empty());
    EXPECT_EQ(c->nonce.size(), 32u);
    // The serial is the second of issue times 1000 plus a part below 1000: 1700000000123 / 1000
    // gives 1700000000.
    EXPECT_EQ(c->serial / 1000, c->valid_after);
    EXPECT_EQ(b->serial, c->serial);
    EXPECT_EQ(b->expires_unix, c->valid_before);
    EXPECT_EQ(b->expires_unix - c->valid_after, 86400u);
    EXPECT_EQ(b->role, AccessMode::ReadOnly);
    EXPECT_EQ(b->endpoint_id, ca.endpoint_id);
    EXPECT_EQ(b->hostname, ca.hostname);
    EXPECT_EQ(b->known_hosts, known_hosts_line(ca));
    // rfind with position 0 matches at the very start or not at all, so the stanza must open with
    // this line. Web-1.example.org has become web-1.
    EXPECT_EQ(b->ssh_config.rfind("Host web-1.marrowquill\n", 0), 0u) << b->ssh_config;
    EXPECT_EQ(sshkey::fingerprint_sha256(c->signature_key), sshkey::fingerprint_sha256(ca.key.public_key()));
  }
}

// The days are held between 1 and 3650: 0 gives 86400 seconds, 5000 gives the same 315360000 as
// 3650. UINT32_MAX days in seconds would not fit 32 bits, so that row also shows that the limit is
// applied without wrapping around.
TEST(IssueUserCertificate, ValidityDays) {
  const SshCa ca = make_ca(1);
  struct {
    uint32_t days;
    uint64_t seconds;
  } cases[] = {{0, 86400}, {1, 86400}, {30, 30 * 86400}, {3650, 315360000}, {5000, 315360000}, {UINT32_MAX, 315360000}};
  for (const auto& c : cases) {
    auto cert = issue(ca, AccessMode::ReadWrite, c.days);
    EXPECT_EQ(cert.valid_before - cert.valid_after, c.seconds) << c.days;
  }
}

// The label becomes both the key id and the comment at the end of the certificate line, so it must
// be printable text on one line. Blanks at its ends are trimmed, the Unicode ones too, while a tab
// inside is a control character and refuses it. Malformed UTF-8 is refused rather than repaired:
// \xc0\xa2 is a two-byte spelling of the double quote (0x22), which would otherwise slip past the
// refusal of quotes.
TEST(IssueUserCertificate, Labels) {
  const SshCa ca = make_ca(1);
  struct {
    std::string label;
    const char* key_id;  // nullptr: refused
  } cases[] = {
      {"  word  ", "word"},
      {"\u00a0\u3000word\u2003", "word"},
      {"two words", "two words"},
      {"Zoë's laptop", "Zoë's laptop"},
      {std::string(500, 'x'), nullptr},  // checked separately below
      {"", nullptr},
      {"   ", nullptr},
      {"tab\there", nullptr},
      {"say \"hi\"", nullptr},
      {"bell\x07", nullptr},
      {"del\x7f", nullptr},
      {"c1\u0085x", nullptr},
      {"bad\xff utf8", nullptr},
      {"overlong \xc0\xa2quote", nullptr},
      {"surrogate \xed\xa0\x80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto b = issue_user_certificate(ca, kEd25519, c.label, AccessMode::ReadWrite, 1, std::nullopt);
    // The row of 500 letters is told by its length and is expected to succeed, despite the nullptr
    // in its table entry: this length alone does not refuse a label.
    if (c.label.size() == 500) {
      ASSERT_OK(b);
      EXPECT_EQ(b->key_id, c.label);
    } else if (c.key_id) {
      ASSERT_OK(b);
      EXPECT_EQ(b->key_id, c.key_id);
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().to_string(), "key id must be a short printable label");
    }
  }
}

TEST(IssueUserCertificate, BadKeyLinesAndRelays) {
  const SshCa ca = make_ca(1);
  // "AAAA" decodes to three zero bytes, fewer than the four of the length field a key blob starts
  // with. The last line names a certificate type where a plain public key is wanted.
  for (const char* line : {"", "not a key", "ssh-ed25519 AAAA", "ssh-ed25519-cert-v01@openssh.com AAAA"}) {
    auto b = issue_user_certificate(ca, line, "alice", AccessMode::ReadWrite, 1, std::nullopt);
    ASSERT_FALSE(b.ok()) << line;
    EXPECT_EQ(b.error().message(), "parsing the public key (expected an OpenSSH public key line)");
    // The message is the same for all four lines; what exactly went wrong is kept in the causes.
    EXPECT_FALSE(b.error().causes().empty());
  }
  // The relay is written into the ssh configuration, where the line break would start a
  // ProxyCommand of its own. The whole issue fails, so no bundle comes out with a stanza missing
  // or altered.
  auto injected = issue_user_certificate(ca, kEd25519, "alice", AccessMode::ReadWrite, 1,
                                         std::string("relay.example\n  ProxyCommand sh"));
  EXPECT_FALSE(injected.ok());
  auto relayed = issue_user_certificate(ca, kEd25519, "alice", AccessMode::ReadWrite, 1, std::string("me@relay.example:2222"));
  ASSERT_OK(relayed);
  EXPECT_NE(relayed->ssh_config.find("  Port 2222\n"), std::string::npos);
}

// Two certificates issued back to back may differ in the last three digits of the serial, but
// these must not carry over into the seconds, or dividing by 1000 would no longer give
// valid_after. The nonces are fresh for each certificate.
TEST(IssueUserCertificate, SerialsOfOneSecondStayInThatSecond) {
  const SshCa ca = make_ca(1);
  auto a = issue(ca), b = issue(ca);
  EXPECT_EQ(a.serial / 1000, a.valid_after);
  EXPECT_EQ(b.serial / 1000, b.valid_after);
  EXPECT_NE(a.nonce, b.nonce);
}

// ssh-keygen -L as the reader of what we issue.
TEST(IssueUserCertificate, SshKeygenReadsIssuedCertificates) {
  // ssh-keygen inherits this and prints the validity in local time; with UTC the dates in a
  // failure's output can be compared directly with the Unix times.
  setenv("TZ", "UTC", 1);
  mq::testing::TempDir dir("mq-sshca");
  const SshCa ca = make_ca(3);
  for (const auto& key : {kEd25519, kRsa, kEcdsa}) {
    auto b = issue_user_certificate(ca, key, "alice", AccessMode::ReadWrite, 7, std::nullopt);
    ASSERT_OK(b);
    std::string path = dir.file("cert.pub");
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // ssh-keygen opens it. Each round overwrites the one before.
    std::ofstream(path) << b->certificate << "\n";
    int status = -1;
    std::string out = mq::testing::shell("ssh-keygen -L -f " + mq::testing::quote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // The search for "cc" begins at the endpoint id, so that a line ending in those letters
    // further up, in a fingerprint for instance, is not taken for the principal. p1 is set before
    // p2 uses it, as declarators are initialised from left to right.
    size_t id = out.find("Key ID: \"alice\""), serial = out.find("Serial: " + std::to_string(b->serial)),
           valid = out.find("Valid: from "), p1 = out.find(ca.endpoint_id), p2 = out.find("cc\n", p1),
           x1 = out.find("marrowquill-role@marrowquill"), x2 = out.find("permit-pty");
    for (size_t at : {id, serial, valid, p1, p2, x1, x2}) ASSERT_NE(at, std::string::npos) << out;
    // Rising positions show that ssh-keygen found each field in its proper section: key id, serial
    // and validity, then the principals in order, then the extensions in order.
    EXPECT_TRUE(id < serial && serial < valid && valid < p1 && p1 < p2 && p2 < x1 && x1 < x2) << out;
  }
}

TEST(CheckUserCertificate, GrantsByRoleExtension) {
  const SshCa ca = make_ca(1);
  sshkey::Certificate base = issue(ca);
  // Makes the three forms a role can take: a text value, the bare name without data, and no role
  // at all. The copy is signed again because the login check refuses fields that differ from what
  // was signed.
  auto with_role = [&](std::optional<std::string> value, bool flag = false) {
    sshkey::Certificate c = base;
    c.extensions.clear();
    if (flag) {
      c.extensions.push_back({std::string(kRoleExtension), {}});
    } else if (value) {
      c.set_extension(std::string(kRoleExtension), *value);
    }
    c.set_extension("permit-pty", "");
    EXPECT_OK(sshkey::sign_certificate(c, ca.key));
    return c;
  };
  // Nothing but the exact text "rw" grants writing. An unknown, misspelt or missing role does not
  // refuse the login but lowers it to read-only, so a mistake in the extension cannot widen
  // access.
  struct {
    const char* name;
    sshkey::Certificate cert;
    AccessMode role;
  } cases[] = {
      {"rw", with_role("rw"), AccessMode::ReadWrite},
      {"ro", with_role("ro"), AccessMode::ReadOnly},
      {"absent", with_role(std::nullopt), AccessMode::ReadOnly},
      {"flag without value", with_role(std::nullopt, true), AccessMode::ReadOnly},
      {"RW in capitals", with_role("RW"), AccessMode::ReadOnly},
      {"RO in capitals", with_role("RO"), AccessMode::ReadOnly},
      {"admin", with_role("admin"), AccessMode::ReadOnly},
      {"rw with a blank", with_role("rw "), AccessMode::ReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = check_user_certificate(ca, c.cert);
    ASSERT_OK(a);
    EXPECT_EQ(a->role, c.role);
    EXPECT_EQ(a->key_id, "alice");
    EXPECT_EQ(a->serial, base.serial);
  }
  // The role issued is the role granted.
  EXPECT_EQ(check_user_certificate(ca, issue(ca, AccessMode::ReadOnly))->role, AccessMode::ReadOnly);
  EXPECT_EQ(check_user_certificate(ca, issue(ca, AccessMode::ReadWrite))->role, AccessMode::ReadWrite);
}

TEST(CheckUserCertificate, Refusals) {
  const SshCa ca = make_ca(1), other = make_ca(2);
  sshkey::Certificate good = issue(ca);
  // Changes one thing and signs again with the right authority, so that a refusal is due to the
  // change itself and not to a broken signature.
  auto resigned = [&](auto change) {
    sshkey::Certificate c = good;
    change(c);
    EXPECT_OK(sshkey::sign_certificate(c, ca.key));
    return c;
  };
  // Another identity's authority, naming this endpoint id.
  sshkey::Certificate foreign = good;
  // The principals still name the first authority's endpoint; what is wrong is the key that
  // signed.
  ASSERT_OK(sshkey::sign_certificate(foreign, other.key));
  // The key id changed in the encoding, read back.
  sshkey::Bytes flipped = good.blob;
  // The edit is made in the encoded bytes and parsed afterwards, so fields and encoding agree and
  // the signature is what fails. 'A' for 'a' keeps the length, so the length prefixes around it
  // still hold and the parse succeeds.
  const std::string id = "alice";
  auto at = std::search(flipped.begin(), flipped.end(), id.begin(), id.end());
  ASSERT_NE(at, flipped.end());
  *at = 'A';
  auto tampered_parse = sshkey::parse_certificate_blob(flipped);
  ASSERT_OK(tampered_parse);
  sshkey::Certificate tampered = *tampered_parse;

  // A fixed moment inside the validity, so that the results do not depend on the clock.
  uint64_t now = good.valid_after + 10;
  // The end of the validity is exclusive: a certificate issued at T for one day is refused at T +
  // 86400 and, as the last check of this test shows, accepted at T + 86399. The critical option is
  // complete, with a four-byte length of 2 and the text "id"; it is refused because the check does
  // not support it, which is what critical demands.
  struct {
    const char* name;
    sshkey::Certificate cert;
    uint64_t now;
    const char* error;
  } cases[] = {
      {"foreign authority", foreign, now, "certificate rejected: certificate validation failed"},
      {"expired", good, good.valid_before, "certificate rejected: certificate validation failed"},
      {"not yet valid", good, good.valid_after - 1, "certificate rejected: certificate validation failed"},
      {"bad signature", tampered, now, "certificate rejected: certificate signature is invalid"},
      {"host certificate", resigned([](auto& c) { c.type = sshkey::CertType::Host; }), now, "not a user certificate"},
      {"another endpoint", resigned([&](auto& c) { c.principals = {other.endpoint_id, "cc"}; }), now,
       "certificate is for another endpoint"},
      {"endpoint id in capitals", resigned([&](auto& c) {
         // Principals are compared byte for byte, so the same hex digits in capitals name another
         // endpoint.
         std::string upper = ca.endpoint_id;
         for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
         c.principals = {upper};
       }),
       now, "certificate is for another endpoint"},
      {"no principals", resigned([](auto& c) { c.principals.clear(); }), now, "certificate is for another endpoint"},
      {"critical option", resigned([](auto& c) { c.critical_options.push_back({"force-command", {0, 0, 0, 2, 'i', 'd'}}); }),
       now, "certificate rejected: unsupported critical option force-command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = check_user_certificate_at(ca, c.cert, c.now);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().to_string(), c.error);
  }
  // Fields changed after parsing are not what the authority signed.
  sshkey::Certificate edited = good;
  // The signature still fits the stored encoding here, so verifying that alone would let the added
  // principal through. The check also compares the fields with the encoding.
  edited.principals.push_back("extra");
  auto e = check_user_certificate_at(ca, edited, now);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "certificate rejected: the certificate's fields differ from what was signed");

  // The endpoint id may stand anywhere among the principals, and names beside it do no harm.
  auto principal_only = resigned([&](auto& c) { c.principals = {"cc", "x", ca.endpoint_id}; });
  EXPECT_OK(check_user_certificate_at(ca, principal_only, now));
  EXPECT_OK(check_user_certificate_at(ca, good, good.valid_before - 1));
}

// Trust rests on the signing key, not on the name inside: after a change of identity the old key
// counts as a foreign authority, with the same error as one.
TEST(CheckUserCertificate, RotatedIdentityRejectsEarlierCertificates) {
  const SshCa old_ca = make_ca(1), new_ca = make_ca(5);
  sshkey::Certificate c = issue(old_ca);
  c.principals = {new_ca.endpoint_id};  // even naming the new endpoint
  // Signed again after the edit, since otherwise the altered principals could be the reason for
  // the refusal.
  ASSERT_OK(sshkey::sign_certificate(c, old_ca.key));
  auto a = check_user_certificate(new_ca, c);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "certificate rejected: certificate validation failed");
}

}  // namespace
}  // namespace mq::ssh
