#include "proto/ticket.hpp"

#include <gtest/gtest.h>

#include <random>

#include "proto/base32.hpp"
#include "proto/hex.hpp"
#include "proto/identity.hpp"
#include "proto/token.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {
using wire::AccessMode;

ConnectTicket sample() {
  ConnectTicket t;
  t.mode = wire::AccessMode::READ_ONLY;
  t.expires = 1'800'000'600;
  t.endpoint_id = Identity::from_secret(Identity::Key{1, 2, 3}).public_key();
  t.relay_urls = {"https://relay.example.net/", "https://eu.relay.example.net/"};
  t.direct_addresses = {*SocketAddress::parse("192.0.2.7:41641"), *SocketAddress::parse("[2001:db8::1]:41641")};
  t.token = {1, 2, 3, 4, 5};
  return t;
}

// Builds ticket bytes with raw field values no writer would produce.
std::vector<uint8_t> raw_ticket(std::vector<uint8_t> id, std::vector<std::string> relays,
                                std::vector<std::string> addrs, uint16_t mode = 0) {
  PackedBuilder b;
  auto root = b.initRoot<wire::ConnectTicket>();
  root.setMode(static_cast<wire::AccessMode>(mode));
  root.setEndpointId(kj::arrayPtr(id.data(), id.size()));
  auto r = root.initRelayUrls(static_cast<unsigned>(relays.size()));
  for (unsigned i = 0; i < relays.size(); ++i) r.set(i, relays[i]);
  auto a = root.initDirectAddresses(static_cast<unsigned>(addrs.size()));
  for (unsigned i = 0; i < addrs.size(); ++i) a.set(i, addrs[i]);
  return b.to_packed_bytes();
}

std::vector<uint8_t> good_id() {
  auto k = sample().endpoint_id;
  return {k.begin(), k.end()};
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  std::string s = base32_encode(bytes);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(kTicketPrefix) + s;
}

TEST(Ticket, TextRoundTrip) {
  auto t = sample();
  std::string text = ticket_to_string(t);
  ASSERT_TRUE(text.starts_with("marrowquill"));
  EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 11), std::string::npos);
  auto back = ticket_from_string(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(ticket_to_bytes(*back), ticket_to_bytes(t));
}

TEST(Ticket, BinaryLayout) {
  auto bytes = ticket_to_bytes(sample());
  auto msg = PackedMessage::read(bytes);
  ASSERT_OK(msg);
  auto any = (*msg)->reader().getRoot<capnp::AnyStruct>();
  auto data = any.getDataSection();
  ASSERT_EQ(data.size(), 16u);
  EXPECT_EQ(data[0], 1);  // mode ReadOnly
  uint64_t expires = 0;
  for (int i = 7; i >= 0; --i) expires = expires << 8 | data[8 + i];
  EXPECT_EQ(expires, 1'800'000'600u);
  EXPECT_EQ(any.getPointerSection().size(), 4u);
  auto root = (*msg)->reader().getRoot<wire::ConnectTicket>();
  // Sets are written in order: relays by text, IPv4 before IPv6.
  EXPECT_EQ(std::string(root.getRelayUrls()[0].cStr()), "https://eu.relay.example.net/");
  EXPECT_EQ(std::string(root.getDirectAddresses()[0].cStr()), "192.0.2.7:41641");
  EXPECT_EQ(std::string(root.getDirectAddresses()[1].cStr()), "[2001:db8::1]:41641");
}

TEST(Ticket, TextVariantsThatParse) {
  std::string text = ticket_to_string(sample());
  std::string body = text.substr(11);
  std::string upper = body, mixed = body;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  for (const std::string& variant :
       {"marrowquill" + upper, "marrowquill" + mixed, "  \t" + text + "\r\n", "\xc2\xa0" + text + "\xe3\x80\x80"}) {
    auto t = ticket_from_string(variant);
    ASSERT_OK(t) << variant;
    EXPECT_EQ(*t, sample());
  }
}

TEST(Ticket, TextFaults) {
  const std::string kNotBase32 = "malformed marrowquill ticket: not base32 text";
  std::string text = ticket_to_string(sample());
  struct Case {
    std::string text;
    std::vector<std::string> chain;
  } cases[] = {
      // What the text holds is named in the user's terms, the fault's
      // place beneath.
      {"MARROWQUILL" + text.substr(11), {"wrong prefix, expected marrowquill"}},
      {"marrow", {"wrong prefix, expected marrowquill"}},
      {"marrowquill", {"verification failed: malformed marrowquill ticket"}},
      {text.substr(0, 20) + "\n" + text.substr(20), {kNotBase32, "invalid symbol at position 9"}},
      {"marrowquillmy======", {kNotBase32, "invalid symbol at position 2"}},
      {"marrowquillmz", {kNotBase32, "non-zero trailing bits at position 1"}},
      {"marrowquillm", {kNotBase32, "invalid length at position 1"}},
  };
  for (auto& c : cases) {
    auto t = ticket_from_string(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().chain(), c.chain) << c.text;
  }
}

TEST(Ticket, MalformedContents) {
  auto id = good_id();
  auto short_id = id, long_id = id;
  short_id.pop_back();
  long_id.push_back(0);
  std::vector<uint8_t> off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 gives no x on the curve
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"31-byte id", raw_ticket(short_id, {}, {})},
      {"33-byte id", raw_ticket(long_id, {}, {})},
      {"id off the curve", raw_ticket(off_curve, {}, {})},
      {"host name address", raw_ticket(id, {}, {"relay.example.net:41641"})},
      {"address without port", raw_ticket(id, {}, {"192.0.2.7"})},
      {"unbracketed IPv6", raw_ticket(id, {}, {"2001:db8::1:41641"})},
      {"port too large", raw_ticket(id, {}, {"192.0.2.7:65536"})},
      {"URL without scheme", raw_ticket(id, {"relay.example.net"}, {})},
      {"http URL without host", raw_ticket(id, {"https://"}, {})},
      {"access mode 2", raw_ticket(id, {}, {}, 2)},
      {"not a message", {0xde, 0xad}},
  };
  for (auto& c : cases) {
    auto t = ticket_from_bytes(c.bytes);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().chain(), std::vector<std::string>{"verification failed: malformed marrowquill ticket"})
        << c.name;
  }
}

