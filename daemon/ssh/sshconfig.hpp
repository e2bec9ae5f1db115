#pragma once
// The host label of a machine and the ssh configuration stanza an enrolled
// client installs to reach its daemon, directly or through an SSH relay.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace mq::ssh {

// Lower-case ASCII letters, digits, '-' and '_' of the host name's first
// dot-separated part; "host" when nothing is left.
std::string host_label(std::string_view hostname);

struct RelaySpec {
  std::string host;
  std::optional<std::string> port;  // digits only
};

// "[user@]host[:port]": the user part is dropped; a ':' followed by digits
// alone separates the port. The result goes into ssh configuration and
// shell commands, so a host with anything but the characters of a host
// name or an IP address (letters, digits, '.', '-', '_', ':', '[', ']') is
// refused, as is an empty host or one that starts with '-'.
Result<RelaySpec> parse_relay_spec(std::string_view spec);

// True for an absent relay, an empty text and exactly "none".
bool relay_is_none(const std::optional<std::string>& relay);

// The stanza for `label`, each line ended by LF; fails only for a relay
// that parse_relay_spec refuses.
Result<std::string> ssh_config_stanza(std::string_view label, std::string_view endpoint_id,
                                      const std::optional<std::string>& relay);

}  // namespace mq::ssh
