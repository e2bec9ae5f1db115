/*
 * Derives a machine's short label, splits a relay address and writes the ssh configuration that
 * uses both. The label names the Host entry and the client directory, so the same host name must
 * give the same label wherever files are placed. A relay passes through parse_relay_spec before it
 * reaches the stanza, which is what keeps spaces and line ends out of the configuration.
 */
#include "daemon/ssh/sshconfig.hpp"

#include "daemon/core/sshtext.hpp"
#include "platform/base/utf8.hpp"

#include <fmt/format.h>

namespace mq::ssh {

namespace {

// Compares ranges directly, so the result does not depend on the locale.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The colon and brackets admit IPv6 addresses.
bool host_char(char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']'; }

}  // namespace

// "Build-Box.example.org" gives "build-box"; a name without a dot is used whole.
std::string host_label(std::string_view hostname) {
  std::string_view first = hostname.substr(0, hostname.find('.'));
  std::string label;
  for (size_t i = 0; i < first.size();) {
    auto decoded = utf8::decode(first, i);
    if (!decoded) {
      // Skips a single byte that does not decode, so that the rest of the name still counts.
      ++i;
      continue;
    }
    char32_t cp = *decoded;
    // Only two non-ASCII characters lower-case to ASCII letters: the
    // Kelvin sign and the capital I with a dot (whose combining dot is
    // dropped below anyway). Every other non-ASCII character is dropped.
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x130) cp = 'i';
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    // The range test must precede the cast: U+0161 cut to one byte would otherwise pass as 'a'.
    if (cp < 0x80 && (ascii_alnum(static_cast<char>(cp)) || cp == '-' || cp == '_')) label.push_back(static_cast<char>(cp));
  }
  return label.empty() ? "host" : label;
}

Result<RelaySpec> parse_relay_spec(std::string_view spec) {
  std::string_view rest = spec;
  if (size_t at = rest.find('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  RelaySpec out;
  size_t colon = rest.find(':');
  std::string_view digits = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  bool has_port = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  out.host = std::string(has_port ? rest.substr(0, colon) : rest);
  if (has_port) out.port = std::string(digits);

  if (out.host.empty()) return err("relay {} names no host", quoted(spec));
  // Tested after the user part is gone, so "ops@-x" is refused too; a leading '-' could be read as
  // a command option.
  if (out.host.front() == '-') return err("relay host {} must not start with '-'", quoted(out.host));
  for (char c : out.host)
    if (!host_char(c))
      return err("relay host {} may contain only letters, digits, '.', '-', '_', ':', '[' and ']'", quoted(out.host));
  return out;
}

// The match is exact: "None" is taken as a relay host.
bool relay_is_none(const std::optional<std::string>& relay) { return !relay || relay->empty() || *relay == "none"; }

Result<std::string> ssh_config_stanza(std::string_view label, std::string_view endpoint_id,
                                      const std::optional<std::string>& relay) {
  // The directory the enrolment script and the scp command fill, so the paths must agree.
  std::string dir = fmt::format("~/.ssh/marrowquill/{}", label);
  if (relay_is_none(relay)) {
    return fmt::format(
        "Host {0}.marrowquill\n"
        "  HostName {1}\n"
        "  User cc\n"
        "  # No relay: the local marrowquill executable dials the daemon over the peer-to-peer endpoint.\n"
        "  ProxyCommand marrowquill ssh-proxy %h\n"
        "  CertificateFile {2}/cert.pub\n"
        "  UserKnownHostsFile {2}/known_hosts\n"
        "  RequestTTY yes\n",
        label, endpoint_id, dir);
  }
  RelaySpec spec = MQ_TRY(parse_relay_spec(*relay));
  // ProxyJump names the second Host entry, through which ssh learns the relay's real host, port
  // and certificate. HostName is the endpoint id because the known-hosts line is filed under it. A
  // relay without a port gets 22.
  return fmt::format(
      "Host {0}.marrowquill\n"
      "  HostName {1}\n"
      "  User cc\n"
      "  ProxyJump cc@{0}.relay.marrowquill\n"
      "  CertificateFile {2}/cert.pub\n"
      "  UserKnownHostsFile {2}/known_hosts\n"
      "  RequestTTY yes\n"
      "Host {0}.relay.marrowquill\n"
      "  HostName {3}\n"
      "  Port {4}\n"
      "  User cc\n"
      "  CertificateFile {2}/cert.pub\n"
      "  UserKnownHostsFile {2}/known_hosts\n",
      label, endpoint_id, dir, spec.host, spec.port.value_or("22"));
}

}  // namespace mq::ssh
