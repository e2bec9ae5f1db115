#pragma once
// Connect tickets: everything a viewer needs to reach this machine and be let
// in, exchanged as text ("marrowquill" + lower-case base32 of a packed
// Cap'n Proto record).
#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/schema.capnp.h"

namespace mq {

inline constexpr std::string_view kTicketPrefix = "marrowquill";

// An IP socket address; ordered IPv4 before IPv6, then address, then port.
struct SocketAddress {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;

  // "192.0.2.7:41641" or "[2001:db8::1]:41641".
  static Result<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;
};

// Parses a URL and gives its serialised form. URLs of http, https, ws, wss
// and ftp are parsed as the URL Standard does, so the form is the one a
// browser gives: any run of slashes or backslashes after the scheme, a
// lower-case or punycode host, no default port, backslashes in the path as
// slashes, "/" for an empty path, dot segments resolved, and what must be
// escaped percent-encoded while every escape written stays as it is. Other
// schemes are read as generic URIs with only the scheme lower-cased.
Result<std::string> normalize_url(std::string_view text);

// True when the 32 bytes decode to a point of the Ed25519 curve.
bool is_ed25519_point(std::span<const uint8_t> key);

struct ConnectTicket {
  wire::AccessMode mode = wire::AccessMode::READ_WRITE;
  uint64_t expires = 0;
  std::array<uint8_t, 32> endpoint_id{};
  std::set<std::string> relay_urls;          // serialised URLs
  std::set<SocketAddress> direct_addresses;
  std::vector<uint8_t> token;

  bool operator==(const ConnectTicket&) const = default;
};

std::vector<uint8_t> ticket_to_bytes(const ConnectTicket& t);
std::string ticket_to_string(const ConnectTicket& t);
Result<ConnectTicket> ticket_from_bytes(std::span<const uint8_t> bytes);
Result<ConnectTicket> ticket_from_string(std::string_view text);
// The error for bytes that are not a valid ticket.
Error ticket_parse_error();

}  // namespace mq
