// marrowquill-relay: forwards endpoint traffic for endpoints that cannot
// reach each other directly.
#include <csignal>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_server.hpp"

// Runs the relay on this one thread until SIGINT or SIGTERM. It returns 2 for a listen address
// that does not parse, 1 when the server cannot start and 0 after a signal.
int main(int argc, char** argv) {
  CLI::App app{"Relay server for marrowquill endpoints", "marrowquill-relay"};
  std::string listen = "127.0.0.1:3340";
  app.add_option("--listen", listen, "Address and port to listen on (ADDR:PORT)");
  std::string cert, key;
  auto* cert_opt = app.add_option("--tls-cert", cert, "Serve TLS with this PEM certificate (chain)");
  auto* key_opt = app.add_option("--tls-key", key, "The PEM private key of --tls-cert");
  // Each option requires the other, so the later test of cert alone also settles that a key was
  // given.
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  CLI11_PARSE(app, argc, argv);
  mq::log::init();
  auto at_addr = mq::p2p::parse_ip_port(listen);
  if (!at_addr) {
    std::cerr << mq::err("invalid listen address {:?}: expected ADDR:PORT", listen).report() << "\n";
    return 2;
  }
  boost::asio::io_context io(1);
  std::optional<mq::p2p::RelayTls> tls;
  if (!cert.empty()) tls = mq::p2p::RelayTls{cert, key};
  auto server = mq::p2p::RelayServer::start(io, {at_addr->first, at_addr->second}, tls);
  if (!server) {
    std::cerr << server.error().report() << "\n";
    return 1;
  }
  auto at = (*server)->local_endpoint();
  mq::log::get("marrowquilld::relay")->info("listening on {}:{}", at.address().to_string(), at.port());
  // The pending wait counts as work, so io.run() does not return before a signal arrives.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*server)->stop();
    // Makes run() return even if other handlers are still pending.
    io.stop();
  });
  io.run();
  return 0;
}
