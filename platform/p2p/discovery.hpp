#pragma once
// DNS discovery: an endpoint publishes where it can be reached under its id
// in a DNS zone, and a dialler that knows nothing but the id looks it up.
//
// The records are TXT records at "<id>.<zone>", one entry per record:
// "relay=<relay url>" and "addr=<ip:port>". The id is written in base32
// (lower case, no padding: 52 characters), since its 64 hex digits do not
// fit in one DNS label. An entry of another kind is ignored, so that later
// kinds can be added without breaking older diallers.
//
// Nothing in DNS is trusted beyond a hint: the QUIC handshake still proves
// the peer holds the id, so a forged record can only send a dial astray.
//
// Publishing is a DNS UPDATE signed with TSIG that replaces the name's TXT
// records; looking up is a plain TXT query, so any resolver that reaches the
// zone serves it. Both run on the caller's executor with a deadline and
// never block a thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/base/error.hpp"
#include "platform/p2p/identity.hpp"

namespace mq::p2p {

struct EndpointAddr;

namespace dns {

// Where diallers look ids up.
struct LookupOptions {
  // The DNS server asked (an authoritative server of the zone or a resolver).
  boost::asio::ip::udp::endpoint server;
  std::string zone;
  // For the whole lookup, retries included; a dial waits this long at most
  // before it falls back to its own relays.
  std::chrono::milliseconds timeout{1500};
};

// Where and how an endpoint publishes its address.
struct PublishOptions {
  // The zone's primary server, which takes updates.
  boost::asio::ip::udp::endpoint server;
  std::string zone;
  // The TSIG key: its name and algorithm as the server knows them, and a file
  // holding its base64 secret (read at bind time; the secret is never logged
  // nor put into an error).
  std::string key_name;
  std::string key_algorithm = "hmac-sha256";
  std::string key_file;
  std::chrono::seconds ttl{60};
  std::chrono::milliseconds timeout{3000};
};

// The name an id's records live at.
std::string record_name(const EndpointId& id, std::string_view zone);

// The TXT entries that stand for `addr`, at most as many as a dialler reads.
std::vector<std::string> entries_of(const EndpointAddr& addr);
// The address the entries describe. Entries that do not parse are skipped,
// addresses that can never be a peer (unspecified, 0.0.0.0/8, multicast) are
// dropped, repeats are kept once, and beyond the limits the rest is ignored.
EndpointAddr addr_of(const EndpointId& id, const std::vector<std::string>& entries);

// The relay URLs and direct addresses one endpoint publishes and a dialler
// reads. What is past the limits is not written and, read, is ignored, so
// that a record that lists more costs a dialler no more than this.
inline constexpr std::size_t kMaxRelays = 4;
inline constexpr std::size_t kMaxAddresses = 16;

// A TSIG key with its secret in memory.
class Key {
 public:
  static Result<Key> load(const PublishOptions& options);
  const std::string& name() const { return name_; }
  const std::string& algorithm() const { return algorithm_; }
  const std::string& secret_base64() const { return secret_; }

 private:
  std::string name_, algorithm_, secret_;
};

// Replaces the TXT records of `addr.id` with those for `addr`.
boost::asio::awaitable<Status> publish(boost::asio::any_io_executor ex, const PublishOptions& options,
                                       const Key& key, const EndpointAddr& addr);

// What the zone says about `id`; fails when the server does not answer in
// time, refuses, or knows no address for it.
boost::asio::awaitable<Result<EndpointAddr>> lookup(boost::asio::any_io_executor ex, const LookupOptions& options,
                                                    const EndpointId& id);

}  // namespace dns
}  // namespace mq::p2p
