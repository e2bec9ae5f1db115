#pragma once
// The product's constant record. The same daemon and client code serves a
// sibling sandbox product, which passes its own record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mq {

// The one destination the product's pipes relay to.
inline constexpr std::string_view kRelayDestinationHost = "api.github.com";
inline constexpr uint16_t kRelayDestinationPort = 443;

struct Branding {
  std::string name;                               // command name, product name in messages
  std::string dot_dir;                            // state directory under HOME
  std::string home_env;                           // variable naming the state directory
  std::optional<std::string> sandbox_socket_env;  // overrides the control socket in sandboxes
  bool sandbox_product = false;                   // changes the top-level help text
  // The one host and port viewers' pipes may reach.
  std::string pipe_host{kRelayDestinationHost};
  uint16_t pipe_port = kRelayDestinationPort;
};

inline const Branding& marrowquill_branding() {
  static const Branding b{"marrowquill", ".marrowquill", "MARROWQUILL_HOME", std::nullopt, false};
  return b;
}

}  // namespace mq