TEST(Ticket, AcceptedContents) {
  auto id = good_id();
  // No addresses at all, as the SSH enrolment command writes it.
  auto bare = ticket_from_string(text_of(raw_ticket(id, {}, {})));
  ASSERT_OK(bare);
  EXPECT_TRUE(bare->relay_urls.empty() && bare->direct_addresses.empty() && bare->token.empty());

  // Duplicates merge, URLs are normalised, sets come back sorted.
  auto t = ticket_from_bytes(raw_ticket(
      id, {"HTTPS://Relay.Example.NET:443", "https://relay.example.net/", "http://a.example:8080/x/../y"},
      {"[::1]:1", "10.0.0.1:2", "10.0.0.1:2", "10.0.0.1:1"}));
  ASSERT_OK(t);
  EXPECT_EQ(t->relay_urls, (std::set<std::string>{"http://a.example:8080/y", "https://relay.example.net/"}));
  std::vector<std::string> addrs;
  for (auto& a : t->direct_addresses) addrs.push_back(a.to_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.1:2", "[::1]:1"}));

  // Bytes after the message do not change the result.
  auto bytes = ticket_to_bytes(sample());
  bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
  auto extra = ticket_from_bytes(bytes);
  ASSERT_OK(extra);
  EXPECT_EQ(*extra, sample());
}

TEST(Ticket, RelayUrlNormalisation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"https://relay.example.net", "https://relay.example.net/"},
      {"HTTPS://Relay.Example.NET:443/", "https://relay.example.net/"},
      {"http://relay.example.net:80", "http://relay.example.net/"},
      {"http://relay.example.net:0080/a", "http://relay.example.net/a"},
      {"https://relay.example.net:80", "https://relay.example.net:80/"},
      {"https://relay.example.net:/x", "https://relay.example.net/x"},
      {"https://relay.example.net/a/./b/../c?q=1#f", "https://relay.example.net/a/c?q=1#f"},
      // Dot segments go, also percent-encoded ones, as a browser's parser
      // does; every other escape stays exactly as written.
      {"https://relay.example.net/%2e%2e/x", "https://relay.example.net/x"},
      {"https://relay.example.net/a/%2E/b/.%2e/c", "https://relay.example.net/a/c"},
      {"https://relay.example.net/..", "https://relay.example.net/"},
      {"https://relay.example.net/a/.", "https://relay.example.net/a/"},
      {"https://relay.example.net/a/b/..", "https://relay.example.net/a/"},
      {"https://relay.example.net/.../%2e%2e%2e", "https://relay.example.net/.../%2e%2e%2e"},
      {"https://relay.example.net//x", "https://relay.example.net//x"},
      {"https://relay.example.net/a%2fb", "https://relay.example.net/a%2fb"},
      {"https://relay.example.net/%41/%7e/%7E", "https://relay.example.net/%41/%7e/%7E"},
      {"https://user@relay.example.net", "https://user@relay.example.net/"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443/"},
      {"https://relay.example.net:65536/", nullptr},
      {"https:///path", "https://path/"},  // extra slashes before the host are skipped
      {"relay.example.net", nullptr},
      {"https://relay example.net/", nullptr},
      {"https://r:lay.example.net", nullptr},  // not a port
  };
  for (auto& c : cases) {
    auto r = normalize_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in << " gave " << (r.ok() ? *r : "");
    } else {
      ASSERT_OK(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      // A serialised URL is its own normal form.
      EXPECT_EQ(*normalize_url(*r), *r) << c.in;
    }
  }
}

