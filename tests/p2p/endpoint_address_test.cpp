// Addresses as ngtcp2 hands them over, turned into Asio endpoints.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/p2p/endpoint_state.hpp"

namespace mq::p2p {
namespace {

// ngtcp2 takes the length a path was given: a caller that passes the size
// of its whole sockaddr_storage gives more than any Asio endpoint holds.
TEST(EndpointOf, KeepsTheAddressWhateverLengthNgtcp2Reports) {
  sockaddr_storage v6_store{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&v6_store);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(4433);
  v6->sin6_addr = in6addr_loopback;
  sockaddr_storage v4_store{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&v4_store);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(53);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct Case {
    const char* name;
    sockaddr_storage* addr;
    std::size_t length;
    const char* address;
    unsigned short port;
  };
  const Case cases[] = {
      {"v6, its own length", &v6_store, sizeof(sockaddr_in6), "::1", 4433},
      {"v6, the storage's length", &v6_store, sizeof(sockaddr_storage), "::1", 4433},
      {"v4, its own length", &v4_store, sizeof(sockaddr_in), "127.0.0.1", 53},
      {"v4, the storage's length", &v4_store, sizeof(sockaddr_storage), "127.0.0.1", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ngtcp2_addr a{reinterpret_cast<ngtcp2_sockaddr*>(c.addr), static_cast<ngtcp2_socklen>(c.length)};
    udp::endpoint e = endpoint_of(a);
    EXPECT_EQ(e.address().to_string(), c.address);
    EXPECT_EQ(e.port(), c.port);
    EXPECT_LE(e.size(), e.capacity());
  }
}

}  // namespace
}  // namespace mq::p2p
