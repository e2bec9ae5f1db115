// viewer-probe: a viewer of the daemon for trying it by hand.
//   viewer-probe (--socket PATH | --ticket TEXT) [--auth KIND] [--token HEX]
//                [--protocol N] [--label L] REQUEST...
// says hello, prints the answer, then sends each REQUEST and prints every
// reply it brings, one line each. A REQUEST is its name with its fields after
// colons: ping:7, listSessions, newSession:80:24:sh:-c:top, killSession:3,
// renameSession:3:build, ticket:ro:60, approve:4:yes, listApprovals,
// githubStatus, newSessionIn, issuePasskeyCert:-7:HEXKEY,
// pipeOpen:1:api.github.com:443, raw:40 (an unknown discriminant).
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "platform/base/log.hpp"
#include "proto/hex.hpp"
#include "tools/viewer_client.hpp"

using namespace mq;
using namespace std::chrono_literals;

namespace {

// Colons cannot be escaped, so a field cannot contain one. newSession:80:24:sh:-c:top gives six
// fields; a::b keeps the empty one in the middle, while a trailing colon adds none.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ':')) out.push_back(part);
  return out;
}

// Gives the request and, for raw only, a discriminant that encode writes over the request's own.
// Missing fields take defaults instead of failing, so a bare newSession is accepted with 0 columns
// and 0 rows.
Result<std::pair<Request, std::optional<uint16_t>>> parse_request(const std::string& text) {
  auto f = split(text);
  if (f.empty()) return err("empty request");
  // A missing field counts as 0. One that does not start with a number makes stoull throw, which
  // the catch below turns into an error.
  auto num = [&](size_t i) -> uint64_t { return i < f.size() ? std::stoull(f[i]) : 0; };
  // The clamp keeps the start within the vector: for a bare newSession, rest(3) starts at min(3,
  // 1) = 1, which is the end, and gives no arguments.
  auto rest = [&](size_t i) { return std::vector<std::string>(f.begin() + ptrdiff_t(std::min(i, f.size())), f.end()); };
  const auto& name = f[0];
  std::optional<uint16_t> raw;
  // Stays as it is for raw, where it is only the carrier whose discriminant gets replaced.
  Request r = req::ListSessions{};
  try {
    if (name == "ping") r = req::Ping{num(1)};
    else if (name == "listSessions") r = req::ListSessions{};
    else if (name == "newSession") r = req::NewSession{uint16_t(num(1)), uint16_t(num(2)), rest(3), {}, {}};
    else if (name == "killSession") r = req::KillSession{num(1)};
    else if (name == "renameSession") r = req::RenameSession{num(1), f.size() > 2 ? f[2] : ""};
    else if (name == "ticket")
      r = req::Ticket{f.size() > 1 && f[1] == "ro" ? AccessMode::ReadOnly : AccessMode::ReadWrite, num(2)};
    else if (name == "approve") r = req::Approve{num(1), f.size() > 2 && f[2] == "yes"};
    else if (name == "listApprovals") r = req::ListApprovals{};
    else if (name == "githubStatus") r = req::GithubStatus{};
    else if (name == "newSessionIn") r = req::NewSessionIn{0, 0, 0, rest(1)};
    else if (name == "issuePasskeyCert") {
      auto key = MQ_TRY(hex_decode(f.size() > 2 ? f[2] : ""));
      // Parsed with stol because this number may be negative, which num, being unsigned, is not
      // made for. The text has the number first and the key second, the struct the other way
      // round.
      r = req::IssuePasskeyCert{key, int32_t(std::stol(f.size() > 1 ? f[1] : "0"))};
    } else if (name == "pipeOpen") r = req::PipeOpen{uint32_t(num(1)), f.size() > 2 ? f[2] : "", uint16_t(num(3))};
    else if (name == "pipeClose") r = req::PipeClose{uint32_t(num(1))};
    else if (name == "raw") raw = uint16_t(num(1));
    else return err("unknown request {:?}", name);
  } catch (const std::exception&) {
    return err("bad number in {:?}", text);
  }
  return std::pair{std::move(r), raw};
}

// Returns 0 when all requests were exchanged, 1 when the hello or an exchange failed, and 2 for a
// request it cannot parse. Requests are parsed one at a time, so those before a bad one have
// already been sent and answered.
int run(viewer::Connection& c, const Request& hello, const std::vector<std::string>& requests) {
  auto ok = c.say_hello(hello, 10s);
  if (!ok) {
    std::cout << ok.error().to_string() << "\n";
    return 1;
  }
  std::cout << viewer::describe(Reply(*ok)) << "\n";
  for (const auto& text : requests) {
    auto r = parse_request(text);
    if (!r) {
      std::cerr << r.error().to_string() << "\n";
      return 2;
    }
    // A request may bring no reply, one or several. exchange_raw finds out where they end, which
    // waiting for a single reply could not.
    auto replies = c.exchange_raw(viewer::encode(r->first, r->second), 10s);
    if (!replies) {
      std::cout << text << ": " << replies.error().to_string() << "\n";
      return 1;
    }
    if (replies->empty()) std::cout << text << ": (no reply)\n";
    for (const auto& reply : *replies) std::cout << text << ": " << viewer::describe(reply) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Talk to the daemon as a viewer", "viewer-probe"};
  std::string socket, ticket, auth_kind, token_hex, label;
  uint16_t protocol = kProtocolVersion;
  std::vector<std::string> requests;
  auto* s = app.add_option("--socket", socket, "Control socket to connect to");
  auto* t = app.add_option("--ticket", ticket, "Ticket text of the daemon to dial");
  s->excludes(t);
  app.add_option("--auth", auth_kind,
                 "ticketExchange, credential, ticketOnce, passkey, local or a raw number "
                 "(default: local on the socket, ticketExchange by ticket)");
  app.add_option("--token", token_hex, "Token for the authentication, in hex (default: the ticket's)");
  app.add_option("--protocol", protocol, "Protocol version the hello names");
  app.add_option("--label", label, "Label the hello gives as the viewer's name");
  app.add_option("requests", requests, "Requests to send after the hello");
  CLI11_PARSE(app, argc, argv);
  // Both being empty also makes the two sides equal; that is the case which excludes above does
  // not catch.
  if (socket.empty() == ticket.empty()) {
    std::cerr << "give exactly one of --socket and --ticket\n";
    return 2;
  }
  mq::log::init();

  auto conn = socket.empty() ? viewer::Connection::open_ticket(ticket) : viewer::Connection::open_socket(socket);
  if (!conn) {
    std::cerr << conn.error().report() << "\n";
    return 1;
  }
  // --token replaces this value only in the hello; the daemon is already connected by then.
  Bytes token = (*conn)->ticket_token();
  if (!token_hex.empty()) {
    auto t = hex_decode(token_hex);
    if (!t) {
      std::cerr << "--token: " << t.error().to_string() << "\n";
      return 2;
    }
    token = *t;
  }
  if (auth_kind.empty()) auth_kind = socket.empty() ? "ticketExchange" : "local";
  auto auth = viewer::auth_from_name(auth_kind, token);
  if (!auth) {
    std::cerr << auth.error().to_string() << "\n";
    return 2;
  }
  int rc = run(**conn, viewer::hello(*auth, label, protocol), requests);
  // The connection has to go first: its destructor closes the endpoint, whose threads
  // finish_endpoints then waits for.
  conn->reset();
  viewer::finish_endpoints();
  return rc;
}
