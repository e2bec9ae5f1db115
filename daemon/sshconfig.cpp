/*
 * Builds the OpenSSH client configuration text that lets a machine reach the daemon under an alias
 * ending in .marrowquill. A host name is reduced to a plain ASCII label, and a relay given as text
 * is split into host and port and checked. The stanza builder then either has ssh run the local
 * executable as its proxy, or sends it through the relay as a jump host. It inserts the label and
 * endpoint id as given; only the relay is checked here.
 */
#include "daemon/sshconfig.hpp"

#include <fmt/format.h>

namespace mq::ssh {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes one UTF-8 sequence at `i`; invalid bytes read as U+FFFD, one at
// a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length, e.g. 0xE2 >> 4 is 14, so three bytes. A stray continuation
  // byte such as 0x80 matches no case and gets 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is decoded afresh and a
      // valid character there is not lost.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Text as a quoted string for error messages: quotes, backslashes and
// control characters escaped so that the message stays on one line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp == 0xFFFD ? static_cast<unsigned char>(s[start]) : cp));
        else
          out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

bool host_char(char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']'; }

}  // namespace

// Keeps only the part before the first dot, so "Build-Box.lan" gives "build-box". With nothing
// usable left, as for ".lan", the result is "host", never empty.
std::string host_label(std::string_view hostname) {
  std::string_view first = hostname.substr(0, hostname.find('.'));
  std::string label;
  for (size_t i = 0; i < first.size();) {
    char32_t cp = next_code_point(first, i);
    // Only two non-ASCII characters lower-case to ASCII letters: the
    // Kelvin sign and the capital I with a dot (whose combining dot is
    // dropped below anyway). Every other non-ASCII character is dropped.
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x130) cp = 'i';
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    // The range test must come before the narrowing cast: U+0161 cut to a char would be 0x61 and
    // pass as 'a'.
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
  // Text after the first colon is a port only if it is all digits; otherwise the whole stays the
  // host, so a bare "::1" keeps its colons.
  bool has_port = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  out.host = std::string(has_port ? rest.substr(0, colon) : rest);
  if (has_port) out.port = std::string(digits);

  if (out.host.empty()) return err("relay {} names no host", quoted(spec));
  // A leading '-' could be taken for an option where the host ends up on a command line.
  if (out.host.front() == '-') return err("relay host {} must not start with '-'", quoted(out.host));
  // The host is written unquoted into the stanza, where a line break would start a new directive
  // and ssh would expand a '%'.
  for (char c : out.host)
    if (!host_char(c))
      return err("relay host {} may contain only letters, digits, '.', '-', '_', ':', '[' and ']'", quoted(out.host));
  return out;
}

// Unset, empty and exactly "none" all mean a direct connection; "None" would be parsed as a host.
bool relay_is_none(const std::optional<std::string>& relay) { return !relay || relay->empty() || *relay == "none"; }

Result<std::string> ssh_config_stanza(std::string_view label, std::string_view endpoint_id,
                                      const std::optional<std::string>& relay) {
  std::string dir = fmt::format("~/.ssh/marrowquill/{}", label);
  if (relay_is_none(relay)) {
    // ssh replaces %h with the HostName value, so the proxy command receives the endpoint id, not
    // the alias.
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
  // ProxyJump names the second Host block, which gives the jump its own address, port and
  // certificate; the port falls back to 22.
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