// Relay URLs that the URL Standard accepts in other than their canonical
// form, with what its parser makes of them, and text it refuses.
TEST(Ticket, RelayUrlParsedAsTheUrlStandardDoes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      // Slashes and backslashes after the scheme, any number of them.
      {"https:relay.example.net/", "https://relay.example.net/"},
      {"HTTPS:relay.example.net", "https://relay.example.net/"},
      {"https:\\\\relay.example.net\\a", "https://relay.example.net/a"},
      {"https:///relay.example.net//x", "https://relay.example.net//x"},
      {"wss:relay.example.net:443/x", "wss://relay.example.net/x"},
      // Backslashes are separators in the path, not in the query or fragment.
      {"https://relay.example.net\\a\\b", "https://relay.example.net/a/b"},
      {"https://relay.example.net/a\\..\\b", "https://relay.example.net/b"},
      {"https://relay.example.net/a?b\\c#d\\e", "https://relay.example.net/a?b\\c#d\\e"},
      // Internationalised and escaped hosts.
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.Example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
      {"https://%72elay.example.net/", "https://relay.example.net/"},
      {"https://ＲＥＬＡＹ。example/", "https://relay.example/"},
      {"https://Relay.Example.NET/", "https://relay.example.net/"},
      // What must be escaped is; what was escaped stays.
      {"https://relay.example.net/a b", "https://relay.example.net/a%20b"},
      {"https://relay.example.net/ä/%zz", "https://relay.example.net/%C3%A4/%zz"},
      {"https://relay.example.net/\"<>`{}^|", "https://relay.example.net/%22%3C%3E%60%7B%7D%5E|"},
      {"https://relay.example.net/?a b'c\"", "https://relay.example.net/?a%20b%27c%22"},
      {"https://relay.example.net/#a b`c?", "https://relay.example.net/#a%20b%60c?"},
      {"https://us er:pa:ss@relay.example.net", "https://us%20er:pa%3Ass@relay.example.net/"},
      {"https://a@b@relay.example.net", "https://a%40b@relay.example.net/"},
      {"https://:@relay.example.net", "https://relay.example.net/"},
      // White space around the URL goes, and tabs and line feeds inside it.
      {" \t https://relay.example.net/\n ", "https://relay.example.net/"},
      {"https://rel\tay.example.\nnet/a\rb", "https://relay.example.net/ab"},
      // Addresses in their one form.
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://3232235777/", "https://192.168.1.1/"},
      {"https://0300.0250.01.01./", "https://192.168.1.1/"},
      {"https://[2001:DB8:0:0:0:0:0:1]:8443", "https://[2001:db8::1]:8443/"},
      {"https://[0:0:1:0:0:0:0:0]/", "https://[0:0:1::]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[::ffff:192.0.2.1]/", "https://[::ffff:c000:201]/"},
      {"https://relay.example.net:000443/", "https://relay.example.net/"},
      // Refused by the Standard too.
      {"https:", nullptr},
      {"https://user@/", nullptr},
      {"https://:443/", nullptr},
      {"https://1.2.3.256/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://relay.1/", nullptr},
      {"https://relay%20example.net/", nullptr},
      {"https://re|lay.example.net/", nullptr},
      {"https://%ff.example/", nullptr},
      {"https://xn--zz.example/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[::1%25eth0]/", nullptr},
      {"https://h:x.y", nullptr},
      {"https://relay.example.net:8x/", nullptr},
      {"1https://relay.example.net/", nullptr},
      // Bytes that are not UTF-8 are no text a URL could be read from.
      {"https://relay.example.net/\xff", nullptr},
  };
  for (auto& c : cases) {
    auto r = normalize_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in << " gave " << (r.ok() ? *r : "");
    } else {
      ASSERT_OK(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      EXPECT_EQ(*normalize_url(*r), *r) << c.in;
    }
  }
  // Such a URL in a ticket reads as its serialised form.
  auto t = ticket_from_bytes(raw_ticket(good_id(), {"https:relay.example.net\\r", "https://bücher.example/a b"}, {}));
  ASSERT_OK(t);
  EXPECT_EQ(t->relay_urls,
            (std::set<std::string>{"https://relay.example.net/r", "https://xn--bcher-kva.example/a%20b"}));
}

