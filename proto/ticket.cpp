/*
 * Turns connect tickets into text and back, and brings the URLs and socket addresses inside them
 * to one canonical form. Writing goes from the struct to a packed Cap'n Proto record, then to
 * base32 behind the prefix; reading undoes those steps and refuses the whole ticket when a field
 * is bad. Relay URLs pass through normalize_url, which tries the parser for special schemes first
 * and falls back to Boost.URL only when the scheme is another one. That parser hands the host to
 * parse_host, which sorts it into IPv6, IPv4 or a domain name. The functions keep no state between
 * calls.
 */
#include "proto/ticket.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <idn2.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include "proto/base32.hpp"
#include "proto/frame.hpp"
#include "proto/hex.hpp"
#include "proto/token.hpp"

namespace mq {

namespace {

// Takes one to five decimal digits and leaves `port` unchanged on failure. The length limit keeps
// the sum at 99999 or less, so 32 bits cannot overflow; "65535" passes and "65536" is refused.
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
  // Holds the segments kept so far, as views into the caller's text. For "/a/b/../c" the list
  // grows to a, b, loses b at "..", then gains c, which gives "/a/c".
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (is_dots(seg, 2)) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the closing slash:
      // "/a/b/.." becomes "/a/".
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


// ---- URLs of the special schemes, parsed as the URL Standard's basic URL
// parser does (with no base URL), so that a relay URL a browser accepts is
// accepted here and given the text a browser would serialise.

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "21";
}

// The Standard's percent-encode sets, each a superset of the one before.
bool in_c0_control_set(uint8_t c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(uint8_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(uint8_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(uint8_t c) { return in_query_set(c) || c == '\''; }
// The backslash is not in this set, because parse_special_url turns it into "/" after encoding;
// escaped here, it could no longer act as a separator.
bool in_path_set(uint8_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(uint8_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// Escapes the bytes of `in` that are in `set`; every "%" is kept as written.
std::string percent_encode(std::string_view in, bool (*set)(uint8_t)) {
  // Boost.URL takes the set kept as written, which may not hold "%": the
  // text between the kept "%"s is encoded piece by piece.
  const boost::urls::grammar::lut_chars kept([set](char c) { return c != '%' && !set(static_cast<uint8_t>(c)); });
  std::string out;
  // For "a b%2fc" the first round adds "a%20b" and "%", the second adds "2fc" and returns. With no
  // "%" left, `find` gives npos and `min` turns it into the end of the text.
  for (size_t begin = 0;;) {
    size_t end = std::min(in.find('%', begin), in.size());
    out += boost::urls::encode(in.substr(begin, end - begin), kept);
    if (end == in.size()) return out;
    out += '%';
    begin = end + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right, so "%2541" gives "%41". A "%" without two hexadecimal digits after
// it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal
// ("0x" first); nullopt when it is no number. Values past 2^32 are clamped,
// as any of them fails the range checks.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves no digits and counts as 0, while a lone "0" is too short for either prefix
  // and stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Clamped at each digit, the value stays small enough for the next multiplication, so a part
    // of any length cannot overflow 64 bits.
    v = std::min<uint64_t>(v * radix + static_cast<unsigned>(d), uint64_t{1} << 33);
  }
  return v;
}

// Gives at least one part, also for empty text, so callers may use back() unchecked. Empty labels
// are kept: "a..b" has three parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid URL: invalid IPv4 address");
  std::vector<uint64_t> n;
  for (auto part : parts) {
    auto v = ipv4_number(part);
    if (!v) return err("invalid URL: invalid IPv4 address");
    n.push_back(*v);
  }
  for (size_t i = 0; i + 1 < n.size(); ++i)
    if (n[i] > 255) return err("invalid URL: IPv4 address part out of range");
  // The limit is 256 to the power of the bytes left: 2^32 for a single part, 2^24 for two, 256 for
  // four.
  if (n.back() >= uint64_t{1} << (8 * (5 - n.size()))) return err("invalid URL: IPv4 address out of range");
  uint64_t addr = n.back();
  for (size_t i = 0; i + 1 < n.size(); ++i) addr += n[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// The Standard's IPv6 serialisation: lower-case hexadecimal pieces, the
// first longest run of two or more zero pieces written as "::".
std::string serialise_ipv6(const std::array<uint8_t, 16>& a) {
  uint16_t piece[8];
  for (int i = 0; i < 8; ++i) piece[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // Starting at length 1 means a single zero piece is never shortened, and the strict comparison
  // below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one ":", so one more makes "::"; at the very
      // start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", piece[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

// Domain to ASCII as the Standard does it: an ASCII name with no "xn--"
// label is only lower-cased; any other goes through UTS #46 processing
// (non-transitional) to punycode.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  bool alabel = false;
  for (auto label : split_dots(domain)) alabel = alabel || lower(label.substr(0, 4)) == "xn--";
  if (ascii && !alabel) return lower(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return err("invalid URL: {}", idn2_strerror(rc));
  std::string ascii_domain(out);
  idn2_free(out);
  return ascii_domain;
}

// Applied to the finished ASCII name, so a delimiter that was percent-encoded in the URL is caught
// too. "%" is on the list, which refuses hosts with a broken or double escape.
bool is_forbidden_domain_byte(char ch) {
  auto c = static_cast<uint8_t>(ch);
  return c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return err("invalid URL: unclosed IPv6 address");
    std::string inner(host.substr(1, host.size() - 2));
    std::array<uint8_t, 16> a{};
    if (inet_pton(AF_INET6, inner.c_str(), a.data()) != 1) return err("invalid URL: invalid IPv6 address");
    return serialise_ipv6(a);
  }
  std::string domain = percent_decode(host);
  if (!check_utf8({reinterpret_cast<const uint8_t*>(domain.data()), domain.size()}).ok())
    return err("invalid URL: host is not UTF-8");
  auto ascii = MQ_TRY(domain_to_ascii(domain));
  if (ascii.empty()) return err("URL has no host");
  if (std::any_of(ascii.begin(), ascii.end(), is_forbidden_domain_byte))
    return err("invalid URL: forbidden character in host");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// The serialised URL for a special scheme, an error for text the Standard
// refuses, or nullopt when the scheme is not a special one.
std::optional<Result<std::string>> parse_special_url(std::string_view text) {
  std::string in;
  {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!check_utf8(bytes).ok()) return err("invalid URL: not UTF-8");
    size_t b = 0, e = text.size();
    while (b < e && static_cast<uint8_t>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<uint8_t>(text[e - 1]) <= 0x20) --e;
    for (char c : text.substr(b, e - b))
      if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  size_t colon = in.find(':');
  // ":" is not in the list of scheme characters, so the search stops at the colon at the latest; a
  // hit before it means a character no scheme may hold. This test applies to every scheme, not
  // just the special ones.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(in[0])) ||
      in.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") < colon)
    return err("invalid URL: no scheme");
  std::string scheme = lower(std::string_view(in).substr(0, colon));
  if (!is_special_scheme(scheme)) return std::nullopt;

  // Any run of slashes and backslashes, also none, leads to the authority.
  std::string_view rest = std::string_view(in).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t auth_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end);

  std::string userinfo;
  // The last "@" ends the user information, so "a@b@host" has user "a%40b" and host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t sep = info.find(':');
    std::string user = percent_encode(info.substr(0, sep), in_userinfo_set);
    std::string password =
        sep == std::string_view::npos ? std::string() : percent_encode(info.substr(sep + 1), in_userinfo_set);
    // Empty parts vanish with their delimiters: "user:@host" keeps "user@", ":pw@host" keeps
    // ":pw@", and ":@host" keeps nothing.
    if (!password.empty()) user += ":" + password;
    if (!user.empty()) userinfo = user + "@";
    authority.remove_prefix(at + 1);
  }

  size_t port_sep = std::string_view::npos;
  bool in_brackets = false;
  // Finds the first colon outside brackets, so the colons in "[::1]:8080" are passed over up to
  // the one before 8080.
  for (size_t i = 0; i < authority.size() && port_sep == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) port_sep = i;
  }
  std::string_view host_text = authority.substr(0, port_sep);
  if (host_text.empty()) return err("URL has no host");
  std::string host = MQ_TRY(parse_host(host_text));
  std::string port;
  if (port_sep != std::string_view::npos) {
    std::string_view digits = authority.substr(port_sep + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return err("invalid URL: invalid port");
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are gone by now, since parse_port takes at most five characters: "0000443" is
    // read as 443. An empty port, as in "host:", counts as none.
    uint16_t number = 0;
    if (!digits.empty() && !parse_port(digits, number)) return err("URL port out of range");
    if (!digits.empty() && digits != default_port(scheme)) port = ":" + std::string(digits);
  }

  // Backslashes in the path are separators; dot segments are resolved on
  // the encoded path, so "%2e" counts as a dot and other escapes stay.
  size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  std::string path = percent_encode(rest.substr(0, path_end), in_path_set);
  std::replace(path.begin(), path.end(), '\\', '/');
  path = resolve_dot_segments(path.empty() ? "/" : path);
  rest.remove_prefix(path_end);

  std::string tail;
  if (rest.starts_with('?')) {
    size_t q_end = std::min(rest.find('#'), rest.size());
    tail = "?" + percent_encode(rest.substr(1, q_end - 1), in_special_query_set);
    rest.remove_prefix(q_end);
  }
  if (rest.starts_with('#')) tail += "#" + percent_encode(rest.substr(1), in_fragment_set);
  return scheme + "://" + userinfo + host + port + path + tail;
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
    // Without brackets only IPv4 is accepted, so "::1:80" is split at its last colon and then
    // fails at inet_pton.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // Fills the first four bytes; the others stay zero, which matters because the defaulted
    // comparison covers all sixteen.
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
  auto special = parse_special_url(text);
  // An error from the special parser is final: a bad http URL is not tried again as a generic URI.
  if (special) return std::move(*special);
  // Other schemes are read as generic URIs, only the scheme folded.
  auto r = boost::urls::parse_uri(text);
  if (!r) return err("invalid URL: {}", r.error().message());
  boost::urls::url u = *r;
  u.set_scheme(lower(u.scheme()));
  return std::string(u.buffer());
}

bool is_ed25519_point(std::span<const uint8_t> key) {
  if (key.size() != 32) return false;
  // Little-endian y with the sign of x in the top bit; y must be below p and
  // (y^2 - 1) / (d y^2 + 1) must be a square (zero only with sign 0).
  uint8_t be[32];
  // BN_bin2bn reads big-endian bytes, so the order is reversed; the sign bit then sits at the top
  // of be[0] and is cleared after it is read.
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
  // Once BN_CTX_get fails, later calls fail too, so testing the last variable covers all eight. p
  // becomes 2^255 - 19, and a y of p or more is refused, so each y has one encoding.
  if (t != nullptr && BN_set_word(p, 1) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&
      BN_bin2bn(be, 32, y) != nullptr && BN_cmp(y, p) < 0) {
    // d = -121665 / 121666 mod p
    BIGNUM* inv = nullptr;
    // Every step must succeed for the chain to go on. u is y^2 - 1 and v is d y^2 + 1; for y = 0
    // the subtraction gives -1, which BN_nnmod brings back to p - 1.
    if (BN_set_word(t, 121666) && (inv = BN_mod_inverse(nullptr, t, p, ctx)) != nullptr &&
        BN_set_word(d, 121665) && BN_mod_mul(d, d, inv, p, ctx) && BN_sub(d, p, d) &&
        BN_mod_sqr(y2, y, p, ctx) && BN_copy(u, y2) && BN_sub_word(u, 1) && BN_nnmod(u, u, p, ctx) &&
        BN_mod_mul(v, d, y2, p, ctx) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx)) {
      BIGNUM* vinv = BN_mod_inverse(nullptr, v, p, ctx);
      if (vinv != nullptr && BN_mod_mul(x2, u, vinv, p, ctx)) {
        if (BN_is_zero(x2)) {
          // x = 0 has no distinct negative, so the encoding with the sign bit set is refused; y =
          // 1 with sign 0 is such a point and passes.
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
  // A failed inverse or root leaves entries in this thread's OpenSSL error queue, which a later
  // caller could mistake for its own.
  ERR_clear_error();
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Both sets iterate in sorted order, so equal tickets list their relays and addresses alike,
// whatever the order of insertion.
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

// Reads the record field by field and stops at the first that fails. Cap'n Proto accessors throw
// on bad pointers or when the traversal limit is hit, and the catch turns that into the same
// error.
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
      // Normalising before the insert lets the set merge spellings of one URL, such as the same
      // relay with and without its default port.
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
    // An enum field can carry a number the schema does not name, so the range is checked before
    // the value is used.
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
  // Folding the body lets a ticket typed in capitals decode; the prefix above must match exactly.
  for (auto& c : body)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = base32_decode(body);
  if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("malformed {} ticket: not base32 text", kTicketPrefix));
  return ticket_from_bytes(*bytes);
}

}  // namespace mq
