/*
 * Publishes an endpoint's relay URLs and socket addresses as DNS TXT records and reads them back.
 * Both directions derive the owner name from the endpoint id and zone through record_name, and
 * they share one text form: entries_of writes the strings that addr_of parses. A Key has to be
 * loaded before publish, which signs one update message, sends it and accepts success only from a
 * signed answer; lookup sends a TXT query and turns the answer's records into an EndpointAddr.
 * Both go through exchange, which picks UDP or TCP under a single deadline. Failures come back as
 * Result errors that publish and lookup wrap with the name and server.
 */
#include "platform/p2p/discovery.hpp"

#include <ldns/ldns.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/async/cloexec.hpp"
#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"

namespace mq::p2p::dns {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
using Wire = std::vector<std::uint8_t>;

auto logger() {
  static auto l = log::get("marrowquilld::p2p");
  return l;
}

// One deleter with an overload per ldns type, so Owned picks the matching free function from its
// pointer type. The list overload frees the records in the list too, so a record pushed into an
// owned list must first be released from its own Owned, or it would be freed twice.
struct Free {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
  void operator()(std::uint8_t* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The classic limit of a DNS message over UDP that crosses the internet
// without fragments; larger answers come over TCP.
constexpr std::uint16_t kUdpPayload = 1232;
// Time a signed update stays valid across clocks that differ.
constexpr std::uint16_t kTsigFudge = 300;

// The brackets keep the colons of an IPv6 address apart from the one before the port. Besides
// error texts, entries_of puts this form into the published "addr=" strings, so changing it
// changes what readers have to parse.
std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Strips trailing dots and lowers the case, so "Example.Org." and "example.org" give the same
// record name. The lambda takes unsigned char because std::tolower is undefined for negative
// values.
std::string normal_zone(std::string_view zone) {
  std::string z(zone);
  while (!z.empty() && z.back() == '.') z.pop_back();
  std::transform(z.begin(), z.end(), z.begin(), [](unsigned char c) { return std::tolower(c); });
  return z;
}

Result<Owned<ldns_rdf>> dname(const std::string& text) {
  Owned<ldns_rdf> d(ldns_dname_new_frm_str(text.c_str()));
  if (!d) return err("{:?} is not a domain name", text);
  return d;
}

std::string status_text(ldns_status s) {
  const char* t = ldns_get_errorstr_by_id(s);
  return t ? t : fmt::format("ldns status {}", int(s));
}

std::string rcode_text(int rcode) {
  auto* l = ldns_lookup_by_id(ldns_rcodes, rcode);
  return l ? l->name : fmt::format("rcode {}", rcode);
}

// ldns allocates the buffer behind raw; hold frees it on return, after the bytes have been copied
// into the Wire.
Result<Wire> to_wire(const ldns_pkt* p) {
  std::uint8_t* raw = nullptr;
  std::size_t n = 0;
  if (auto s = ldns_pkt2wire(&raw, p, &n); s != LDNS_STATUS_OK) return err("encoding a DNS message: {}", status_text(s));
  Owned<std::uint8_t> hold(raw);
  return Wire(raw, raw + n);
}

// Twelve bytes is the fixed DNS header. The first two carry the message id, which must match the
// query's, and the top bit of the third marks a response, so an echoed query is rejected.
bool is_answer_to(const Wire& answer, const Wire& query) {
  return answer.size() >= 12 && answer[0] == query[0] && answer[1] == query[1] && (answer[2] & 0x80);
}

// Reads the truncation bit without a size check, so call it only on bytes that passed
// is_answer_to.
bool truncated(const Wire& answer) { return answer[2] & 0x02; }

// One query over UDP, sent again a few times until the deadline; the socket
// is connected, so only the server's datagrams arrive and a port nobody
// listens on shows at once.
Task<Result<Wire>> exchange_udp(asio::any_io_executor ex, const udp::endpoint& server, const Wire& query,
                                Clock::time_point deadline, std::chrono::milliseconds resend_every) {
  udp::socket s(ex);
  boost::system::error_code ec;
  async::open_cloexec(s, server.protocol(), ec);
  if (!ec) s.connect(server, ec);
  if (ec) co_return err("udp socket towards {}: {}", endpoint_text(server), ec.message());
  auto failed = [&](const char* doing, boost::system::error_code e) {
    if (e == asio::error::connection_refused) return err("{} does not serve DNS (port closed)", endpoint_text(server));
    return err("{} {}: {}", doing, endpoint_text(server), e.message());
  };
  // Large enough for the biggest UDP datagram, so a receive never cuts an answer short.
  Wire buf(65535);
  // Starting at the current time makes the first pass send at once; later passes send only when
  // resend has come due.
  auto resend = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return err("no answer from {}", endpoint_text(server));
    if (now >= resend) {
      s.send(asio::buffer(query), 0, ec);
      if (ec) co_return failed("sending to", ec);
      resend = now + resend_every;
    }
    // Waits for whichever comes first, the next resend or the deadline. The || operator cancels
    // the losing operation, so no receive is still using buf when the loop goes round.
    asio::steady_timer t(ex, std::min(deadline, resend));
    boost::system::error_code rec, tec;
    auto r = co_await (s.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec)) ||
                       t.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
    // Index 1 means the timer won; the top of the loop then decides between giving up and sending
    // again.
    if (r.index() == 1) continue;
    if (rec) co_return failed("receiving from", rec);
    Wire answer(buf.begin(), buf.begin() + std::get<0>(r));
    // A datagram that doesn't match is dropped and the wait goes on. The resend time stays as it
    // was, so stray packets cause no extra queries.
    if (is_answer_to(answer, query)) co_return answer;
  }
}

Task<Result<Wire>> exchange_tcp(asio::any_io_executor ex, const udp::endpoint& server, const Wire& query,
                                Clock::time_point deadline) {
  beast::tcp_stream s(ex);
  // Set once and never renewed, so connecting, writing and both reads share the same deadline.
  s.expires_at(deadline);
  boost::system::error_code ec;
  const tcp::endpoint to(server.address(), server.port());
  async::open_cloexec(s.socket(), to.protocol(), ec);
  if (!ec) co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err("tcp to {}: {}", endpoint_text(server), ec.message());
  // DNS over TCP puts a two-byte length, high byte first, before each message: a 300-byte query
  // gives 1 and 44. The same array later receives the answer's length.
  std::array<std::uint8_t, 2> len{std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
  std::array<asio::const_buffer, 2> out{asio::buffer(len), asio::buffer(query)};
  co_await asio::async_write(s, out, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  // After a failed write or read, len may still hold the query's length. The vector is then sized
  // from it but goes unused, because ec is checked before the answer is looked at.
  Wire answer((std::size_t(len[0]) << 8) | len[1]);
  if (!ec) co_await asio::async_read(s, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err("tcp to {}: {}", endpoint_text(server), ec == beast::error::timeout ? "no answer" : ec.message());
  if (!is_answer_to(answer, query)) co_return err("tcp to {}: an answer to another message", endpoint_text(server));
  co_return answer;
}

struct Answer {
  Owned<ldns_pkt> pkt;
  Wire wire;  // as received: a TSIG signature covers these bytes
};

// A message and its answer, over TCP when either does not fit a datagram.
Task<Result<Answer>> exchange(asio::any_io_executor ex, const udp::endpoint& server, const Wire& query,
                                       std::chrono::milliseconds timeout) {
  // The deadline is fixed here and passed on, so a retry over TCP gets only the time that UDP left
  // over.
  auto deadline = Clock::now() + timeout;
  Result<Wire> answer = err("not sent");
  if (query.size() > kUdpPayload) {
    answer = co_await exchange_tcp(ex, server, query, deadline);
  } else {
    // A quarter of the timeout, but at least 100 ms, between sends: with 2000 ms the query goes
    // out at about 0, 500, 1000 and 1500 ms, and the wait ends at 2000.
    answer = co_await exchange_udp(ex, server, query, deadline, std::max(timeout / 4, std::chrono::milliseconds(100)));
    if (answer && truncated(*answer)) answer = co_await exchange_tcp(ex, server, query, deadline);
  }
  if (!answer) co_return std::move(answer).error();
  // The parsed packet and the raw bytes travel together, since publish needs both to verify the
  // signature.
  ldns_pkt* p = nullptr;
  if (auto s = ldns_wire2pkt(&p, answer->data(), answer->size()); s != LDNS_STATUS_OK)
    co_return err("a malformed answer from {}: {}", endpoint_text(server), status_text(s));
  co_return Answer{Owned<ldns_pkt>(p), std::move(*answer)};
}

// The rdata field of a TSIG record that holds its error.
constexpr std::size_t kTsigMac = 3, kTsigError = 5;

std::string tsig_error_text(std::uint16_t e) {
  switch (e) {
    case 16: return "BADSIG: the server's secret for the key is another";
    case 17: return "BADKEY: the server knows no such key";
    case 18: return "BADTIME: the clocks differ too much";
    case 22: return "BADTRUNC";
    default: return fmt::format("TSIG error {}", e);
  }
}

// Takes bits from the top, five per character, with no padding. At most four bits remain before
// each new byte, so older bits shifted out of buffer no longer matter. For the single byte 0xFF,
// the first five bits give '7'; the remaining three are shifted left by two to 28, which gives
// '4', so the result is "74".
std::string base32(const EndpointId& id) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (auto b : id.bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Returns a record without rdata. The owner name is cloned because the record frees its own copy,
// while publish uses one name for several records.
Owned<ldns_rr> txt_rr(const ldns_rdf* owner, ldns_rr_class cls, std::uint32_t ttl) {
  Owned<ldns_rr> rr(ldns_rr_new());
  ldns_rr_set_owner(rr.get(), ldns_rdf_clone(owner));
  ldns_rr_set_type(rr.get(), LDNS_RR_TYPE_TXT);
  ldns_rr_set_class(rr.get(), cls);
  ldns_rr_set_ttl(rr.get(), ttl);
  return rr;
}

// A TXT record's strings, joined: a value past 255 bytes spans several.
std::string txt_text(const ldns_rr* rr) {
  std::string s;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    auto* f = ldns_rr_rdf(rr, i);
    if (ldns_rdf_get_type(f) != LDNS_RDF_TYPE_STR || ldns_rdf_size(f) < 1) continue;
    auto* d = ldns_rdf_data(f);
    // The first byte of the field is the string's length. The min keeps the copy inside the field
    // even if that byte claims more.
    s.append(reinterpret_cast<const char*>(d) + 1, std::min<std::size_t>(d[0], ldns_rdf_size(f) - 1));
  }
  return s;
}

// Unspecified and multicast addresses can't be dialled as a single peer, nor can an IPv4 address
// whose first octet is zero. addr_of uses this to drop such entries from records.
bool never_a_peer(const boost::asio::ip::address& a) {
  if (a.is_unspecified() || a.is_multicast()) return true;
  return a.is_v4() && (a.to_v4().to_uint() >> 24) == 0;
}

}  // namespace

std::string record_name(const EndpointId& id, std::string_view zone) {
  return base32(id) + "." + normal_zone(zone);
}

// Relays come first, then addresses, each in the caller's order. Items past kMaxRelays or
// kMaxAddresses are left out, so the order decides which ones get published.
std::vector<std::string> entries_of(const EndpointAddr& addr) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addr.relay_urls.size() && i < kMaxRelays; ++i) out.push_back("relay=" + addr.relay_urls[i]);
  for (std::size_t i = 0; i < addr.direct_addresses.size() && i < kMaxAddresses; ++i)
    out.push_back("addr=" + endpoint_text(addr.direct_addresses[i]));
  return out;
}

// Tolerant by design: an entry without '=', with an unknown key or with a bad value is skipped,
// and the rest still count. The limits apply to accepted values, so duplicates and bad entries use
// up no room. The result may be empty, which lookup checks for.
EndpointAddr addr_of(const EndpointId& id, const std::vector<std::string>& entries) {
  EndpointAddr a{id, {}, {}};
  for (auto& e : entries) {
    // Splits at the first '=' only, so a relay URL that contains further '=' characters stays
    // whole.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(e.data(), eq), value(e.data() + eq + 1, e.size() - eq - 1);
    if (key == "relay" && a.relay_urls.size() < kMaxRelays) {
      auto url = parse_relay_url(value);
      if (!url) {
        logger()->debug("record of {}: skipping {:?}: {}", id.to_hex(), e, url.error().to_string());
      } else if (std::find(a.relay_urls.begin(), a.relay_urls.end(), *url) == a.relay_urls.end()) {
        a.relay_urls.push_back(*url);
      }
    } else if (key == "addr" && a.direct_addresses.size() < kMaxAddresses) {
      auto ip = parse_ip_port(value);
      if (!ip || never_a_peer(ip->first)) {
        logger()->debug("record of {}: skipping {:?}", id.to_hex(), e);
        continue;
      }
      udp::endpoint ep(ip->first, ip->second);
      if (std::find(a.direct_addresses.begin(), a.direct_addresses.end(), ep) == a.direct_addresses.end())
        a.direct_addresses.push_back(ep);
    }
  }
  return a;
}

Result<Key> Key::load(const PublishOptions& o) {
  if (o.key_name.empty()) return err("no TSIG key name");
  // Only checks that the name parses; the resulting rdf is discarded and the key keeps the text.
  MQ_TRY_CTX(dname(o.key_name), "TSIG key name");
  std::ifstream in(o.key_file);
  if (!in) return Error::from_errno(fmt::format("reading TSIG secret {}", o.key_file));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Removes all whitespace, so a trailing newline or a secret wrapped over several lines is
  // accepted.
  std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  // Checked here so that a broken file fails the bind rather than every
  // update later; the error names the file, never its content.
  std::vector<unsigned char> raw(text.size());
  // The decoded bytes serve only this check, since signing takes the base64 text. Base64 comes in
  // groups of four characters that yield three bytes, so 44 characters decode to 33 bytes, padding
  // included, and raw has room to spare. EVP_DecodeBlock returns a negative value on invalid
  // input.
  bool valid = !text.empty() && text.size() % 4 == 0 &&
               EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) > 0;
  if (!valid) return err("TSIG secret {} is not base64", o.key_file);
  Key k;
  k.name_ = o.key_name;
  k.algorithm_ = o.key_algorithm;
  k.secret_ = std::move(text);
  return k;
}

