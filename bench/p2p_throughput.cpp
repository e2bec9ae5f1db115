// One stream carrying 1 GiB over loopback: QUIC direct, QUIC through a relay,
// and a plain TCP and a TLS-over-TCP copy as references, all in the same run.
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/block_on.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_server.hpp"
#include "tests/p2p/test_ca.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using mq::bench::block_on;

namespace {

// A whole number of the 1 MiB chunks used below (1024 of them). With a total that is no multiple,
// the send loops would overshoot and the acceptor's exact comparison would answer "n".
constexpr std::uint64_t kTotal = 1ull << 30;

// Callers pass either direct with no relay or a relay with direct off, so each benchmark leaves
// one kind of path open.
BindOptions opts(bool direct, std::vector<std::string> relays) {
  BindOptions o;
  o.secret = SecretKey::generate();
  o.alpns = {"bench/0"};
  o.relay_urls = std::move(relays);
  o.direct = direct;
  o.bind_address = {asio::ip::address_v4::loopback(), 0};
  return o;
}

// Sends kTotal bytes on one stream; the acceptor counts them and answers
// with one byte once it read the end.
Task<bool> transfer(Endpoint server, Endpoint client, EndpointAddr target) {
  auto ex = co_await asio::this_coro::executor;
  // The acceptor runs beside the client on the same executor. Its endpoint is passed as a
  // parameter so that it lives in the coroutine's frame, not in the temporary lambda.
  asio::co_spawn(ex, [](Endpoint server) -> Task<void> {
    auto c = co_await server.accept();
    if (!c) co_return;
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    std::vector<std::byte> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await s->recv.read(buf);
      // An error and the end of the stream both stop the count. A stream that broke off early
      // leaves got below kTotal, so the answer is "n" and the transfer counts as failed.
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)co_await s->send.write(got == kTotal ? "y" : "n");
    (void)co_await s->send.finish();
    (void)co_await c->closed();
  }(server), asio::detached);
  auto c = co_await client.connect(target, "bench/0");
  if (!c) co_return false;
  auto s = co_await c->open_bi();
  if (!s) co_return false;
  std::vector<std::byte> chunk(1 << 20, std::byte{'x'});
  for (std::uint64_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await s->send.write(chunk)) co_return false;
  (void)co_await s->send.finish();
  // Waiting for the answer makes the time run until the acceptor has read every byte, not just
  // until the last write was taken.
  auto answer = co_await s->recv.read_to_end(16);
  // The acceptor waits in closed() after answering, which keeps its side of the connection until
  // the answer was read here; this close ends that wait.
  c->close(0, "done");
  co_return answer && *answer == "y";
}

void BM_QuicDirect(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    // Endpoints are made anew in each iteration, so binding, handshake and closing count in the
    // time along with the copy.
    auto server = *block_on(io, Endpoint::bind(opts(true, {})));
    auto client = *block_on(io, Endpoint::bind(opts(true, {})));
    auto target = server.address().second;
    if (!block_on(io, transfer(server, client, target))) state.SkipWithError("transfer failed");
    block_on(io, client.close(std::chrono::milliseconds(0)));
    block_on(io, server.close(std::chrono::milliseconds(0)));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
}

