// Certificates arrive from SSH peers and key lines from enrolling users:
// every parser of the codec must refuse bad input without a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sshkey/cert.hpp"
#include "platform/sshkey/key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::sshkey;
  Bytes blob(data, data + size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto cert = parse_certificate_blob(blob); cert.ok()) {
    (void)verify_certificate_signature(*cert);
    (void)validate_certificate(*cert, Sha256{}, 0);
    for (const auto& ext : cert->extensions) (void)option_text(ext);
    if (auto line = certificate_line(*cert); line.ok()) (void)parse_certificate_line(*line);
  }
  if (auto key = parse_public_key_blob(blob); key.ok()) {
    (void)fingerprint_text(*key);
    (void)parse_public_key_line(key->to_line());
  }
  (void)parse_public_key_line(text);
  (void)parse_certificate_line(text);
  (void)parse_private_key(text);
  // The same bytes as the body of an armoured key file, to reach the
  // binary parser behind the armour and base64.
  (void)parse_private_key("-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_encode(blob) +
                          "\n-----END OPENSSH PRIVATE KEY-----\n");
  (void)base64_decode(text, size % 2 == 0);
  return 0;
}
