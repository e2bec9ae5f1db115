#include "platform/p2p/discovery.hpp"

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/p2p/endpoint_fixture.hpp"
#include "tests/p2p/knot.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;
using namespace mq::p2p::test;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

namespace {

class DiscoveryTest : public P2pTest {
 protected:
  void SetUp() override {
    if (knotd_path().empty()) GTEST_SKIP() << "knotd (Debian's knot) is not installed";
    knot_.emplace();
    ASSERT_TRUE(knot_->wait_ready(10s)) << "knotd did not come up:\n" << knot_->log();
  }

  dns::LookupOptions lookup_options() const { return {knot_->address(), kZone, 1000ms}; }
  dns::PublishOptions publish_options(const std::string& secret = kSecret, const std::string& key = kKeyName) const {
    dns::PublishOptions p;
    p.server = knot_->address();
    p.zone = kZone;
    p.key_name = key;
    p.key_file = knot_->key_file(secret);
    return p;
  }

  mq::Result<EndpointAddr> lookup_with(dns::LookupOptions o, const EndpointId& id) {
    return run([](dns::LookupOptions o, EndpointId id) -> Task<mq::Result<EndpointAddr>> {
      co_return co_await dns::lookup(co_await asio::this_coro::executor, o, id);
    }(std::move(o), id));
  }
  mq::Result<EndpointAddr> lookup_now(const EndpointId& id) { return lookup_with(lookup_options(), id); }
  mq::Status publish_with(dns::PublishOptions o, const EndpointAddr& addr) {
    auto key = dns::Key::load(o);
    if (!key.ok()) return std::move(key).error();
    return run([](dns::PublishOptions o, dns::Key k, EndpointAddr a) -> Task<mq::Status> {
      co_return co_await dns::publish(co_await asio::this_coro::executor, o, k, a);
    }(std::move(o), *key, addr));
  }