// Replaces everything published under the endpoint's name with the entries of addr. If addr has no
// entries, the message holds only the deletion and so withdraws the name's TXT set. The options,
// key and address are held by reference across suspensions, so the caller must keep them alive
// until the task ends.
Task<Status> publish(asio::any_io_executor ex, const PublishOptions& o, const Key& key, const EndpointAddr& addr) {
  auto name = record_name(addr.id, o.zone);
  auto fail = [&](Error e) { return std::move(e).context(fmt::format("publishing {} at {}", name, endpoint_text(o.server))); };
  auto zone = dname(normal_zone(o.zone));
  auto owner = dname(name);
  if (!zone || !owner) co_return fail(zone ? std::move(owner).error() : std::move(zone).error());

  // Delete the name's TXT set, then add ours: one message, applied at once.
  Owned<ldns_rr_list> update(ldns_rr_list_new());
  // In a DNS update, class ANY with TTL 0 and no rdata means deleting the whole set of that type.
  // Updates are applied in order, so this must come before the additions or it would remove them
  // as well.
  ldns_rr_list_push_rr(update.get(), txt_rr(owner->get(), LDNS_RR_CLASS_ANY, 0).release());
  for (auto& entry : entries_of(addr)) {
    auto rr = txt_rr(owner->get(), LDNS_RR_CLASS_IN, std::uint32_t(o.ttl.count()));
    // A TXT string holds 255 bytes; a longer entry (a relay URL with a long
    // path) spans several strings of one record, which readers join.
    for (std::size_t at = 0; at < entry.size(); at += 255) {
      auto piece = std::string_view(entry).substr(at, 255);
      std::string str(1, char(piece.size()));
      str.append(piece);
      ldns_rr_push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, str.size(), str.data()));
    }
    ldns_rr_list_push_rr(update.get(), rr.release());
  }
  // The zone name is released to the packet, while the update list stays owned here.
  Owned<ldns_pkt> msg(ldns_update_pkt_new(zone->release(), LDNS_RR_CLASS_IN, nullptr, update.get(), nullptr));
  ldns_pkt_set_rd(msg.get(), false);
  ldns_pkt_set_random_id(msg.get());
  // Signing comes last because the signature covers the message: changing the header or records
  // afterwards would make the server reject it.
  if (auto s = ldns_pkt_tsig_sign(msg.get(), key.name().c_str(), key.secret_base64().c_str(), kTsigFudge,
                                  key.algorithm().c_str(), nullptr);
      s != LDNS_STATUS_OK)
    co_return fail(err("signing with TSIG key {:?} ({}): {}", key.name(), key.algorithm(), status_text(s)));
  auto wire = to_wire(msg.get());
  if (!wire) co_return fail(std::move(wire).error());

  auto answer = co_await exchange(ex, o.server, *wire, o.timeout);
  if (!answer) co_return fail(std::move(answer).error());
  auto* tsig = ldns_pkt_tsig(answer->pkt.get());
  auto rcode = ldns_pkt_get_rcode(answer->pkt.get());
  // Refusals are handled before the signature is checked, because a server that doesn't accept the
  // key can't sign its answer with it. The TSIG error read here only adds detail to a failure.
  if (rcode != LDNS_RCODE_NOERROR) {
    std::string why = rcode_text(rcode);
    if (tsig && ldns_rr_rd_count(tsig) > kTsigError) {
      auto e = ldns_rdf2native_int16(ldns_rr_rdf(tsig, kTsigError));
      if (e) why += fmt::format(" (TSIG key {:?}: {})", key.name(), tsig_error_text(e));
    }
    co_return fail(err("the server refused the update: {}", why));
  }
  // A success only counts when the server proves it holds the key too.
  auto* request_mac = ldns_rr_rdf(ldns_pkt_tsig(msg.get()), kTsigMac);
  if (!tsig || !ldns_pkt_tsig_verify(answer->pkt.get(), answer->wire.data(), answer->wire.size(), key.name().c_str(),
                                     key.secret_base64().c_str(), request_mac))
    co_return fail(err("the answer is not signed with TSIG key {:?}", key.name()));
  co_return ok();
}

