#pragma once
// Ed25519 keys as endpoint identities. The endpoint id is the 32-byte public
// key, written as 64 lowercase hexadecimal digits.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace mq::p2p {

struct EndpointId {
  std::array<std::uint8_t, 32> bytes{};

  static Result<EndpointId> parse(std::string_view hex);
  std::string to_hex() const;
  // True for every encoding of a point of small order (the identity point
  // among them): nobody holds a secret key for one, and a signature that
  // verifies under it proves nothing.
  bool small_order() const;
  auto operator<=>(const EndpointId&) const = default;
};

// Checks an Ed25519 signature by `signer` over `message`; a signer of small
// order never verifies.
bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

class SecretKey {
 public:
  SecretKey() = default;
  // From the 32-byte seed (the identity the daemon keeps).
  static Result<SecretKey> from_seed(std::span<const std::uint8_t> seed);
  static SecretKey generate();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  const EndpointId& public_key() const { return public_; }
  bool valid() const { return valid_; }
  // A 64-byte Ed25519 signature over `message`.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  EndpointId public_;
  bool valid_ = false;
};

}  // namespace mq::p2p
