// What a stranger who knows the endpoint id can make the daemon hold before
// it says hello: a peer with a fresh key floods an unfinished hello and
// more streams, as an attacker would, and counts what the daemon took.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/viewer/viewer.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/ticket.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"
#include "tools/stranger.hpp"

namespace mq::testing {
namespace {

namespace asio = boost::asio;

// Each write waits until the one before it was acknowledged: what the
// stranger has written, less a piece per stream, the daemon has received.
constexpr std::size_t kPiece = 1024;
constexpr int kStreams = 4;

p2p::EndpointAddr address_of(const std::string& ticket_text) {
  auto ticket = ticket_from_string(ticket_text);
  EXPECT_OK(ticket);
  p2p::EndpointAddr addr;
  addr.id.bytes = ticket->endpoint_id;
  addr.relay_urls.assign(ticket->relay_urls.begin(), ticket->relay_urls.end());
  for (const auto& d : ticket->direct_addresses)
    if (!d.v6) addr.direct_addresses.emplace_back(asio::ip::address_v4({d.addr[0], d.addr[1], d.addr[2], d.addr[3]}), d.port);
  return addr;
}

// Runs `op` on `io` (run by another thread) and waits for its result.
template <typename T>
T run_on(asio::io_context& io, p2p::Task<T> op) {
  auto wrapped = [](p2p::Task<T> op) -> p2p::Task<std::optional<T>> { co_return co_await std::move(op); };
  return std::move(*asio::co_spawn(io, wrapped(std::move(op)), asio::use_future).get());
}

TEST(BeforeHello, AStrangersFloodIsHeldToOneStreamAndTheWindowUntilItsDeadline) {
  DaemonEnv env;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  const auto to = address_of(env.daemon().ticket());
  p2p::BindOptions opts;
  opts.secret = p2p::SecretKey::generate();
  opts.alpns = {daemon::kViewerAlpn};
  opts.relay_urls = to.relay_urls;
  opts.limits.send_buffer = kPiece;
  auto ep = run_on(io, [](p2p::BindOptions o) -> p2p::Task<Result<p2p::Endpoint>> {
    co_return co_await p2p::Endpoint::bind(std::move(o));
  }(std::move(opts)));
  ASSERT_OK(ep);
  auto conn = run_on(io, [](p2p::Endpoint e, p2p::EndpointAddr a) -> p2p::Task<Result<p2p::Connection>> {
    co_return co_await e.connect(a, daemon::kViewerAlpn);
  }(*ep, to));
  ASSERT_OK(conn);

  auto count = std::make_shared<viewer::FloodCount>();
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(io, viewer::flood_before_hello(*conn, i, kPiece, count), asio::detached);
  // The daemon ends it at the hello deadline; the flood has had all that
  // time to get in.
  auto closed =
      run_on(io, [](p2p::Connection c) -> p2p::Task<p2p::CloseInfo> { co_return co_await c.closed(); }(*conn));
  EXPECT_EQ(closed.reason, "bye") << closed.to_string();
  EXPECT_LE(count->written.load(), daemon::kBeforeHelloWindow + kStreams * kPiece);
  EXPECT_EQ(count->opened.load(), 1);
  EXPECT_TRUE(env.daemon().wait_log("closed: hello timeout")) << env.daemon().log();

  run_on(io, [](p2p::Endpoint e) -> p2p::Task<bool> {
    co_await e.close(std::chrono::milliseconds(0));
    co_return true;
  }(*ep));
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace mq::testing
