#include "platform/sshkey/key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace mq::sshkey {

namespace {

struct TypeInfo {
  KeyType type;
  std::string_view name;
  std::string_view cert_name;
  std::string_view curve;  // ECDSA only
  size_t point_size;       // ECDSA only: uncompressed point length
};

constexpr TypeInfo kTypes[] = {
    {KeyType::Ed25519, "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com", "", 0},
    {KeyType::EcdsaP256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", "nistp256", 65},
    {KeyType::EcdsaP384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", "nistp384", 97},
    {KeyType::EcdsaP521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", "nistp521", 133},
    {KeyType::Rsa, "ssh-rsa", "ssh-rsa-cert-v01@openssh.com", "", 0},
};

const TypeInfo& info(KeyType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t;
  return kTypes[0];
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Wipes a buffer that held secret material before it is freed.
struct Wipe {
  Bytes& b;
  ~Wipe() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

constexpr std::string_view kArmourBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kArmourEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // written with its terminating NUL

Result<Bytes> read_mpint(WireReader& r) {
  auto v = MQ_TRY(r.string());
  if (v.empty()) return err("empty RSA number");
  if (v[0] & 0x80) return err("negative RSA number");
  return v;
}

}  // namespace

std::string_view key_type_name(KeyType type) { return info(type).name; }
std::string_view cert_type_name(KeyType type) { return info(type).cert_name; }

std::optional<KeyType> key_type_from_name(std::string_view name) {
  for (const auto& t : kTypes)
    if (t.name == name) return t.type;
  return std::nullopt;
}

std::optional<KeyType> key_type_from_cert_name(std::string_view name) {
  for (const auto& t : kTypes)
    if (t.cert_name == name) return t.type;
  return std::nullopt;
}

Result<Bytes> read_public_fields(WireReader& r, KeyType type) {
  size_t start = r.offset();
  const TypeInfo& t = info(type);
  switch (type) {
    case KeyType::Ed25519: {
      auto pk = MQ_TRY(r.string());
      if (pk.size() != 32) return err("ed25519 public key of {} bytes", pk.size());
      break;
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      auto curve = MQ_TRY(r.text());
      if (curve != t.curve) return err("curve {} does not match {}", curve, t.name);
      auto point = MQ_TRY(r.string());
      if (point.size() != t.point_size || point[0] != 0x04) return err("malformed {} public point", t.curve);
      break;
    }
    case KeyType::Rsa: {
      MQ_TRY(read_mpint(r));  // e
      MQ_TRY(read_mpint(r));  // n
      break;
    }
  }
  return Bytes(r.data() + start, r.data() + r.offset());
}

Bytes PublicKey::blob() const {
  WireWriter w;
  w.string(key_type_name(type));
  w.raw(fields);
  return std::move(w).bytes();
}

std::string PublicKey::to_line() const {
  std::string line = std::string(key_type_name(type)) + " " + base64_encode(blob());
  if (!comment.empty()) line += " " + comment;
  return line;
}

Result<PublicKey> parse_public_key_blob(const Bytes& blob) {
  WireReader r(blob);
  auto name = MQ_TRY(r.text());
  auto type = key_type_from_name(name);
  if (!type) return err("unsupported key type {}", name);
  PublicKey key;
  key.type = *type;
  key.fields = MQ_TRY(read_public_fields(r, *type));
  MQ_TRY(r.finish("public key"));
  return key;
}

std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<PublicKey> parse_public_key_line(std::string_view line) {
  line = strip_line_end(line);
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t a = line.find_first_of(" \t");
  if (a == std::string_view::npos) return err("a key line needs an algorithm and a base64 key");
  std::string_view algo = line.substr(0, a);
  while (a < line.size() && is_blank(line[a])) ++a;
  size_t b = line.find_first_of(" \t", a);
  std::string_view body = line.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
  std::string_view comment;
  if (b != std::string_view::npos) {
    while (b < line.size() && is_blank(line[b])) ++b;
    comment = line.substr(b);
  }
  if (comment.find_first_of("\r\n") != std::string_view::npos) return err("a key line is a single line");
  if (!key_type_from_name(algo)) return err("unsupported key type {}", algo);
  auto blob = MQ_TRY_CTX(base64_decode(body), "decoding the key");
  auto key = MQ_TRY(parse_public_key_blob(blob));
  if (key_type_name(key.type) != algo) return err("key line says {} but holds a {} key", algo, key_type_name(key.type));
  key.comment = std::string(comment);
  return key;
}

Sha256 fingerprint_sha256(const PublicKey& key) {
  Bytes b = key.blob();
  Sha256 digest{};
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string fingerprint_text(const PublicKey& key) {
  Sha256 d = fingerprint_sha256(key);
  std::string b64 = base64_encode(d.data(), d.size());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string known_hosts_line(std::string_view host, const PublicKey& key) {
  return fmt::format("{} {} {}", host, key_type_name(key.type), base64_encode(key.blob()));
}

Result<Ed25519Key> Ed25519Key::from_seed(const uint8_t* seed, size_t size) {
  if (size != 32) return err("an ed25519 seed has 32 bytes, not {}", size);
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, size), EVP_PKEY_free);
  if (!k) return err("the ed25519 seed is refused");
  Ed25519Key out;
  std::memcpy(out.seed_.data(), seed, 32);
  size_t len = out.pub_.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), out.pub_.data(), &len) != 1 || len != 32)
    return err("cannot derive the ed25519 public key");
  return out;
}

Ed25519Key::~Ed25519Key() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

PublicKey Ed25519Key::public_key() const {
  WireWriter w;
  w.string(Bytes(pub_.begin(), pub_.end()));
  return PublicKey{KeyType::Ed25519, std::move(w).bytes(), comment_};
}

Result<std::array<uint8_t, 64>> Ed25519Key::sign(const uint8_t* msg, size_t n) const {
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg, n) != 1 || len != sig.size())
    return err("ed25519 signing failed");
  return sig;
}

