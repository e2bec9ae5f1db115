// The executable as the pipe tests run it: the same program, except that its
// viewers' pipes may go to the HOST:PORT given as the first argument (a
// server on loopback) instead of the product's one external host.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "daemon/cli/cli.hpp"
#include "daemon/daemon.hpp"
#include "proto/branding.hpp"

int main(int argc, char** argv) {
  std::string_view dest = argc > 1 ? argv[1] : "";
  auto colon = dest.rfind(':');
  uint16_t port = 0;
  if (colon == std::string_view::npos ||
      std::from_chars(dest.data() + colon + 1, dest.data() + dest.size(), port).ec != std::errc()) {
    std::fprintf(stderr, "usage: %s HOST:PORT ARGS...\n", argv[0]);
    return 2;
  }
  mq::Branding branding = mq::marrowquill_branding();
  branding.pipe_host = std::string(dest.substr(0, colon));
  branding.pipe_port = port;
  argv[1] = argv[0];
  return mq::run_cli(branding, argc - 1, argv + 1, mq::start_daemon);
}