// Succeeds only with at least one usable relay or address. As in publish, the referenced arguments
// must outlive the task.
Task<Result<EndpointAddr>> lookup(asio::any_io_executor ex, const LookupOptions& o, const EndpointId& id) {
  auto name = record_name(id, o.zone);
  auto fail = [&](Error e) { return std::move(e).context(fmt::format("looking up {} at {}", name, endpoint_text(o.server))); };
  auto owner = dname(name);
  if (!owner) co_return fail(std::move(owner).error());
  Owned<ldns_pkt> q(ldns_pkt_query_new(owner->release(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_random_id(q.get());
  // Tells the server how large a UDP answer may be. A larger one comes back marked as truncated,
  // and exchange then asks again over TCP.
  ldns_pkt_set_edns_udp_size(q.get(), kUdpPayload);
  auto wire = to_wire(q.get());
  if (!wire) co_return fail(std::move(wire).error());
  auto answer = co_await exchange(ex, o.server, *wire, o.timeout);
  if (!answer) co_return fail(std::move(answer).error());
  auto rcode = ldns_pkt_get_rcode(answer->pkt.get());
  // Kept apart from other codes so that an endpoint with nothing published reads differently from
  // a server that fails.
  if (rcode == LDNS_RCODE_NXDOMAIN) co_return fail(err("no such name"));
  if (rcode != LDNS_RCODE_NOERROR) co_return fail(err("the server answered {}", rcode_text(rcode)));
  // The list is null when the answer holds no TXT record, hence the test in the loop condition;
  // the lookup then ends in the "no address" error below.
  Owned<ldns_rr_list> txts(ldns_pkt_rr_list_by_type(answer->pkt.get(), LDNS_RR_TYPE_TXT, LDNS_SECTION_ANSWER));
  std::vector<std::string> entries;
  // Each TXT record becomes one entry, matching publish, which writes one record per entry.
  for (std::size_t i = 0; txts && i < ldns_rr_list_rr_count(txts.get()); ++i)
    entries.push_back(txt_text(ldns_rr_list_rr(txts.get(), i)));
  auto a = addr_of(id, entries);
  if (a.relay_urls.empty() && a.direct_addresses.empty()) co_return fail(err("no address in its records"));
  co_return a;
}

}  // namespace mq::p2p::dns