bool ed25519_verify(const uint8_t* pub, const uint8_t* msg, size_t n, const uint8_t* sig) {
  PKey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig, 64, msg, n) == 1;
}

std::string encode_private_key(const Ed25519Key& key) {
  Bytes pub(key.public_bytes().begin(), key.public_bytes().end());
  Bytes secret(key.seed().begin(), key.seed().end());
  secret.insert(secret.end(), pub.begin(), pub.end());
  Wipe wipe_secret{secret};

  // The check number only detects a wrong passphrase; any value will do.
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  WireWriter priv;
  priv.u32(check);
  priv.u32(check);
  priv.string(key_type_name(KeyType::Ed25519));
  priv.string(pub);
  priv.string(secret);
  priv.string(key.comment());
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.raw(&pad, 1);
  Bytes priv_bytes = std::move(priv).bytes();
  Wipe wipe_priv{priv_bytes};

  WireWriter w;
  w.raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
  w.string("none");  // cipher
  w.string("none");  // kdf
  w.string("");      // kdf options
  w.u32(1);
  w.string(key.public_key().blob());
  w.string(priv_bytes);
  Bytes file = std::move(w).bytes();
  Wipe wipe_file{file};

  std::string b64 = base64_encode(file);
  std::string out = std::string(kArmourBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out + std::string(kArmourEnd) + "\n";
}

Result<PrivateKeyFile> parse_private_key(std::string_view text) {
  size_t begin = text.find(kArmourBegin);
  if (begin == std::string_view::npos) return err("not an OpenSSH private key");
  begin += kArmourBegin.size();
  size_t end = text.find(kArmourEnd, begin);
  if (end == std::string_view::npos) return err("the private key has no end line");
  Bytes file = MQ_TRY_CTX(base64_decode(text.substr(begin, end - begin), true), "decoding the private key");
  Wipe wipe_file{file};

  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
    return err("not an openssh-key-v1 private key");
  WireReader r(file.data() + sizeof kMagic, file.size() - sizeof kMagic);
  auto cipher = MQ_TRY(r.text());
  auto kdf = MQ_TRY(r.text());
  MQ_TRY(r.string());  // kdf options
  if (cipher != "none" || kdf != "none") return err("encrypted private keys are not supported");
  uint32_t count = MQ_TRY(r.u32());
  if (count != 1) return err("a private key file with {} keys is not supported", count);
  auto pub_blob = MQ_TRY(r.string());
  PrivateKeyFile out;
  out.public_key = MQ_TRY(parse_public_key_blob(pub_blob));
  Bytes priv = MQ_TRY(r.string());
  Wipe wipe_priv{priv};
  MQ_TRY(r.finish("private key file"));
  if (priv.size() % 8 != 0) return err("malformed private key section");

  WireReader p(priv);
  uint32_t check1 = MQ_TRY(p.u32());
  uint32_t check2 = MQ_TRY(p.u32());
  if (check1 != check2) return err("corrupt private key (check numbers differ)");
  auto name = MQ_TRY(p.text());
  auto type = key_type_from_name(name);
  if (!type || *type != out.public_key.type) return err("private key type {} does not match its public key", name);

  switch (*type) {
    case KeyType::Ed25519: {
      auto fields = MQ_TRY(read_public_fields(p, *type));
      if (fields != out.public_key.fields) return err("private key does not match its public key");
      Bytes secret = MQ_TRY(p.string());
      Wipe wipe_secret{secret};
      if (secret.size() != 64) return err("ed25519 secret of {} bytes", secret.size());
      auto key = MQ_TRY(Ed25519Key::from_seed(secret.data(), 32));
      if (std::memcmp(key.public_bytes().data(), secret.data() + 32, 32) != 0 ||
          !key.public_key().same_key(out.public_key))
        return err("private key does not match its public key");
      out.ed25519 = std::move(key);
      break;
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      auto fields = MQ_TRY(read_public_fields(p, *type));
      if (fields != out.public_key.fields) return err("private key does not match its public key");
      Bytes d = MQ_TRY(p.string());
      Wipe wipe_d{d};
      break;
    }
    case KeyType::Rsa: {
      // The private section orders n before e, unlike the public blob.
      Bytes n = MQ_TRY(read_mpint(p));
      Bytes e = MQ_TRY(read_mpint(p));
      WireWriter pubf;
      pubf.string(e);
      pubf.string(n);
      if (pubf.bytes() != out.public_key.fields) return err("private key does not match its public key");
      for (int i = 0; i < 4; ++i) {  // d, iqmp, p, q
        Bytes part = MQ_TRY(p.string());
        Wipe wipe_part{part};
      }
      break;
    }
  }
  auto comment = MQ_TRY(p.text());
  size_t pad_at = p.offset();
  for (size_t i = pad_at, want = 1; i < priv.size(); ++i, ++want)
    if (priv[i] != static_cast<uint8_t>(want)) return err("malformed private key padding");
  out.public_key.comment = std::move(comment);
  if (out.ed25519) out.ed25519->set_comment(out.public_key.comment);
  return out;
}

}  // namespace mq::sshkey
