#include "platform/sshkey/cert.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "platform/base/clock.hpp"

namespace mq::sshkey {

namespace {

constexpr std::string_view kValidationFailed = "certificate validation failed";

Bytes encode_options(const std::vector<CertOption>& options) {
  WireWriter w;
  for (const auto& o : options) {
    w.string(o.name);
    w.string(o.data);
  }
  return std::move(w).bytes();
}

// Option names must be unique and ascending so that a name can never be
// read two ways.
Result<std::vector<CertOption>> parse_options(const Bytes& blob, std::string_view what) {
  std::vector<CertOption> out;
  WireReader r(blob);
  while (!r.done()) {
    CertOption o;
    o.name = MQ_TRY_CTX(r.text(), "reading the {}", what);
    o.data = MQ_TRY_CTX(r.string(), "reading the {}", what);
    if (!out.empty() && !(out.back().name < o.name)) return err("{} are not in ascending order", what);
    out.push_back(std::move(o));
  }
  return out;
}

// Everything the signature covers: the blob up to the signature field.
Bytes encode_signed_part(const Certificate& c) {
  WireWriter w;
  w.string(cert_type_name(c.key.type));
  w.string(c.nonce);
  w.raw(c.key.fields);
  w.u64(c.serial);
  w.u32(static_cast<uint32_t>(c.type));
  w.string(c.key_id);
  WireWriter principals;
  for (const auto& p : c.principals) principals.string(p);
  w.string(principals.bytes());
  w.u64(c.valid_after);
  w.u64(c.valid_before);
  w.string(encode_options(c.critical_options));
  w.string(encode_options(c.extensions));
  w.string(c.reserved);
  w.string(c.signature_key.blob());
  return std::move(w).bytes();
}

}  // namespace

Result<Certificate> Certificate::start(PublicKey key, Bytes nonce, uint64_t valid_after, uint64_t valid_before) {
  if (valid_before <= valid_after) return err("the validity window is empty (valid before {} <= valid after {})", valid_before, valid_after);
  if (nonce.empty()) return err("a certificate needs a nonce");
  Certificate c;
  c.key = std::move(key);
  c.key.comment.clear();
  c.nonce = std::move(nonce);
  c.valid_after = valid_after;
  c.valid_before = valid_before;
  return c;
}

void Certificate::set_extension(std::string name, std::string_view value) {
  Bytes data;
  if (!value.empty()) {
    WireWriter w;
    w.string(value);
    data = std::move(w).bytes();
  }
  auto it = std::lower_bound(extensions.begin(), extensions.end(), name,
                             [](const CertOption& o, const std::string& n) { return o.name < n; });
  if (it != extensions.end() && it->name == name) {
    it->data = std::move(data);
  } else {
    extensions.insert(it, CertOption{std::move(name), std::move(data)});
  }
  blob.clear();
  signed_size = 0;
}

const CertOption* Certificate::find_extension(std::string_view name) const {
  for (const auto& o : extensions)
    if (o.name == name) return &o;
  return nullptr;
}

Result<std::string> option_text(const CertOption& option) {
  if (option.data.empty()) return std::string();
  WireReader r(option.data);
  auto text = MQ_TRY(r.text());
  MQ_TRY(r.finish("option value"));
  return text;
}

Status sign_certificate(Certificate& cert, const Ed25519Key& authority) {
  cert.signature_key = authority.public_key();
  cert.signature_key.comment.clear();
  Bytes signed_part = encode_signed_part(cert);
  auto sig = MQ_TRY(authority.sign(signed_part.data(), signed_part.size()));
  WireWriter s;
  s.string(key_type_name(KeyType::Ed25519));
  s.string(Bytes(sig.begin(), sig.end()));
  cert.signature = std::move(s).bytes();
  WireWriter w;
  w.raw(signed_part);
  w.string(cert.signature);
  cert.signed_size = signed_part.size();
  cert.blob = std::move(w).bytes();
  return ok();
}

Result<Bytes> encode_certificate(const Certificate& cert) {
  if (!cert.is_signed()) return err("the certificate is not signed");
  return cert.blob;
}

Result<std::string> certificate_line(const Certificate& cert) {
  auto blob = MQ_TRY(encode_certificate(cert));
  std::string line = std::string(cert_type_name(cert.key.type)) + " " + base64_encode(blob);
  if (!cert.comment.empty()) line += " " + cert.comment;
  return line;
}

Result<Certificate> parse_certificate_blob(const Bytes& blob) {
  WireReader r(blob);
  auto name = MQ_TRY(r.text());
  auto type = key_type_from_cert_name(name);
  if (!type) return err("unsupported certificate type {}", name);
  Certificate c;
  c.key.type = *type;
  c.nonce = MQ_TRY(r.string());
  c.key.fields = MQ_TRY_CTX(read_public_fields(r, *type), "reading the certified key");
  c.serial = MQ_TRY(r.u64());
  uint32_t cert_type = MQ_TRY(r.u32());
  if (cert_type != 1 && cert_type != 2) return err("unknown certificate type {}", cert_type);
  c.type = static_cast<CertType>(cert_type);
  c.key_id = MQ_TRY(r.text());
  Bytes principals = MQ_TRY(r.string());
  for (WireReader p(principals); !p.done();) c.principals.push_back(MQ_TRY_CTX(p.text(), "reading the principals"));
  c.valid_after = MQ_TRY(r.u64());
  c.valid_before = MQ_TRY(r.u64());
  c.critical_options = MQ_TRY(parse_options(MQ_TRY(r.string()), "critical options"));
  c.extensions = MQ_TRY(parse_options(MQ_TRY(r.string()), "extensions"));
  c.reserved = MQ_TRY(r.string());
  Bytes signer = MQ_TRY(r.string());
  c.signature_key = MQ_TRY_CTX(parse_public_key_blob(signer), "reading the signature key");
  c.signed_size = r.offset();
  c.signature = MQ_TRY(r.string());
  MQ_TRY(r.finish("certificate"));
  c.blob = blob;
  return c;
}

Result<Certificate> parse_certificate_line(std::string_view line) {
  line = strip_line_end(line);
  size_t a = line.find_first_of(" \t");
  if (a == std::string_view::npos) return err("a certificate line needs a type and a base64 certificate");
  std::string_view name = line.substr(0, a);
  size_t b = line.find_first_not_of(" \t", a);
  if (b == std::string_view::npos) return err("a certificate line needs a type and a base64 certificate");
  size_t e = line.find_first_of(" \t", b);
  std::string_view body = line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  std::string_view comment;
  if (e != std::string_view::npos) {
    size_t c = line.find_first_not_of(" \t", e);
    if (c != std::string_view::npos) comment = line.substr(c);
  }
  if (comment.find_first_of("\r\n") != std::string_view::npos) return err("a certificate line is a single line");
  if (!key_type_from_cert_name(name)) return err("unsupported certificate type {}", name);
  auto blob = MQ_TRY_CTX(base64_decode(body), "decoding the certificate");
  auto cert = MQ_TRY(parse_certificate_blob(blob));
  if (cert_type_name(cert.key.type) != name) return err("certificate line says {} but holds {}", name, cert_type_name(cert.key.type));
  cert.comment = std::string(comment);
  return cert;
}

Status verify_certificate_signature(const Certificate& cert) {
  if (!cert.is_signed() || cert.signed_size == 0 || cert.signed_size > cert.blob.size())
    return err("the certificate is not signed");
  // The fields are what callers read: they must be exactly what was signed.
  Bytes signed_part = encode_signed_part(cert);
  if (signed_part.size() != cert.signed_size || !std::equal(signed_part.begin(), signed_part.end(), cert.blob.begin()))
    return err("the certificate's fields differ from what was signed");
  if (cert.signature_key.type != KeyType::Ed25519)
    return err("unsupported signature key type {}", key_type_name(cert.signature_key.type));
  WireReader s(cert.signature);
  auto algo = MQ_TRY_CTX(s.text(), "reading the signature");
  auto sig = MQ_TRY_CTX(s.string(), "reading the signature");
  MQ_TRY(s.finish("signature"));
  if (algo != key_type_name(KeyType::Ed25519)) return err("signature algorithm {} does not match the signature key", algo);
  if (sig.size() != 64) return err("ed25519 signature of {} bytes", sig.size());
  // The signature key's fields are string pk: skip the 4-byte length.
  const uint8_t* pub = cert.signature_key.fields.data() + 4;
  if (!ed25519_verify(pub, cert.blob.data(), cert.signed_size, sig.data())) return err("certificate signature is invalid");
  return ok();
}

Result<uint64_t> unix_now() {
  const int64_t secs = unix_seconds();
  if (secs < 0) return err("invalid time");
  return static_cast<uint64_t>(secs);
}

Status validate_certificate(const Certificate& cert, const Sha256& trusted, uint64_t now) {
  MQ_TRY(verify_certificate_signature(cert));
  Sha256 signer = fingerprint_sha256(cert.signature_key);
  if (CRYPTO_memcmp(signer.data(), trusted.data(), signer.size()) != 0) return Error(std::string(kValidationFailed));
  if (!(cert.valid_after <= now && now < cert.valid_before)) return Error(std::string(kValidationFailed));
  return ok();
}

}  // namespace mq::sshkey