  // Waits until what the zone holds for the endpoint matches `want` (an
  // address with nothing in it: until the lookup fails); publishing follows
  // an address change a moment later.
  void expect_published(const EndpointAddr& want) {
    bool gone = want.relay_urls.empty() && want.direct_addresses.empty();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    mq::Result<EndpointAddr> got = mq::err("not looked up");
    while (std::chrono::steady_clock::now() < deadline) {
      got = lookup_now(want.id);
      if (gone ? !got.ok() : got.ok() && *got == want) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "records never matched: " << (got.ok() ? "other addresses" : got.error().to_string())
                  << "\n" << knot_->log();
  }

  // Dials `id` from a fresh endpoint that looks ids up in the test's zone and
  // has no relay of its own, then checks a round trip.
  Connection dial_by_id(const EndpointId& id, bool direct, const std::string& text) {
    auto o = options(direct);
    o.dns_lookup = lookup_options();
    auto client = bind(std::move(o));
    auto conn = run(client.connect(id, "marrowquill/0"));
    EXPECT_OK(conn);
    if (!conn.ok()) return {};
    EXPECT_EQ(*run(round_trip(*conn, text)), text);
    return *conn;
  }

  std::optional<Knot> knot_;
};

// What a dialler reads from records it did not write: anything that is not
// a usable relay or peer address goes, and a flood of entries stops at the
// limits.
TEST(DnsRecords, EntriesRoundTripAndHostileOnesAreDropped) {
  auto id = SecretKey::generate().public_key();
  EndpointAddr full{id,
                    {"http://relay.example:3340/", "https://r2.example/"},
                    {udp::endpoint(asio::ip::make_address("192.0.2.7"), 4433),
                     udp::endpoint(asio::ip::make_address("2001:db8::1"), 1)}};
  EXPECT_EQ(dns::addr_of(id, dns::entries_of(full)), full);

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("addr=192.0.2." + std::to_string(i + 1) + ":7");
  for (int i = 0; i < 10; ++i) many.push_back("relay=http://r" + std::to_string(i) + ".example/");
  auto capped = dns::addr_of(id, many);
  EXPECT_EQ(capped.direct_addresses.size(), dns::kMaxAddresses);
  EXPECT_EQ(capped.relay_urls.size(), dns::kMaxRelays);

  struct Case {
    const char* entry;
    std::size_t relays, addresses;
  } cases[] = {
      {"addr=192.0.2.1:9", 0, 1},
      {"relay=HTTP://Relay.Example:80", 1, 0},
      {"addr=[2001:db8::2]:9", 0, 1},
      {"", 0, 0},
      {"addr", 0, 0},
      {"addr=", 0, 0},
      {"addr=192.0.2.1:70000", 0, 0},
      {"addr=192.0.2.1", 0, 0},
      {"addr= 192.0.2.1:9", 0, 0},
      {"addr=0.0.0.0:9", 0, 0},
      {"addr=0.0.0.3:1", 0, 0},  // stands for a relay route inside an endpoint
      {"addr=224.0.0.1:9", 0, 0},
      {"addr=[::]:9", 0, 0},
      {"relay=ftp://relay.example/", 0, 0},
      {"relay=", 0, 0},
      {"Relay=http://relay.example/", 0, 0},
      {"ttl=5", 0, 0},
  };
  for (auto& c : cases) {
    auto a = dns::addr_of(id, {c.entry, c.entry});  // a repeat counts once
    EXPECT_EQ(a.relay_urls.size(), c.relays) << c.entry;
    EXPECT_EQ(a.direct_addresses.size(), c.addresses) << c.entry;
  }
}

TEST(DnsRecords, NameIsOneLabelUnderTheZone) {
  auto id = SecretKey::generate().public_key();
  auto name = dns::record_name(id, "P2P.Example.");
  ASSERT_TRUE(name.ends_with(".p2p.example")) << name;
  auto label = name.substr(0, name.find('.'));
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << label;
  EXPECT_EQ(dns::record_name(id, "p2p.example"), name);
  EXPECT_NE(dns::record_name(SecretKey::generate().public_key(), "p2p.example"), name);
}

// Neither side has a route to the other but what the zone says: without the
// lookup the dial has no address and no relay.
TEST_F(DiscoveryTest, DialByIdAloneConnectsThroughThePublishedAddress) {
  RelayThread relay;
  struct Case {
    const char* what;
    bool direct;
  } cases[] = {{"direct address", true}, {"relay url", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server_opts = options(c.direct, c.direct ? std::vector<std::string>{} : std::vector<std::string>{relay.url()});
    server_opts.dns_publish = publish_options();
    auto server = bind(std::move(server_opts));
    serve_echo(server);
    if (!c.direct) {
      ASSERT_OK(run(server.wait_online()));
    }
    expect_published(server.address().second);

    auto conn = dial_by_id(server.id(), c.direct, c.what);
    if (conn.state_) {
      EXPECT_EQ(conn.relayed(), !c.direct);
    }
  }
}

TEST_F(DiscoveryTest, ANewAddressReplacesTheOldRecords) {
  auto secret = SecretKey::generate();
  auto publisher = [&] {
    auto o = options();
    o.secret = secret;
    o.dns_publish = publish_options();
    return o;
  };
  auto first = bind(publisher());
  auto old_addr = first.address().second;
  expect_published(old_addr);

  // Bound while the first still holds its port, so that the port differs.
  auto second = bind(publisher());
  serve_echo(second);
  run(first.close(0ms));
  ASSERT_NE(second.address().second, old_addr);
  expect_published(second.address().second);

  dial_by_id(secret.public_key(), true, "moved");
}

// The endpoint's own address moves (its relay goes and comes back): each
// state reaches the zone.
TEST_F(DiscoveryTest, RecordsFollowTheEndpointsAddress) {
  RelayThread relay;
  auto port = relay.port();
  auto o = options(false, std::vector<std::string>{relay.url()});
  o.dns_publish = publish_options();
  auto ep = bind(std::move(o));
  auto online = run(ep.wait_online());
  ASSERT_OK(online);
  expect_published(*online);

  relay.stop();
  expect_published(EndpointAddr{ep.id(), {}, {}});
  relay.start(port);
  auto back = run(ep.wait_online());
  ASSERT_OK(back);
  expect_published(*back);
}

// However the lookup fails, the dial goes on through the relay the dialler
// is homed on, soon after the lookup's own limit.
TEST_F(DiscoveryTest, FailedLookupFallsBackToOurRelay) {
  RelayThread relay;
  auto server = bind(options(false, std::vector<std::string>{relay.url()}));
  serve_echo(server);
  ASSERT_OK(run(server.wait_online()));

  asio::io_context io;
  udp::socket silent(io, {asio::ip::address_v4::loopback(), 0});  // never reads
  udp::endpoint closed;
  {
    udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
    closed = s.local_endpoint();
  }
  struct Case {
    const char* what;
    dns::LookupOptions lookup;
    const char* error;
  } cases[] = {
      {"server that never answers", {silent.local_endpoint(), kZone, 300ms}, "no answer from"},
      {"nothing on the port", {closed, kZone, 300ms}, "port closed"},
      {"id not published", lookup_options(), "no such name"},
      {"zone the server does not serve", {knot_->address(), "elsewhere.test", 300ms}, "REFUSED"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = lookup_with(c.lookup, server.id());
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().to_string().find(c.error), std::string::npos) << found.error().to_string();

    auto client_opts = options(false, std::vector<std::string>{relay.url()});
    client_opts.dns_lookup = c.lookup;
    auto dial_limit = client_opts.dial_timeout;
    auto client = bind(std::move(client_opts));
    ASSERT_OK(run(client.wait_online()));
    auto start = std::chrono::steady_clock::now();
    auto conn = run(client.connect(server.id(), "marrowquill/0"));
    ASSERT_OK(conn);
    EXPECT_TRUE(conn->relayed());
    // The lookup gave up by itself: the dial never waited for its own limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, dial_limit);
    EXPECT_EQ(*run(round_trip(*conn, c.what)), c.what);
  }
}

TEST_F(DiscoveryTest, UpdateWithABadKeyIsRefused) {
  auto id = SecretKey::generate().public_key();
  EndpointAddr addr{id, {}, {udp::endpoint(asio::ip::make_address("192.0.2.1"), 9)}};
  struct Case {
    const char* what;
    dns::PublishOptions publish;
    const char* error;
  } cases[] = {
      {"wrong secret", publish_options(kOtherSecret), "BADSIG"},
      {"unknown key", publish_options(kSecret, "nobody"), "BADKEY"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = publish_with(c.publish, addr);
    ASSERT_FALSE(st.ok());
    auto text = st.error().to_string();
    EXPECT_NE(text.find("NOTAUTH"), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find(kOtherSecret), std::string::npos);
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
  auto none = lookup_now(id);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().root(), "no such name");

  // With the right key the same update goes through.
  auto st = publish_with(publish_options(), addr);
  ASSERT_OK(st);
  auto found = lookup_now(id);
  ASSERT_OK(found);
  EXPECT_EQ(*found, addr);
}

// Records too large for one datagram: the update and the answer go over
// TCP, and entries past a TXT string's 255 bytes come back whole.
TEST_F(DiscoveryTest, LargeRecordSetsComeBackWhole) {
  EndpointAddr big{SecretKey::generate().public_key(), {}, {}};
  for (std::size_t i = 0; i < dns::kMaxRelays; ++i)
    big.relay_urls.push_back("https://relay" + std::to_string(i) + ".example/" + std::string(300 + i, 'p'));
  for (std::size_t i = 0; i < dns::kMaxAddresses; ++i)
    big.direct_addresses.emplace_back(asio::ip::make_address("2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(i + 1)),
                                      65535 - i);
  ASSERT_OK(publish_with(publish_options(), big));
  auto found = lookup_now(big.id);
  ASSERT_OK(found);
  EXPECT_EQ(*found, big);
}

// A key file that cannot serve fails the bind and names the file, never what
// is in it.
TEST_F(DiscoveryTest, UnusableKeyFileFailsTheBind) {
  mq::testing::TempDir dir;
  std::ofstream(dir.file("not-base64")) << "secret!!\n";
  std::ofstream(dir.file("empty")) << "\n";
  struct Case {
    std::string file, error;
  } cases[] = {
      {dir.file("missing"), "reading TSIG secret"},
      {dir.file("not-base64"), "is not base64"},
      {dir.file("empty"), "is not base64"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto o = options();
    o.dns_publish = publish_options();
    o.dns_publish->key_file = c.file;
    auto ep = run(Endpoint::bind(std::move(o)));
    ASSERT_FALSE(ep.ok());
    auto text = ep.error().to_string();
    EXPECT_NE(text.find("publishing in DNS"), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_NE(text.find(c.file), std::string::npos) << text;
    EXPECT_EQ(text.find("secret!!"), std::string::npos) << text;
  }
}

}  // namespace
