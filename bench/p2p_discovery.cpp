// What DNS discovery costs against knotd on loopback: one lookup, one signed
// update, and a dial by id alone (lookup, probe, handshake) next to a dial
// by full address.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/p2p/discovery.hpp"
#include "bench/block_on.hpp"
#include "platform/p2p/endpoint.hpp"
#include "tests/p2p/knot.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using mq::bench::block_on;

namespace {

// Server, io_context and both option sets for one benchmark run. Publish and lookup name the same
// server and zone, so a record written through one can be found through the other. knot is
// declared first and therefore destroyed last, after io.
struct World {
  test::Knot knot;
  asio::io_context io;
  dns::PublishOptions publish;
  dns::LookupOptions lookup;

  World() {
    if (!knot.wait_ready(std::chrono::seconds(10))) std::abort();
    publish.server = lookup.server = knot.address();
    publish.zone = lookup.zone = test::kZone;
    publish.key_name = test::kKeyName;
    publish.key_file = knot.key_file(test::kSecret);
  }
  // The default argument is evaluated at every call, so two calls without a secret give two
  // identities. Port 0 lets the system pick a free port, so server and client can both bind on
  // loopback.
  BindOptions options(SecretKey secret = SecretKey::generate()) {
    BindOptions o;
    o.secret = secret;
    o.alpns = {"bench/0"};
    o.relay_urls = std::vector<std::string>{};
    o.bind_address = {asio::ip::address_v4::loopback(), 0};
    return o;
  }
  Endpoint bind(BindOptions o) {
    auto ep = block_on(io, Endpoint::bind(std::move(o)));
    if (!ep) std::abort();
    return *ep;
  }
};

// Content for a record only: no benchmark dials this address, which lies in a range reserved for
// documentation.
EndpointAddr sample(const EndpointId& id, std::uint16_t port) {
  return {id, {"https://relay.example/"}, {asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), port)}};
}

void BM_Publish(benchmark::State& state) {
  World w;
  // Loaded once, ahead of the loop, so reading the key file stays out of the measured time.
  auto key = dns::Key::load(w.publish);
  if (!key) std::abort();
  auto id = SecretKey::generate().public_key();
  std::uint16_t port = 1;
  for (auto _ : state) {
    // The port goes up with each update (1, 2, 3 and so on), so every record differs from the one
    // before it; after 65535 it wraps to 0.
    auto st = block_on(w.io, dns::publish(w.io.get_executor(), w.publish, *key, sample(id, port++)));
    if (!st) state.SkipWithError(st.error().to_string().c_str());
  }
}

void BM_Lookup(benchmark::State& state) {
  World w;
  auto key = dns::Key::load(w.publish);
  auto id = SecretKey::generate().public_key();
  // The record has to exist before the first lookup. The test of key comes first because *key is
  // only valid once it passed.
  if (!key || !block_on(w.io, dns::publish(w.io.get_executor(), w.publish, *key, sample(id, 9)))) std::abort();
  for (auto _ : state) {
    auto found = block_on(w.io, dns::lookup(w.io.get_executor(), w.lookup, id));
    if (!found) state.SkipWithError(found.error().to_string().c_str());
  }
}

// Each iteration dials anew and closes; the server takes and drops.
void dial(benchmark::State& state, bool by_id) {
  World w;
  auto server_opts = w.options();
  server_opts.dns_publish = w.publish;
  auto server = w.bind(std::move(server_opts));
  // The endpoint is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
  // while the lambda object is gone after this statement.
  asio::co_spawn(w.io, [](Endpoint ep) -> Task<void> {
    while (co_await ep.accept()) {
    }
  }(server), asio::detached);
  auto addr = server.address().second;
  for (;;) {  // until the server's record is there
    auto found = block_on(w.io, dns::lookup(w.io.get_executor(), w.lookup, server.id()));
    // Finding some record is not enough. It must equal addr, so that both kinds of dial start from
    // the same published address.
    if (found && *found == addr) break;
  }
  auto client_opts = w.options();
  // The client that dials by full address gets no lookup options, which leaves DNS out of its
  // figure.
  if (by_id) client_opts.dns_lookup = w.lookup;
  auto client = w.bind(std::move(client_opts));
  for (auto _ : state) {
    auto c = by_id ? block_on(w.io, client.connect(server.id(), "bench/0"))
                   : block_on(w.io, client.connect(addr, "bench/0"));
    if (!c) {
      state.SkipWithError(c.error().to_string().c_str());
      // Leaves before c->close, since a failed dial holds no connection to close.
      break;
    }
    c->close(0, "");
  }
  // Both closes run on w.io, so they have to finish before World goes out of scope.
  block_on(w.io, client.close(std::chrono::milliseconds(0)));
  block_on(w.io, server.close(std::chrono::milliseconds(0)));
  wait_for_endpoint_threads(std::chrono::seconds(5));
}

void BM_DialByFullAddress(benchmark::State& state) { dial(state, false); }
void BM_DialByIdThroughDns(benchmark::State& state) { dial(state, true); }

}  // namespace

// Real time, because knotd works in a process of its own and this thread's CPU time would miss it.
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Lookup)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DialByFullAddress)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DialByIdThroughDns)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
