// The passkey check on arbitrary inputs: the first bytes choose lengths, the
// rest is split into the key, authenticator data, client data and signature.
#include "proto/passkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::span<const uint8_t> in(data + 4, size - 4);
  auto take = [&](size_t n) {
    n = std::min(n, in.size());
    auto part = in.first(n);
    in = in.subspan(n);
    return part;
  };
  static const int32_t algs[] = {mq::kCoseEs256, mq::kCoseEdDsa, mq::kCoseRs256, -35};
  int32_t alg = algs[data[0] & 3];
  auto key = take(data[1] * 2u);
  auto auth = take(data[2]);
  auto client = take(data[3] * 2u);
  auto sig = in;
  (void)mq::verify_assertion(key, alg, auth, client, sig, 1'800'000'000);
  (void)mq::read_der(key);
  (void)mq::base64url_decode(std::string_view(reinterpret_cast<const char*>(client.data()), client.size()));
  return 0;
}
