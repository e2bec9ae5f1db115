// The client subcommands that manage sessions and access through the local
// daemon, and the dispatch of every subcommand but `start`.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "daemon/cli.hpp"
#include "daemon/cli_commands.hpp"
#include "daemon/daemon.hpp"
#include "daemon/local.hpp"
#include "platform/base/product.hpp"

namespace mq {

namespace asio = boost::asio;
using asio::awaitable;

// Reads digits and an optional unit and returns seconds: 90s and 90 give 90, 10m gives 600, 2h
// gives 7200. Blanks around the text are dropped, but one between number and unit becomes part of
// the unit, so 10 m is refused. Units are lower case only.
Result<uint64_t> parse_ttl(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Only digits are counted, so a sign is no part of the number: -5m has none in front and fails
  // as empty.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view number = text.substr(0, digits), unit = text.substr(digits);
  const char* kShape = "ttl must look like 10m, 2h or 90s";
  if (number.empty()) return Error("cannot parse integer from empty string").context(kShape);
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Nothing but digits reaches from_chars, so the one failure left is a value beyond 64 bits.
  if (ec != std::errc()) return Error("number too large to fit in target type").context(kShape);
  // Each branch that goes on sets this to at least 1, so the division below is defined. For
  // minutes the largest number that passes is 307445734561825860.
  uint64_t factor = 0;
  if (unit.empty() || unit == "s") factor = 1;
  else if (unit == "m") factor = 60;
  else if (unit == "h") factor = 3600;
  else if (unit == "d") factor = 86400;
  else return err("unknown ttl unit {}", unit);
  // A lifetime that does not fit would wrap round to a wrong one.
  if (value > UINT64_MAX / factor) return err("ttl {} is too long", text);
  return value * factor;
}

// Keeps letters, digits and four marks that need no escape in a URL and writes the other bytes as
// % and two hex digits: a b/c becomes a%20b%2Fc. A two-byte UTF-8 character turns into two such
// groups.
std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, as a byte from 0x80 up can be negative as a plain char and would not format as two
  // digits.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain)
      out.push_back(char(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Starts with & because it is appended after the ticket's parameter. A value that is present but
// empty still yields the bare parameter.
std::string ai_proxy_param(const std::optional<std::string>& value) {
  return value ? "&ai=" + percent_encode(*value) : std::string();
}

// ticket_command adds its own #, so base## must come down to base. A # further inside the text is
// kept.
std::string trim_trailing_hashes(std::string text) {
  while (!text.empty() && text.back() == '#') text.pop_back();
  return text;
}

std::string default_web_base_url(const std::optional<std::string>& url) {
  return url ? *url : daemon::web_client_base();
}

// The widths match the heading that ls_command prints and must change with it. They are minimums:
// exit:127 just fills its 8 columns, and a longer value is not cut but shifts the rest of its
// line.
std::string format_session_line(const std::string& id, const std::string& state, const std::string& size,
                                 const std::string& ctrl, const std::string& title, const std::string& command) {
  return fmt::format("{:<4} {:<8} {:<7} {:<10} {} ({})", id, state, size, ctrl, title, command);
}

namespace {

// The lifetime is parsed before connecting, so a malformed one is reported even when no daemon
// runs.
awaitable<Status> ticket_command(const StateLocation& location, const cmd::Ticket& c) {
  auto ttl = parse_ttl(c.ttl);
  if (!ttl) co_return std::move(ttl).error();
  auto client = co_await local::ControlClient::connect(location);
  if (!client) co_return std::move(client).error();
  req::Ticket request{c.read_only ? AccessMode::ReadOnly : AccessMode::ReadWrite, *ttl};
  if (auto s = co_await client->send(request); !s) co_return s;
  auto reply = co_await client->read_reply();
  if (!reply) co_return std::move(reply).error();
  auto* ticket = std::get_if<rep::Ticket>(&*reply);
  if (!ticket) co_return local::reply_error(*reply);
  // The ticket and the proxy stand behind the #, in the part of a URL that browsers do not send to
  // the server.
  fmt::print("{}#t={}{}\n", trim_trailing_hashes(default_web_base_url(c.url)), ticket->ticket,
             ai_proxy_param(c.ai_proxy));
  co_return ok();
}

awaitable<Status> ls_command(const StateLocation& location) {
  auto client = co_await local::ControlClient::connect(location);
  if (!client) co_return std::move(client).error();
  auto sessions = co_await local::request_session_list(*client);
  if (!sessions) co_return std::move(sessions).error();
  fmt::print("{:<4} {:<8} {:<7} {:<10} TITLE / COMMAND\n", "ID", "STATE", "SIZE", "CTRL");
  for (const auto& s : *sessions) {
    // Tests whether an exit code is there, not its value, so a session that ended with 0 shows
    // exit:0.
    std::string state = s.exited ? fmt::format("exit:{}", *s.exited) : "running";
    std::string ctrl = s.controller ? fmt::format("viewer{}", *s.controller) : "-";
    fmt::print("{}\n", format_session_line(std::to_string(s.id), state, fmt::format("{}x{}", s.cols, s.rows), ctrl,
                                           s.title, s.command));
  }
  co_return ok();
}

// Gives nothing when the directory cannot be determined, for example because it was removed;
// new_command then sends its request without one.
std::optional<std::string> current_dir_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // Bytes that are not UTF-8 become U+FFFD, so the request can carry it.
  const std::string& raw = cwd.native();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(raw[i]);
    // The lead byte tells the length: 0xC3 announces 2 bytes, 0xE2 3 and 0xF0 4. A stray
    // continuation byte keeps length 1 and fails the check below.
    if (b >= 0xc0) len = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // Limited to what is left, so a character broken off at the end is not read past the text.
    std::span<const uint8_t> piece(reinterpret_cast<const uint8_t*>(raw.data()) + i, std::min(len, raw.size() - i));
    if (len <= raw.size() - i && check_utf8(piece).ok()) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte, not the announced length: in C3 41 the C3 is replaced and the 41 is still read
      // as the letter A.
      i += 1;
    }
  }
  return out;
}

awaitable<Status> new_command(const StateLocation& location, const cmd::New& c) {
  auto cwd = c.cwd ? c.cwd : current_dir_text();
  auto id = co_await local::request_new_session(location, c.command, cwd, SpawnOptions{}, c.cols, c.rows);
  if (!id) co_return std::move(id).error();
  fmt::print("{}\n", *id);
  co_return ok();
}

awaitable<Status> approvals_command(const StateLocation& location) {
  auto client = co_await local::ControlClient::connect(location);
  if (!client) co_return std::move(client).error();
  Request request = req::ListApprovals{};
  if (auto s = co_await client->send(request); !s) co_return s;
  auto reply = co_await client->read_reply();
  if (!reply) co_return std::move(reply).error();
  auto* list = std::get_if<rep::Approvals>(&*reply);
  if (!list) co_return local::reply_error(*reply);
  // An empty list is a success with its own line, so the command does not end without output.
  if (list->approvals.empty()) {
    fmt::print("no pending requests\n");
    co_return ok();
  }
  const std::string& product = product_name();
  for (const auto& a : list->approvals)
    fmt::print("{}: session {} ({}) wants to join session {} ({})'s sandbox   [{} approve {} | {} deny {}]\n", a.id,
               a.requester, a.requester_name, a.target, a.target_name, product, a.id, product, a.id);
  co_return ok();
}

// Sends a request the daemon answers only when it refuses it.
awaitable<Status> refusable(const StateLocation& location, Request request) {
  auto client = co_await local::ControlClient::connect(location);
  if (!client) co_return std::move(client).error();
  if (auto s = co_await client->send(request); !s) co_return s;
  // Silence counts as success, so the status says no more than that no refusal came in time.
  auto status = co_await local::await_refusal(*client);
  // A wait that timed out may have left a read running, and this ends it before the command
  // returns.
  co_await client->close();
  co_return status;
}

}  // namespace

