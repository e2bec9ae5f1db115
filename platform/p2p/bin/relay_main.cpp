// marrowquill-relay: forwards endpoint traffic for endpoints that cannot
// reach each other directly.
#include <algorithm>
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/base/log.hpp"
#include "platform/p2p/relay_server.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Relay server for marrowquill endpoints", "marrowquill-relay"};
  std::string listen = "127.0.0.1:3340";
  app.add_option("--listen", listen, "Address and port to listen on (ADDR:PORT)");
  CLI11_PARSE(app, argc, argv);
  mq::log::init();
  auto colon = listen.rfind(':');
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  unsigned long port = 0;
  if (colon != std::string::npos) {
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addr = boost::asio::ip::make_address(host, ec);
    // Plain decimal only: stoul would take "1 2" as 1 and "+5" as 5.
    std::string digits = listen.substr(colon + 1);
    bool decimal = !digits.empty() && digits.size() <= 5 &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    port = decimal ? std::stoul(digits) : 70000;
  }
  if (colon == std::string::npos || ec || port > 65535) {
    std::cerr << mq::err("invalid listen address {:?}: expected ADDR:PORT", listen).report() << "\n";
    return 2;
  }
  boost::asio::io_context io(1);
  auto server = mq::p2p::RelayServer::start(io, {addr, static_cast<unsigned short>(port)});
  if (!server) {
    std::cerr << server.error().report() << "\n";
    return 1;
  }
  auto at = (*server)->local_endpoint();
  mq::log::get("marrowquilld::relay")->info("listening on {}:{}", at.address().to_string(), at.port());
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*server)->stop();
    io.stop();
  });
  io.run();
  return 0;
}
