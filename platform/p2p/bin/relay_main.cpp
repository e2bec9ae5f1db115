// marrowquill-relay: forwards endpoint traffic for endpoints that cannot
// reach each other directly.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_server.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Relay server for marrowquill endpoints", "marrowquill-relay"};
  std::string listen = "127.0.0.1:3340";
  app.add_option("--listen", listen, "Address and port to listen on (ADDR:PORT)");
  CLI11_PARSE(app, argc, argv);
  mq::log::init();
  auto at_addr = mq::p2p::parse_ip_port(listen);
  if (!at_addr) {
    std::cerr << mq::err("invalid listen address {:?}: expected ADDR:PORT", listen).report() << "\n";
    return 2;
  }
  boost::asio::io_context io(1);
  auto server = mq::p2p::RelayServer::start(io, {at_addr->first, at_addr->second});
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
