#pragma once
// OpenSSH public and private keys: public key lines, unencrypted
// "openssh-key-v1" private key files, SHA-256 fingerprints and
// known_hosts lines. Ed25519 keys can sign; ECDSA and RSA keys are carried
// with their public fields verbatim so that they can be certified.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sshkey/wire.hpp"

namespace mq::sshkey {

enum class KeyType { Ed25519, EcdsaP256, EcdsaP384, EcdsaP521, Rsa };

// "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa".
std::string_view key_type_name(KeyType type);
std::optional<KeyType> key_type_from_name(std::string_view name);
// The matching certificate type, e.g. "ssh-ed25519-cert-v01@openssh.com".
std::string_view cert_type_name(KeyType type);
std::optional<KeyType> key_type_from_cert_name(std::string_view name);

struct PublicKey {
  KeyType type = KeyType::Ed25519;
  // The algorithm's public fields exactly as encoded after the algorithm
  // name (Ed25519: string pk; ECDSA: string curve, string point; RSA:
  // mpint e, mpint n).
  Bytes fields;
  std::string comment;

  // The key blob: string algorithm name followed by the fields.
  Bytes blob() const;
  // "{algorithm} {base64 blob}" followed by " {comment}" when there is one.
  std::string to_line() const;
  bool same_key(const PublicKey& other) const { return type == other.type && fields == other.fields; }
};

// Reads the public fields of `type` from `r` (checking their shape) and
// returns them as raw bytes.
Result<Bytes> read_public_fields(WireReader& r, KeyType type);
// A key blob as found in a key line, a certificate or a signature key.
Result<PublicKey> parse_public_key_blob(const Bytes& blob);
// One line end ("\n" or "\r\n") removed, as a line read from a file has.
std::string_view strip_line_end(std::string_view line);
// "{algorithm} {base64} [comment]", with or without its line end; other
// surrounding blanks are the caller's.
Result<PublicKey> parse_public_key_line(std::string_view line);

using Sha256 = std::array<uint8_t, 32>;
Sha256 fingerprint_sha256(const PublicKey& key);
// "SHA256:" and the unpadded base64 digest, as ssh-keygen -l prints it.
std::string fingerprint_text(const PublicKey& key);

// "{host} {algorithm} {base64 blob}": a known_hosts line without comment
// and without line end.
std::string known_hosts_line(std::string_view host, const PublicKey& key);

// An Ed25519 key pair. The seed is wiped when the key goes away.
class Ed25519Key {
 public:
  static Result<Ed25519Key> from_seed(const uint8_t* seed, size_t size);
  Ed25519Key(const Ed25519Key&) = default;
  Ed25519Key& operator=(const Ed25519Key&) = default;
  ~Ed25519Key();

  const std::array<uint8_t, 32>& public_bytes() const { return pub_; }
  const std::array<uint8_t, 32>& seed() const { return seed_; }
  const std::string& comment() const { return comment_; }
  void set_comment(std::string c) { comment_ = std::move(c); }

  PublicKey public_key() const;
  Result<std::array<uint8_t, 64>> sign(const uint8_t* msg, size_t n) const;

 private:
  Ed25519Key() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> pub_{};
  std::string comment_;
};

bool ed25519_verify(const uint8_t* pub, const uint8_t* msg, size_t n, const uint8_t* sig);

// The unencrypted "openssh-key-v1" file of an Ed25519 key, armoured, with
// its comment; ssh-keygen and ssh read it.
std::string encode_private_key(const Ed25519Key& key);

// A parsed private key file. Only Ed25519 keys come with their secret in a
// usable form; for other algorithms the public half and the comment are
// what is read.
struct PrivateKeyFile {
  PublicKey public_key;  // carries the file's comment
  std::optional<Ed25519Key> ed25519;
};
Result<PrivateKeyFile> parse_private_key(std::string_view text);

}  // namespace mq::sshkey
