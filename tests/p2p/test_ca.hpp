/*
 * Builds a throwaway P-256 certificate authority in memory with OpenSSL and writes PEM files that
 * a TLS endpoint can load. The constructor makes the CA's key and self-signed certificate; issue()
 * then makes a new key per call and passes the CA's key and certificate to the same make()
 * routine, which signs a server certificate. OpenSSL objects are held by owning wrappers, and a
 * file that cannot be written raises std::runtime_error.
 */
#pragma once
// A certificate authority made by a test: its certificate, and server
// certificates it signs, written as PEM files.
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mq::p2p::test {

class TestCa {
 public:
  explicit TestCa(const std::string& name = "marrowquill test ca")
      : key_(EVP_EC_gen("P-256")), cert_(make(key_.get(), nullptr, nullptr, name, "")) {}

  // Writes the CA certificate to `path`.
  void write_cert(const std::string& path) const { write(path, cert_.get()); }

  // Writes a fresh key and a certificate for `san` ("IP:127.0.0.1",
  // "DNS:relay.test") signed by this CA.
  void issue(const std::string& san, const std::string& cert_path, const std::string& key_path) const {
    KeyInit key(EVP_EC_gen("P-256"));
    CertInit cert(make(key.get(), key_.get(), cert_.get(), "marrowquill test relay", san));
    write(cert_path, cert.get());
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(key_path.c_str(), "w"), fclose);
    // The null cipher and passphrase leave the key unencrypted, so it loads without a prompt.
    if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("writing " + key_path);
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  // A unique_ptr with a function pointer as deleter has to be given one; these wrappers supply it,
  // so a raw OpenSSL pointer is enough to construct them.
  struct KeyInit : Key {
    KeyInit(EVP_PKEY* k) : Key(k, EVP_PKEY_free) {}
  };
  struct CertInit : Cert {
    CertInit(X509* c) : Cert(c, X509_free) {}
  };

  // Self-signed when `issuer` is null.
  static X509* make(EVP_PKEY* key, EVP_PKEY* issuer_key, X509* issuer, const std::string& cn,
                    const std::string& san) {
    // The caller owns the returned certificate; both callers put it straight into a CertInit.
    X509* c = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    // One counter serves all TestCa objects in the process, so two authorities don't hand out the
    // same serial.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Valid from an hour ago until a day from now, in seconds, which tolerates a small clock
    // difference.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    };
    if (!issuer) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(c, issuer ? issuer_key : key, EVP_sha256());
    return c;
  }
  static void write(const std::string& path, X509* c) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
    if (!f || PEM_write_X509(f.get(), c) != 1) throw std::runtime_error("writing " + path);
  }

  // Declared before cert_, because members are initialised in this order and cert_ is signed with
  // key_.
  KeyInit key_;
  CertInit cert_;
};

}  // namespace mq::p2p::test
