#pragma once
// The state directory and the machine's identity: a 32-byte Ed25519 secret
// from which the endpoint id, the SSH keys and the token MAC key derive.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "proto/branding.hpp"

namespace mq {

struct StateLocation {
  std::filesystem::path dir;
  std::optional<std::filesystem::path> daemon_socket;  // overrides dir/"sock"
};

// Resolves the state directory (--home, then the branding's home variable,
// then HOME/dot_dir) and creates it with mode 0700 when it is missing. An
// existing directory keeps its mode and is refused (check_private) when
// another user owns it or group or others may write to it.
Result<StateLocation> state_dir(const std::optional<std::filesystem::path>& home,
                                const Branding& branding);

std::filesystem::path control_socket_path(const StateLocation& loc);

class Identity {
 public:
  using Key = std::array<uint8_t, 32>;

  // The Ed25519 key pair whose seed is `secret`.
  static Identity from_secret(const Key& secret);

  const Key& secret() const { return secret_; }
  const Key& public_key() const { return public_; }
  // The endpoint id: the public key as 64 lowercase hex digits.
  std::string endpoint_id() const;

  bool operator==(const Identity& o) const { return secret_ == o.secret_; }

 private:
  Key secret_{};
  Key public_{};
};

inline constexpr const char* kIdentityFile = "identity.key";
inline constexpr const char* kIdentityOldFile = "identity.key.old";

// Loads dir/"identity.key", creating it (mode 0600) only when it does not exist.
Result<Identity> load_identity(const std::filesystem::path& dir);

// Moves the key aside to "identity.key.old", deletes the files that depend
// on it and creates a new identity.
Result<Identity> rotate_identity(const std::filesystem::path& dir);

}  // namespace mq
