/*
 * Turns the daemon's identity key into an SSH certificate authority, signs user certificates with
 * it and checks the ones presented at login. Issuing and checking meet in two fields: the endpoint
 * id written as a principal, and the role extension. Changing how either is written means changing
 * how the check reads it. Issuing also collects what the client must install, so the bundle
 * carries the known-hosts line and the ssh stanza beside the certificate.
 */
#include "daemon/ssh/sshca.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "daemon/ssh/sshconfig.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"

namespace mq::ssh {

namespace {

// The longest a certificate the authority issues is valid: ten years; a
// longer request is cut to it, and 0 days means one day.
constexpr uint32_t kMaxValidityDays = 3650;
// In seconds, and 64 bits wide so that the validity product in issue_user_certificate is computed
// in 64 bits.
constexpr uint64_t kDay = 86400;

// The decoder moves `i` past each character, which is why the loop has no step of its own.
// Malformed UTF-8, a double quote, the C0 controls, DEL and the C1 controls each refuse the whole
// label; other non-ASCII text passes.
bool printable_label(std::string_view label) {
  if (label.empty()) return false;
  for (size_t i = 0; i < label.size();) {
    auto cp = utf8::decode(label, i);
    if (!cp || *cp == '"' || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// RAND_bytes reports success as 1 alone; any other result becomes an error, so no partly filled
// buffer is handed on as a nonce or serial.
Result<sshkey::Bytes> random_bytes(size_t n) {
  sshkey::Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return err("the random generator failed");
  return b;
}

}  // namespace

Result<SshCa> build_ssh_ca(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& public_key,
                           std::string hostname) {
  auto key = MQ_TRY_CTX(sshkey::Ed25519Key::from_seed(secret.data(), secret.size()), "building CA key");
  // The public key derived from the seed must equal the one given, because the endpoint id below
  // is built from the given one while signatures come from the derived one.
  if (key.public_bytes() != public_key)
    return Error("the identity's public key does not belong to its secret").context("building CA key");
  key.set_comment("marrowquill");
  std::string endpoint_id = hex_encode(public_key);
  return SshCa{std::move(endpoint_id), std::move(hostname), std::move(key)};
}

Result<SshCa> build_ssh_ca(const Identity& identity, std::string hostname) {
  return build_ssh_ca(identity.secret(), identity.public_key(), std::move(hostname));
}

std::string known_hosts_line(const SshCa& ca) { return sshkey::known_hosts_line(ca.endpoint_id, ca.key.public_key()); }

Result<EnrolmentBundle> issue_user_certificate(const SshCa& ca, std::string_view public_key_line,
                                               std::string_view label, AccessMode role, uint32_t validity_days,
                                               const std::optional<std::string>& relay) {
  auto key = MQ_TRY_CTX(sshkey::parse_public_key_line(trim_unicode(public_key_line)),
                        "parsing the public key (expected an OpenSSH public key line)");
  // Trimmed before the check, so a label of blanks alone becomes empty and is refused.
  std::string key_id(trim_unicode(label));
  if (!printable_label(key_id)) return err("key id must be a short printable label");

  // The stanza is built before signing so that a refused relay costs no
  // certificate.
  std::string stanza = MQ_TRY(ssh_config_stanza(host_label(ca.hostname), ca.endpoint_id, relay));

  // A clock before the epoch counts as 0.
  const uint64_t now = unix_seconds_or_zero();
  // 0 days gives 86400 seconds, 30 days give 2592000, and 5000 days are cut to 3650, which is
  // 315360000.
  uint64_t validity = validity_days == 0 ? kDay : std::min(validity_days, kMaxValidityDays) * kDay;

  auto r = MQ_TRY(random_bytes(2));
  uint16_t r16 = static_cast<uint16_t>((r[0] << 8) | r[1]);
  // The second of issue followed by three random digits: at 1700000000 with random bytes 0x12
  // 0x34, 4660 % 1000 is 660 and the serial is 1700000000660. Serials thus sort by time, and those
  // of one second differ by the random part alone.
  uint64_t serial = now * 1000 + r16 % 1000;
  auto nonce = MQ_TRY(random_bytes(32));

  auto cert = MQ_TRY_CTX(sshkey::Certificate::start(std::move(key), std::move(nonce), now, now + validity), "cert builder");
  cert.serial = serial;
  cert.type = sshkey::CertType::User;
  cert.key_id = key_id;
  // The endpoint id is what check_user_certificate_at looks for; "cc" is the login user the ssh
  // stanza names.
  cert.principals = {ca.endpoint_id, "cc"};
  // The check grants write access for exactly "rw", so this spelling must stay in step with it.
  cert.set_extension(std::string(kRoleExtension), role == AccessMode::ReadOnly ? "ro" : "rw");
  cert.set_extension("permit-pty", "");
  cert.comment = key_id;
  // The signature covers the fields set above, so serial, type, key id, principals and extensions
  // must be final by now.
  MQ_TRY_CTX(sshkey::sign_certificate(cert, ca.key), "signing certificate");
  auto line = MQ_TRY_CTX(sshkey::certificate_line(cert), "encoding certificate");

  EnrolmentBundle b;
  b.endpoint_id = ca.endpoint_id;
  b.hostname = ca.hostname;
  b.key_id = key_id;
  b.certificate = std::move(line);
  b.known_hosts = known_hosts_line(ca);
  b.ssh_config = std::move(stanza);
  b.serial = serial;
  // Read back from the certificate, so the reported expiry is the signed one.
  b.expires_unix = cert.valid_before;
  b.role = role;
  return b;
}

Error certificate_rejected(const Error& codec_error) {
  return err("certificate rejected: {}", codec_error.to_string());
}

// Signature and validity time come first, then the type, the critical options and the principal;
// the role is read last, from a certificate that has passed them all.
Result<AcceptedCert> check_user_certificate_at(const SshCa& ca, const sshkey::Certificate& cert, uint64_t now) {
  // This authority's own key is the one signer accepted.
  sshkey::Sha256 trusted = sshkey::fingerprint_sha256(ca.key.public_key());
  if (auto st = sshkey::validate_certificate(cert, trusted, now); !st.ok()) return certificate_rejected(st.error());
  if (cert.type != sshkey::CertType::User) return err("not a user certificate");
  // A critical option is a restriction the server must enforce or refuse;
  // we enforce none, so a certificate that carries one is refused.
  if (!cert.critical_options.empty())
    return certificate_rejected(err("unsupported critical option {}", cert.critical_options.front().name));
  // Ties the certificate to this daemon: the login name "cc" among the principals is not enough.
  if (std::find(cert.principals.begin(), cert.principals.end(), ca.endpoint_id) == cert.principals.end())
    return err("certificate is for another endpoint");

  // Read-write must be granted explicitly: a missing, unreadable or
  // unknown role reads as read-only.
  AccessMode role = AccessMode::ReadOnly;
  if (const auto* ext = cert.find_extension(kRoleExtension)) {
    auto value = sshkey::option_text(*ext);
    if (value.ok() && *value == "rw") role = AccessMode::ReadWrite;
  }
  return AcceptedCert{cert.key_id, cert.serial, role};
}

// A failed clock reading refuses the certificate, whereas issuing falls back to time 0.
Result<AcceptedCert> check_user_certificate(const SshCa& ca, const sshkey::Certificate& cert) {
  auto now = sshkey::unix_now();
  if (!now.ok()) return certificate_rejected(now.error());
  return check_user_certificate_at(ca, cert, *now);
}

}  // namespace mq::ssh
