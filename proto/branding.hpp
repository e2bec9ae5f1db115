#pragma once
// The product's constant record. The same daemon and client code serves a
// sibling sandbox product, which passes its own record.
#include <optional>
#include <string>

namespace mq {

struct Branding {
  std::string name;                               // command name, product name in messages
  std::string dot_dir;                            // state directory under HOME
  std::string home_env;                           // variable naming the state directory
  std::optional<std::string> sandbox_socket_env;  // overrides the control socket in sandboxes
  bool sandbox_product = false;                   // changes the top-level help text
};

inline const Branding& marrowquill_branding() {
  static const Branding b{"marrowquill", ".marrowquill", "MARROWQUILL_HOME", std::nullopt, false};
  return b;
}

}  // namespace mq
