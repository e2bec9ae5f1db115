// Token verification on arbitrary bytes: every kind and tag length, with a
// fixed key; nothing unsigned may ever verify.
#include <cstdlib>

#include "proto/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mq::MacKey key{};
  std::span<const uint8_t> in(data, size);
  for (auto kind : {mq::TokenKind::TICKET_TOKEN, mq::TokenKind::CREDENTIAL, mq::TokenKind::PASSKEY_CERTIFICATE}) {
    for (size_t tag : {mq::kTicketTagLen, mq::kFullTagLen}) {
      auto v = mq::verify_token(key, kind, in, tag, 0);
      if (v.ok()) {
        // Only possible when the input carries a correct tag; check it does.
        auto msg = mq::PackedMessage::read(in);
        if (!msg.ok()) std::abort();
        auto mac = mq::hmac_sha256(key, in.first((*msg)->consumed()));
        if (!std::equal(mac.begin(), mac.begin() + static_cast<long>(tag), in.begin() + static_cast<long>((*msg)->consumed())))
          std::abort();
      }
    }
  }
  return 0;
}