void BM_QuicRelay(benchmark::State& state) {
  asio::io_context relay_io;
  // Bound to port 0, so the URL can only be built afterwards, from the port the relay really got.
  auto relay = *RelayServer::start(relay_io, {asio::ip::address_v4::loopback(), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()) + "/";
  // The relay has a thread and an io_context of its own, apart from the one the endpoints use. The
  // work guard keeps run() from returning when nothing is queued, so the thread ends only through
  // the stop posted below.
  std::thread relay_thread([&] {
    auto work = asio::make_work_guard(relay_io);
    relay_io.run();
  });
  asio::io_context io;
  for (auto _ : state) {
    auto server = *block_on(io, Endpoint::bind(opts(false, {url})));
    auto client = *block_on(io, Endpoint::bind(opts(false, {url})));
    (void)block_on(io, server.wait_online());
    (void)block_on(io, client.wait_online());
    // The target holds the server's id alone, with no relay URL and no direct address. With direct
    // paths off on both sides, the shared relay is what joins them, hence the two waits before the
    // dial.
    if (!block_on(io, transfer(server, client, EndpointAddr{server.id(), {}, {}})))
      state.SkipWithError("transfer failed");
    block_on(io, client.close(std::chrono::milliseconds(0)));
    block_on(io, server.close(std::chrono::milliseconds(0)));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
  // Posted so that the relay is stopped on the thread that runs it. The references stay valid
  // because the join below comes before either object is destroyed.
  asio::post(relay_io, [&] {
    relay->stop();
    relay_io.stop();
  });
  relay_thread.join();
}

void BM_TcpReference(benchmark::State& state) {
  asio::io_context io;
  using tcp = asio::ip::tcp;
  for (auto _ : state) {
    // Already listening once constructed, so the connect below succeeds even if the reader thread
    // has not reached accept yet.
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    std::thread reader([&] {
      auto s = acc.accept();
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      std::uint64_t got = 0;
      while (!ec) got += s.read_some(asio::buffer(buf), ec);
      benchmark::DoNotOptimize(got);
    });
    tcp::socket s(io);
    s.connect(acc.local_endpoint());
    std::vector<char> chunk(1 << 20, 'x');
    for (std::uint64_t sent = 0; sent < kTotal; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
    // Gives the reader its end of file, the error code that ends its loop. Without it the join
    // would wait forever, as s is closed only after the join, at the end of the iteration.
    s.shutdown(tcp::socket::shutdown_send);
    // Inside the loop, so the time covers the reader draining the last byte.
    reader.join();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
}

// The same copy through TLS 1.3 (what an https relay connection costs).
void BM_TlsTcpReference(benchmark::State& state) {
  using tcp = asio::ip::tcp;
  // mkdtemp writes the final name over the X characters, so it needs this writable string.
  auto pattern = (std::filesystem::temp_directory_path() / "p2p-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  mq::p2p::test::TestCa ca;
  ca.issue("IP:127.0.0.1", (dir / "cert.pem").string(), (dir / "key.pem").string());
  asio::ssl::context server_ctx(asio::ssl::context::tls_server), client_ctx(asio::ssl::context::tls_client);
  server_ctx.use_certificate_chain_file((dir / "cert.pem").string());
  server_ctx.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
  // The context has read both files by now, so the directory can go before the first handshake.
  std::filesystem::remove_all(dir);
  asio::io_context io;
  for (auto _ : state) {
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    // Both handshakes block until the other side replies, so server and client need separate
    // threads.
    std::thread reader([&] {
      asio::ssl::stream<tcp::socket> s(acc.accept(), server_ctx);
      s.handshake(asio::ssl::stream_base::server);
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      std::uint64_t got = 0;
      while (!ec) got += s.read_some(asio::buffer(buf), ec);
      benchmark::DoNotOptimize(got);
    });
    asio::ssl::stream<tcp::socket> s(io, client_ctx);
    s.next_layer().connect(acc.local_endpoint());
    s.handshake(asio::ssl::stream_base::client);
    std::vector<char> chunk(1 << 20, 'x');
    for (std::uint64_t sent = 0; sent < kTotal; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
    // The end is marked on the TCP socket beneath TLS, without a TLS closing message. The reader
    // stops on any error code, so this is enough to end its loop.
    s.next_layer().shutdown(tcp::socket::shutdown_send);
    reader.join();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kTotal));
}

}  // namespace

// One iteration moves the full 1 GiB. Real time matters because part of the work runs on other
// threads, which this thread's CPU time leaves out.
BENCHMARK(BM_TlsTcpReference)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TcpReference)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QuicDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QuicRelay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
