#pragma once
// The relay server: forwards QUIC datagrams between endpoints that cannot
// reach each other directly, keyed by endpoint id. An endpoint is only
// registered after it signed a fresh challenge with its key, so nobody can
// receive another endpoint's traffic. Runs on the caller's io_context.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.hpp"

namespace mq::p2p {

// PEM files of the certificate (chain) and key a relay serves TLS with.
struct RelayTls {
  std::string certificate_file;
  std::string key_file;
};

// Bytes the relay holds for endpoints that read slower than they are sent
// to. Past a client's share its new messages are dropped, as a congested
// network would drop them (QUIC recovers); past the total, the client with
// the most queued is closed, so that clients that never read cannot run the
// relay out of memory.
struct RelayQueues {
  std::size_t per_client = 4u << 20;
  std::size_t total = 64u << 20;
};

class RelayServer {
 public:
  // With `tls`, every connection speaks TLS (the relay's URL is https).
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::io_context& io,
                                                    boost::asio::ip::tcp::endpoint listen,
                                                    std::optional<RelayTls> tls = std::nullopt,
                                                    RelayQueues queues = {});
  virtual ~RelayServer() = default;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Stops accepting and drops every endpoint.
  virtual void stop() = 0;
};

}  // namespace mq::p2p
