#pragma once
// knotd as the DNS server of the discovery suites and benchmark: on a free
// loopback port, serving one zone that takes updates signed with a test key.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/p2p/discovery.hpp"
#include "platform/p2p/endpoint.hpp"
#include "tests/support/process.hpp"

namespace mq::p2p::test {

inline constexpr const char* kZone = "p2p.test";
inline constexpr const char* kKeyName = "mq-test";
inline constexpr const char* kSecret = "bXEtdGVzdC1rZXktc2VjcmV0LWZvci1kbnMtdXBkYXRlcyE=";
inline constexpr const char* kOtherSecret = "YW5vdGhlci1zZWNyZXQtdGhhdC1rbm90LWRvZXMtbm90LWtub3c=";

inline std::string knotd_path() {
  for (const char* p : {"/usr/sbin/knotd", "/usr/bin/knotd"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A loopback port free for both UDP and TCP, as a DNS server takes both.
inline std::uint16_t free_dns_port() {
  namespace asio = boost::asio;
  asio::io_context io;
  for (;;) {
    asio::ip::udp::socket u(io, {asio::ip::address_v4::loopback(), 0});
    auto port = u.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4());
    t.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return port;
  }
}

// knotd on a free loopback port, serving one zone that takes updates signed
// with the test's key.
class Knot {
 public:
  using udp = boost::asio::ip::udp;
  Knot() : port_(free_dns_port()) {
    std::filesystem::create_directory(dir_.file("db"));  // the journal that updates go to
    std::ofstream(dir_.file("zone")) << "$ORIGIN " << kZone << ".\n$TTL 60\n"
                                     << "@ SOA ns admin 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n";
    std::ofstream(dir_.file("knot.conf"))
        << "server:\n  listen: 127.0.0.1@" << port_ << "\n  rundir: " << dir_.path().string()
        << "\n  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n"
        << "control:\n  listen: " << dir_.file("knot.sock") << "\n"
        << "log:\n  - target: " << dir_.file("knot.log") << "\n    any: info\n"
        << "database:\n  storage: " << dir_.file("db") << "\n"
        << "key:\n  - id: " << kKeyName << "\n    algorithm: hmac-sha256\n    secret: " << kSecret << "\n"
        << "acl:\n  - id: updates\n    key: " << kKeyName << "\n    action: update\n"
        << "zone:\n  - domain: " << kZone << "\n    storage: " << dir_.path().string()
        << "\n    file: zone\n    acl: updates\n";
    child_.emplace(std::vector<std::string>{knotd_path(), "-c", dir_.file("knot.conf")});
  }
  // True once the server answers for its zone (a name in it that does not
  // exist), within `limit`.
  bool wait_ready(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    dns::LookupOptions o{address(), kZone, std::chrono::milliseconds(200)};
    while (std::chrono::steady_clock::now() < deadline) {
      boost::asio::io_context io;
      auto f = boost::asio::co_spawn(io, [](dns::LookupOptions o) -> Task<std::string> {
        auto r = co_await dns::lookup(co_await boost::asio::this_coro::executor, o, SecretKey::generate().public_key());
        co_return r.ok() ? "" : r.error().root();
      }(o), boost::asio::use_future);
      io.run();
      if (f.get() == "no such name") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  udp::endpoint address() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
  std::string log() const { return mq::testing::read_file(dir_.file("knot.log")); }
  std::string key_file(const std::string& secret) const {
    auto path = dir_.file("key-" + std::to_string(std::hash<std::string>{}(secret)));
    std::ofstream(path) << secret << "\n";
    return path;
  }

 private:
  mq::testing::TempDir dir_{"mq-knot"};
  std::uint16_t port_;
  std::optional<mq::testing::PipedChild> child_;
};

}  // namespace mq::p2p::test
