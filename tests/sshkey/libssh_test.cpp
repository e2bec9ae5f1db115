// The SSH library reads what the codec writes: the authority's private key
// (the server's host key) and the certificates it issues, which must pair
// with the client's private key for a login.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "platform/sshkey/cert.hpp"
#include "tests/sshkey/support/keygen.hpp"
#include "tests/support/ok.hpp"

namespace mq::sshkey {
namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

std::string export_base64(ssh_key k) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK) return "";
  std::string s(b64);
  ssh_string_free_char(b64);
  return s;
}

TEST(LibSsh, ImportsOurPrivateKeyAndCertificates) {
  std::array<uint8_t, 32> seed;
  seed.fill(0x5a);
  auto ca = Ed25519Key::from_seed(seed.data(), seed.size());
  ASSERT_OK(ca);
  ca->set_comment("marrowquill");

  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(encode_private_key(*ca).c_str(), nullptr, nullptr, nullptr, &raw), SSH_OK);
  Key host(raw);
  EXPECT_EQ(export_base64(host.get()), base64_encode(ca->public_key().blob()));

  test::TempDir dir;
  // RSA at 2048 bits: ssh-keygen's default size takes several times longer
  // to generate and tells nothing more here.
  struct Case {
    const char* type;
    int bits;
  };
  for (const Case& kc : {Case{"ed25519", 0}, Case{"ecdsa", 0}, Case{"rsa", 2048}}) {
    const char* type = kc.type;
    SCOPED_TRACE(type);
    std::string path = test::generate_key(dir, type, type, kc.bits);
    auto pub = parse_public_key_line(test::trim(test::read_file(path + ".pub")));
    ASSERT_OK(pub);
    auto cert = Certificate::start(*pub, Bytes(32, 3), 1000, 2000);
    ASSERT_OK(cert);
    cert->key_id = "alice";
    cert->principals = {"p"};
    cert->set_extension("permit-pty", "");
    ASSERT_OK(sign_certificate(*cert, *ca));

    ssh_key c = nullptr;
    std::string b64 = base64_encode(cert->blob);
    ASSERT_EQ(ssh_pki_import_cert_base64(b64.c_str(), ssh_key_type_from_name(std::string(cert_type_name(pub->type)).c_str()), &c), SSH_OK);
    Key cert_key(c);
    EXPECT_EQ(export_base64(cert_key.get()), b64);

    ssh_key p = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &p), SSH_OK);
    Key priv(p);
    EXPECT_EQ(ssh_pki_copy_cert_to_privkey(cert_key.get(), priv.get()), SSH_OK);
  }
}

}  // namespace
}  // namespace mq::sshkey
