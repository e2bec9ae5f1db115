#pragma once
// The relay's UDP side: on the relay's port it tells every endpoint which
// address its datagrams arrive from, the public address a NAT gave it. The
// endpoint offers that address to peers for hole punching.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/base/error.hpp"

namespace mq::p2p {

class AddressReflector {
 public:
  static Result<std::shared_ptr<AddressReflector>> start(boost::asio::io_context& io,
                                                         boost::asio::ip::udp::endpoint at);
  virtual ~AddressReflector() = default;
  virtual void stop() = 0;
};

}  // namespace mq::p2p