// Whatever text a URL is made of, its serialised form is its own normal form.
TEST(Ticket, RelayUrlNormalFormIsStable) {
  const std::vector<std::string> pieces = {
      "https:", "http:", "wss:", "ftp:", "/",   "\\",  "//",  ".",    "..",  "%2e", "%2E", "%",  "%41", "@",
      ":",      "[",     "]",    "::1",  "?",   "#",   " ",   "\t",   "'",   "\"",  "^",   "`",  "{",   "|",
      "ü",      "Ä",     "。",   "xn--", "0x",  "08",  "255", "4294967295", ".1", "a",  "B",   "-",  "_",   "~",
      "443",    "80",    "relay", "example", "net", "\x01", "\x7f"};
  std::mt19937 rng(12);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 12);
  int parsed = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string in = i % 2 ? "https://" : "";
    for (size_t n = count(rng); n > 0; --n) in += pieces[pick(rng)];
    auto r = normalize_url(in);
    if (!r.ok()) continue;
    ++parsed;
    auto again = normalize_url(*r);
    ASSERT_OK(again) << in << " gave " << *r;
    EXPECT_EQ(*again, *r) << in;
  }
  EXPECT_GT(parsed, 1'000);
}

TEST(Ticket, Ed25519PointCheck) {
  for (uint8_t seed = 0; seed < 20; ++seed) {
    auto pk = Identity::from_secret(Identity::Key{seed}).public_key();
    EXPECT_TRUE(is_ed25519_point(pk)) << int(seed);
  }
  std::array<uint8_t, 32> k{};
  k[0] = 1;  // y = 1: the neutral point, x = 0
  EXPECT_TRUE(is_ed25519_point(k));
  k[31] = 0x80;  // x = 0 with the sign bit set has no encoding
  EXPECT_FALSE(is_ed25519_point(k));
  // y = p (2^255 - 19) is not canonical.
  std::array<uint8_t, 32> p;
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(is_ed25519_point(p));
}

// Small y values decide the check by whether (y^2 - 1) / (d y^2 + 1) is a
// square mod p (worked out independently): the points may carry either sign
// of x, the others are no point at all.
TEST(Ticket, Ed25519PointCheckBySquareness) {
  struct Case {
    uint8_t y;
    bool point;
  } cases[] = {{2, false}, {3, true}, {4, true}, {5, true}, {6, true},
               {7, false}, {8, false}, {9, true}, {10, true}, {11, false}};
  for (const auto& c : cases) {
    for (bool sign : {false, true}) {
      std::array<uint8_t, 32> k{};
      k[0] = c.y;
      if (sign) k[31] = 0x80;
      EXPECT_EQ(is_ed25519_point(k), c.point) << "y=" << int(c.y) << " sign=" << sign;
    }
  }
}

TEST(Ticket, MintedTicketCarriesItsToken) {
  MacKey key{};
  auto tok = mint_token(key, TokenKind::TICKET_TOKEN, AccessMode::READ_WRITE, 600, kTicketTagLen, {});
  auto t = sample();
  t.token = tok.bytes;
  t.expires = tok.expires;
  auto back = ticket_from_string(ticket_to_string(t));
  ASSERT_OK(back);
  EXPECT_OK(verify_ticket_token(key, back->token));
  EXPECT_EQ(back->expires, tok.expires);
}

}  // namespace
}  // namespace mq
