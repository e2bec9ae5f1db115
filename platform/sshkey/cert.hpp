#pragma once
// OpenSSH certificates ("*-cert-v01@openssh.com"): building and signing
// with an Ed25519 authority, encoding as a blob or a one-line text,
// parsing, signature verification and validation against one trusted
// authority fingerprint.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sshkey/key.hpp"
#include "platform/sshkey/wire.hpp"

namespace mq::sshkey {

enum class CertType : uint32_t { User = 1, Host = 2 };

// A critical option or extension. `data` is the raw option data: empty
// for a flag, else normally one nested string holding the value.
struct CertOption {
  std::string name;
  Bytes data;
};

struct Certificate {
  PublicKey key;  // the certified key (its comment is unused)
  Bytes nonce;
  uint64_t serial = 0;
  CertType type = CertType::User;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = 0;
  std::vector<CertOption> critical_options;  // ascending name order
  std::vector<CertOption> extensions;        // ascending name order
  Bytes reserved;
  PublicKey signature_key;
  Bytes signature;  // string algorithm, string signature
  std::string comment;  // text form only

  // The encoded certificate once signed or parsed; what the signature
  // covers is its first `signed_size` bytes.
  Bytes blob;
  size_t signed_size = 0;

  // Starts an unsigned certificate for `key`; refuses an empty window.
  static Result<Certificate> start(PublicKey key, Bytes nonce, uint64_t valid_after, uint64_t valid_before);

  // Adds or replaces an extension, keeping the names in ascending order.
  // An empty value is written as a flag.
  void set_extension(std::string name, std::string_view value);
  const CertOption* find_extension(std::string_view name) const;

  bool is_signed() const { return !blob.empty(); }
};

// The text of an option whose data is one nested string; empty for a flag.
// Fails when the data is anything else.
Result<std::string> option_text(const CertOption& option);

// Signs with the authority key; fills signature_key, signature and blob.
Status sign_certificate(Certificate& cert, const Ed25519Key& authority);
// The signed certificate blob.
Result<Bytes> encode_certificate(const Certificate& cert);
// "{certificate type} {base64 blob}" and " {comment}" when there is one.
Result<std::string> certificate_line(const Certificate& cert);

Result<Certificate> parse_certificate_blob(const Bytes& blob);
Result<Certificate> parse_certificate_line(std::string_view line);

// Checks the certificate's own signature with its signature key, and that
// its fields are still those the signature covers.
Status verify_certificate_signature(const Certificate& cert);

// The current time in whole Unix seconds; "invalid time" before the epoch.
Result<uint64_t> unix_now();

// Signature, signer and validity window against the one trusted authority:
// the signature must verify, the signature key's SHA-256 fingerprint must
// be `trusted`, and valid_after <= now < valid_before. The signer and window
// refusals read "certificate validation failed".
Status validate_certificate(const Certificate& cert, const Sha256& trusted, uint64_t now);

}  // namespace mq::sshkey
