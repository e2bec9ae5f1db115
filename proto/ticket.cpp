#include "proto/ticket.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>

#include "proto/base32.hpp"
#include "proto/hex.hpp"
#include "proto/token.hpp"

namespace mq {

namespace {

bool parse_port(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A path segment that is "." or "..", also when its dots are percent-encoded
// (a URL parser in a browser treats "%2e" in a segment as a dot).
bool is_dots(std::string_view seg, size_t dots) {
  size_t n = 0;
  while (!seg.empty()) {
    if (seg.front() == '.') {
      seg.remove_prefix(1);
    } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' && (seg[2] == 'e' || seg[2] == 'E')) {
      seg.remove_prefix(3);
    } else {
      return false;
    }
    ++n;
  }
  return n == dots;
}

// The dot segments of an encoded path resolved as a browser's URL parser
// does, every other segment kept byte for byte: percent-escapes are neither
// decoded nor changed, so "%2f" stays a character of its segment.
std::string resolve_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_dots(seg, 2)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dots(seg, 1)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  std::string joined;
  for (auto seg : out) {
    joined += '/';
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto bad = [&] { return err("invalid socket address: {}", text); };
  SocketAddress a;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), a.addr.data()) != 1) return bad();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), a.addr.data()) != 1) return bad();
  }
  if (!parse_port(port, a.port)) return bad();
  return a;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return v6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port);
}

Result<std::string> normalize_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return err("invalid URL: {}", r.error().message());
  boost::urls::url u = *r;
  std::string scheme = lower(u.scheme());
  u.set_scheme(scheme);
  if (scheme == "http" || scheme == "https") {
    if (!u.has_authority() || u.encoded_host().empty()) return err("URL has no host");
    // The URL library reads "https://h:x.y" as host "h", an empty port and
    // the path "x.y"; a browser refuses it as an invalid port.
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return err("invalid URL: invalid port");
    u.set_encoded_host(lower(u.encoded_host()));
    if (u.has_port()) {
      // The port as a number: leading zeros go, and it must fit 16 bits.
      uint16_t port = 0;
      std::string digits(u.port());
      while (digits.size() > 1 && digits.front() == '0') digits.erase(0, 1);
      if (digits.empty() || (scheme == "http" && digits == "80") || (scheme == "https" && digits == "443")) {
        u.remove_port();
      } else if (!parse_port(digits, port)) {
        return err("URL port out of range");
      } else {
        u.set_port_number(port);
      }
    }
    // The path is put in by hand: the URL library writes "/" as the path
    // of an authority URL as "/./".
    std::string out(u.buffer());
    size_t start = u.scheme().size() + 3 + u.encoded_authority().size();
    std::string path = resolve_dot_segments(u.encoded_path());
    out.replace(start, u.encoded_path().size(), path.empty() ? "/" : path);
    return out;
  }
  return std::string(u.buffer());
}

bool is_ed25519_point(std::span<const uint8_t> key) {
  if (key.size() != 32) return false;
  // Little-endian y with the sign of x in the top bit; y must be below p and
  // (y^2 - 1) / (d y^2 + 1) must be a square (zero only with sign 0).
  uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  bool sign = be[0] & 0x80;
  be[0] &= 0x7f;
  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  bool ok = false;
  if (t != nullptr && BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&
      BN_bin2bn(be, 32, y) != nullptr && BN_cmp(y, p) < 0) {
    // d = -121665 / 121666 mod p
    BIGNUM* inv = nullptr;
    if (BN_set_word(t, 121666) && (inv = BN_mod_inverse(nullptr, t, p, ctx)) != nullptr &&
        BN_set_word(d, 121665) && BN_mod_mul(d, d, inv, p, ctx) && BN_sub(d, p, d) &&
        BN_mod_sqr(y2, y, p, ctx) && BN_copy(u, y2) && BN_sub_word(u, 1) && BN_nnmod(u, u, p, ctx) &&
        BN_mod_mul(v, d, y2, p, ctx) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx)) {
      BIGNUM* vinv = BN_mod_inverse(nullptr, v, p, ctx);
      if (vinv != nullptr && BN_mod_mul(x2, u, vinv, p, ctx)) {
        if (BN_is_zero(x2)) {
          ok = !sign;
        } else {
          BIGNUM* root = BN_mod_sqrt(nullptr, x2, p, ctx);
          ok = root != nullptr;
          BN_free(root);
        }
      }
      BN_free(vinv);
    }
    BN_free(inv);
  }
  ERR_clear_error();
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

std::vector<uint8_t> ticket_to_bytes(const ConnectTicket& t) {
  PackedBuilder b;
  auto root = b.initRoot<wire::ConnectTicket>();
  root.setMode(t.mode);
  root.setExpires(t.expires);
  root.setEndpointId(kj::arrayPtr(t.endpoint_id.data(), t.endpoint_id.size()));
  auto relays = root.initRelayUrls(static_cast<unsigned>(t.relay_urls.size()));
  unsigned i = 0;
  for (const auto& url : t.relay_urls) relays.set(i++, url);
  auto direct = root.initDirectAddresses(static_cast<unsigned>(t.direct_addresses.size()));
  i = 0;
  for (const auto& a : t.direct_addresses) direct.set(i++, a.to_string());
  root.setToken(kj::arrayPtr(t.token.data(), t.token.size()));
  return b.to_packed_bytes();
}

std::string ticket_to_string(const ConnectTicket& t) {
  return std::string(kTicketPrefix) + lower(base32_encode(ticket_to_bytes(t)));
}

Error ticket_parse_error() { return err("verification failed: {}", "malformed marrowquill ticket"); }

Result<ConnectTicket> ticket_from_bytes(std::span<const uint8_t> bytes) {
  auto msg = PackedMessage::read(bytes);
  if (!msg.ok()) return ticket_parse_error();
  ConnectTicket t;
  try {
    auto root = (*msg)->reader().getRoot<wire::ConnectTicket>();
    auto id = root.getEndpointId();
    if (id.size() != 32 || !is_ed25519_point({id.begin(), id.size()})) return ticket_parse_error();
    std::memcpy(t.endpoint_id.data(), id.begin(), 32);
    for (auto url : root.getRelayUrls()) {
      auto n = normalize_url(std::string_view(url.cStr(), url.size()));
      if (!n.ok()) return ticket_parse_error();
      t.relay_urls.insert(std::move(*n));
    }
    for (auto addr : root.getDirectAddresses()) {
      auto a = SocketAddress::parse(std::string_view(addr.cStr(), addr.size()));
      if (!a.ok()) return ticket_parse_error();
      t.direct_addresses.insert(*a);
    }
    auto token = root.getToken();
    t.token.assign(token.begin(), token.end());
    auto mode = static_cast<uint16_t>(root.getMode());
    if (mode > 1) return ticket_parse_error();
    t.mode = root.getMode();
    t.expires = root.getExpires();
  } catch (const kj::Exception&) {
    return ticket_parse_error();
  }
  return t;
}

Result<ConnectTicket> ticket_from_string(std::string_view text) {
  text = trim_white_space(text);
  if (!text.starts_with(kTicketPrefix)) return err("wrong prefix, expected {}", kTicketPrefix);
  std::string body(text.substr(kTicketPrefix.size()));
  for (auto& c : body)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = base32_decode(body);
  if (!bytes.ok()) return std::move(bytes).error().context("ParseError::Encoding");
  return ticket_from_bytes(*bytes);
}

}  // namespace mq