// Both arguments are taken by value: the coroutine keeps them in its frame, and the pointers from
// get_if below point into that copy while the subcommand runs.
awaitable<Status> run_client_command(StateLocation location, Command command) {
  if (auto* c = std::get_if<cmd::Ticket>(&command)) co_return co_await ticket_command(location, *c);
  if (std::holds_alternative<cmd::Ls>(command)) co_return co_await ls_command(location);
  if (auto* c = std::get_if<cmd::New>(&command)) co_return co_await new_command(location, *c);
  if (std::holds_alternative<cmd::ApprovalList>(command)) co_return co_await approvals_command(location);
  if (auto* c = std::get_if<cmd::Approve>(&command)) co_return co_await local::decide_approval(location, c->id, true);
  if (auto* c = std::get_if<cmd::Deny>(&command)) co_return co_await local::decide_approval(location, c->id, false);
  // Named requests, not temporaries inside the co_await: GCC 12 destroys
  // such a temporary twice.
  if (auto* c = std::get_if<cmd::Kill>(&command)) {
    Request request = req::KillSession{c->id};
    co_return co_await refusable(location, std::move(request));
  }
  if (auto* c = std::get_if<cmd::Rename>(&command)) {
    Request request = req::RenameSession{c->id, c->title};
    co_return co_await refusable(location, std::move(request));
  }
  // The command is moved away here, so this branch must return; the lines below still read it.
  if (is_ssh_command(command)) co_return co_await ssh_client_command(location, std::move(command));
  if (std::holds_alternative<cmd::Start>(command)) co_return Error("`start` reached the client dispatch");
  co_return err("`{} {}` is not available in this build", product_name(), command_name(command));
}

}  // namespace mq
