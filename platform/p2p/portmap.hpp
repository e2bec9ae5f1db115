#pragma once
// Port mapping: asks the gateway a NAT sits on (NAT-PMP, then UPnP IGD) to
// forward a public UDP port to the endpoint's socket, so that peers can
// reach it directly even through a NAT that maps every destination anew.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "platform/base/error.hpp"

namespace mq::p2p::portmap {

struct Mapping {
  boost::asio::ip::udp::endpoint external;
  std::string via;  // "NAT-PMP" or "UPnP IGD"
  // What removing a UPnP mapping needs again.
  std::string control_url, service_type;
};

// Blocks for a few seconds at most.
Result<Mapping> map_udp(std::uint16_t port, std::chrono::seconds lifetime);
void unmap_udp(const Mapping& m, std::uint16_t port);

// Keeps a mapping for `port` on a thread of its own: renews it before it
// lapses, tries again later when no gateway answered, and removes it when
// dropped. `changed` runs on that thread with each new public address.
class PortMapper {
 public:
  using Changed = std::function<void(std::optional<boost::asio::ip::udp::endpoint>)>;
  PortMapper(std::uint16_t port, Changed changed);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

 private:
  void run();

  std::uint16_t port_;
  Changed changed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mq::p2p::portmap
