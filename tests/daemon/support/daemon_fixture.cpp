/*
 * Starts a relay and a daemon that uses it, connects viewers to that daemon, and finds or stops
 * daemons by scanning /proc. A remote viewer takes three steps: a control-socket viewer mints a
 * ticket, a connection is opened with it, and its token goes into the hello. Failed setup throws,
 * so a caller never holds a half-greeted viewer from local() or remote(); a failed exchange is
 * recorded as a test failure and yields no replies.
 */
#include "tests/daemon/support/daemon_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace mq::testing {

// -------------------------------------------------------------- DaemonEnv

DaemonEnv::DaemonEnv(std::vector<std::string> args, std::vector<std::string> program) {
  relay_ = std::make_unique<Relay>(dir_.path());
  daemon_ = std::make_unique<Daemon>(dir_.path() / "home", relay_->url(), std::move(args), std::move(program));
  // A throw here skips the destructor below, but the members already built are still destroyed in
  // reverse order, the daemon before its relay.
  if (!daemon_->wait_ready())
    throw std::runtime_error("the daemon did not get ready:\n" + daemon_->out() + daemon_->log());
}

DaemonEnv::~DaemonEnv() {
  minter_.reset();
  daemon_.reset();
  relay_.reset();
}

std::unique_ptr<viewer::Connection> DaemonEnv::local(const std::string& label) {
  auto c = viewer::Connection::open_socket(daemon_->socket_path());
  if (!c) throw std::runtime_error(c.error().to_string());
  auto ok = (*c)->say_hello(viewer::hello(auth::Local{}, label));
  if (!ok) throw std::runtime_error("local hello: " + ok.error().to_string());
  return std::move(*c);
}

std::unique_ptr<viewer::Connection> DaemonEnv::dial(const std::string& ticket) {
  auto c = viewer::Connection::open_ticket(ticket.empty() ? daemon_->ticket() : ticket);
  if (!c) throw std::runtime_error("dialling the daemon: " + c.error().to_string());
  return std::move(*c);
}

std::string DaemonEnv::mint_ticket(AccessMode mode, uint64_t ttl_secs) {
  // Connected at the first ticket and kept for later ones.
  if (!minter_) minter_ = local("minter");
  auto got = answers(*minter_, req::Ticket{mode, ttl_secs});
  auto* t = got.size() == 1 ? std::get_if<rep::Ticket>(&got[0]) : nullptr;
  if (!t) throw std::runtime_error("ticket: " + (got.empty() ? "no reply" : viewer::describe(got[0])));
  return t->ticket;
}

std::unique_ptr<viewer::Connection> DaemonEnv::remote(AccessMode mode) {
  auto c = dial(mint_ticket(mode));
  auto ok = c->say_hello(viewer::hello(auth::TicketExchange{c->ticket_token()}));
  if (!ok) throw std::runtime_error("endpoint hello: " + ok.error().to_string());
  return c;
}

// ---------------------------------------------------------------- replies

std::vector<Reply> answers(viewer::Connection& c, const Request& request) {
  auto got = c.exchange(request);
  if (!got) {
    ADD_FAILURE() << "exchange: " << got.error().to_string();
    return {};
  }
  std::vector<Reply> out;
  for (auto& r : *got)
    if (!std::holds_alternative<rep::SessionEventReply>(r)) out.push_back(std::move(r));
  return out;
}

std::string answer(viewer::Connection& c, const Request& request) {
  std::vector<std::string> texts;
  for (const auto& r : answers(c, request)) texts.push_back(viewer::describe(r));
  return texts.empty() ? "(none)" : fmt::format("{}", fmt::join(texts, " | "));
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back. Nothing
  // holds it after the close, so use it soon.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<pid_t> daemons_of(const std::filesystem::path& home) {
  // The kernel separates arguments in cmdline with NUL bytes. Including them makes the home match
  // to its end: /tmp/a does not find a daemon of /tmp/ab.
  const std::string marker = std::string("--home") + '\0' + home.string() + '\0' + "start" + '\0';
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(e.path() / "cmdline").find(marker) == std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    // The state letter follows the command name, which may itself contain parentheses, so the last
    // one counts: in "12 (a) b) Z 1" it leads to Z, a zombie.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

StopDaemons::~StopDaemons() {
  // Signals first and then rescans until none is left, since these processes are not children to
  // wait for.
  for (pid_t pid : daemons_of(home)) ::kill(pid, SIGTERM);
  (void)eventually([&] { return daemons_of(home).empty(); });
}

}  // namespace mq::testing
