#pragma once
// The daemon's own SSH certificate authority: the endpoint identity as an
// Ed25519 OpenSSH key, issuing user certificates to enrolling clients and
// checking the certificates presented at SSH login.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sshkey/cert.hpp"
#include "platform/sshkey/key.hpp"
#include "proto/identity.hpp"
#include "proto/records.hpp"

namespace mq::ssh {


inline constexpr std::string_view kRoleExtension = "marrowquill-role@marrowquill";

struct SshCa {
  std::string endpoint_id;  // 64 lowercase hexadecimal digits
  std::string hostname;
  sshkey::Ed25519Key key;   // comment "marrowquill"
};

struct EnrolmentBundle {
  std::string endpoint_id;
  std::string hostname;
  std::string key_id;
  std::string certificate;  // one-line OpenSSH text form
  std::string known_hosts;
  std::string ssh_config;
  uint64_t serial = 0;
  uint64_t expires_unix = 0;
  AccessMode role = AccessMode::ReadOnly;
};

struct AcceptedCert {
  std::string key_id;
  uint64_t serial = 0;
  AccessMode role = AccessMode::ReadOnly;
};

// From the identity's 32-byte secret and its 32-byte public key, which
// must belong to that secret.
Result<SshCa> build_ssh_ca(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& public_key,
                           std::string hostname);
Result<SshCa> build_ssh_ca(const Identity& identity, std::string hostname);

// "{endpoint id} ssh-ed25519 {base64 blob}".
std::string known_hosts_line(const SshCa& ca);

Result<EnrolmentBundle> issue_user_certificate(const SshCa& ca, std::string_view public_key_line,
                                               std::string_view label, AccessMode role, uint32_t validity_days,
                                               const std::optional<std::string>& relay);

// A user certificate signed by this authority, valid now, naming the
// endpoint id and carrying no critical option. Only a role extension of
// exactly "rw" grants ReadWrite.
Result<AcceptedCert> check_user_certificate(const SshCa& ca, const sshkey::Certificate& cert);

// The same check at an explicit time, for callers that hold the clock.
Result<AcceptedCert> check_user_certificate_at(const SshCa& ca, const sshkey::Certificate& cert, uint64_t now);

// "certificate rejected: {}" over a codec failure.
Error certificate_rejected(const Error& codec_error);

}  // namespace mq::ssh
