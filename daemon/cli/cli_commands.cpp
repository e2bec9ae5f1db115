// The client subcommands that manage sessions and access through the local
// daemon, and the dispatch of every subcommand but `start`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "daemon/cli/attach.hpp"
#include "daemon/cc/cc_merge.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/cli/cli_commands.hpp"
#include "daemon/upgrade/state_lock.hpp"
#include "daemon/cli/local.hpp"
#include "daemon/session/terminal_text.hpp"
#include "daemon/upgrade/upgrade_guard.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/product.hpp"
#include "platform/base/utf8.hpp"
#include "proto/constants.hpp"
#include "proto/hex.hpp"
#include "proto/links.hpp"
#include "proto/state_file.hpp"

extern char** environ;

namespace mq {

namespace asio = boost::asio;
using asio::awaitable;

Result<uint64_t> parse_ttl(std::string_view text) {
  text = trim_white_space(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view number = text.substr(0, digits), unit = text.substr(digits);
  const char* kShape = "ttl must look like 10m, 2h or 90s";
  if (number.empty()) {
    if (text.empty()) return Error("the ttl is empty").context(kShape);
    if (text.front() == '-') return err("a ttl cannot be negative: {}", text).context(kShape);
    return err("{} does not start with a whole number", text).context(kShape);
  }
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) return err("{} is too large a number", number).context(kShape);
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

Result<uint64_t> parse_ticket_ttl(std::string_view text) {
  auto secs = parse_ttl(text);
  if (!secs) return secs;
  // The daemon would make it the nearest lifetime it allows, and the user
  // would hold a ticket that lives other than asked.
  if (*secs < kTicketMinSecs)
    return err("ttl {} is shorter than the {} s a ticket lives at least", trim_white_space(text), kTicketMinSecs);
  if (*secs > kTicketMaxSecs)
    return err("ttl {} is longer than the {} h a ticket may live", trim_white_space(text), kTicketMaxSecs / 3600);
  return secs;
}

std::string percent_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

std::string ai_proxy_param(const std::optional<std::string>& value) {
  return value ? "&ai=" + percent_encode(*value) : std::string();
}

std::string trim_trailing_hashes(std::string text) {
  while (!text.empty() && text.back() == '#') text.pop_back();
  return text;
}

std::string default_web_base_url(const std::optional<std::string>& url) {
  return url ? *url : web_client_base();
}

std::string format_session_line(const std::string& id, const std::string& state, const std::string& size,
                                 const std::string& ctrl, const std::string& title, const std::string& command) {
  return fmt::format("{:<4} {:<8} {:<7} {:<10} {} ({})", id, state, size, ctrl, title, command);
}

std::vector<std::string> login_shell_command() { return {"/bin/bash", "--login"}; }

std::string format_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signo = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(signo);
    std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
    return fmt::format("signal: {}{}{}", signo, name, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {}", status);
}

std::string last_log_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

awaitable<Status> ticket_command(const StateLocation& location, const cmd::Ticket& c) {
  auto ttl = MQ_CO_TRY(parse_ticket_ttl(c.ttl));
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  req::Ticket request{c.read_only ? AccessMode::ReadOnly : AccessMode::ReadWrite, ttl};
  MQ_CO_TRY_VOID(co_await client.send(request));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  auto* ticket = std::get_if<rep::Ticket>(&reply);
  if (!ticket) co_return local::reply_error(reply);
  // The ticket grants read-write access: without a base of the user's
  // choosing, a link to a web client on this machine (which nobody may
  // serve, and anyone may listen on) is not printed, only the ticket.
  std::string base = default_web_base_url(c.url);
  if (!c.url && is_local_host(url_host(base))) {
    fmt::print("{}\n", ticket->ticket);
    co_return ok();
  }
  fmt::print("{}#t={}{}\n", trim_trailing_hashes(base), ticket->ticket, ai_proxy_param(c.ai_proxy));
  co_return ok();
}

awaitable<Status> ls_command(const StateLocation& location) {
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  MQ_CO_TRY_LET(auto sessions, co_await local::request_session_list(client));
  fmt::print("{:<4} {:<8} {:<7} {:<10} TITLE / COMMAND\n", "ID", "STATE", "SIZE", "CTRL");
  for (const auto& s : sessions) {
    std::string state = s.exited ? fmt::format("exit:{}", *s.exited) : "running";
    // Who controls it by the name the viewer gave (`cc --name`, a user and
    // host), which says more than its number.
    std::string ctrl = !s.controller                                  ? std::string("-")
                       : s.controller_name && !s.controller_name->empty() ? daemon::escape_controls(*s.controller_name)
                                                                      : fmt::format("viewer{}", *s.controller);
    fmt::print("{}\n", format_session_line(std::to_string(s.id), state, fmt::format("{}x{}", s.cols, s.rows), ctrl,
                                           daemon::escape_controls(s.title), daemon::escape_controls(s.command)));
  }
  co_return ok();
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // Bytes that are not UTF-8 become U+FFFD, so the request can carry it.
  return utf8::lossy(cwd.native(), utf8::Replace::EachByte);
}

awaitable<Status> new_command(const StateLocation& location, const cmd::New& c) {
  auto cwd = c.cwd ? c.cwd : current_dir_text();
  MQ_CO_TRY_LET(auto id, co_await local::request_new_session(location, c.command, cwd, SpawnOptions{}, c.cols, c.rows));
  fmt::print("{}\n", id);
  co_return ok();
}

awaitable<Status> approvals_command(const StateLocation& location) {
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  Request request = req::ListApprovals{};
  MQ_CO_TRY_VOID(co_await client.send(request));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  auto* list = std::get_if<rep::Approvals>(&reply);
  if (!list) co_return local::reply_error(reply);
  if (list->approvals.empty()) {
    fmt::print("no pending requests\n");
    co_return ok();
  }
  const std::string& product = product_name();
  for (const auto& a : list->approvals)
    fmt::print("{}: session {} ({}) wants to join session {} ({})'s sandbox   [{} approve {} | {} deny {}]\n", a.id,
               a.requester, daemon::escape_controls(a.requester_name), a.target,
               daemon::escape_controls(a.target_name), product, a.id, product, a.id);
  co_return ok();
}

// Sends a request the daemon answers only when it refuses it.
awaitable<Status> refusable(const StateLocation& location, Request request) {
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  MQ_CO_TRY_VOID(co_await client.send(request));
  auto status = co_await local::await_refusal(client);
  co_await client.close();
  co_return status;
}


// The log from byte `from` on.
std::string read_log_text(const std::filesystem::path& path, std::streamoff from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (from > 0) in.seekg(from);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  // A log that is not text counts as empty.
  if (!check_utf8(std::span(reinterpret_cast<const uint8_t*>(log.data()), log.size())).ok()) log.clear();
  return log;
}

// How long `run` waits for the daemon it started: long enough for a relay
// that is being started by hand, short enough that a wait for one that
// never comes ends by itself.
constexpr std::chrono::seconds kDaemonStartLimit{60};
// How often that wait looks again.
constexpr std::chrono::milliseconds kDaemonStartPoll{100};
// A daemon still waiting for its relay has not set up its shutdown yet and
// ends at once on SIGTERM; one that does not is killed after this long.
constexpr std::chrono::seconds kDaemonStopWait{5};

// Ends the daemon this command started and reaps it.
void stop_started_daemon(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto due = std::chrono::steady_clock::now() + kDaemonStopWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > due) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What to do about a relay that does not answer: for one on this machine,
// the relay program of this installation or build tree, to run there.
std::string relay_start_hint(std::string_view relays) {
  constexpr std::string_view kHttp = "http://";
  std::string_view url = relays.substr(0, relays.find(','));
  if (!url.starts_with(kHttp)) return fmt::format("the relay at {} does not answer", url);
  std::string_view address = url.substr(kHttp.size());
  address = address.substr(0, address.find('/'));
  const bool local = address.starts_with("127.0.0.1:") || address.starts_with("localhost:") ||
                     address.starts_with("[::1]:");
  if (!local) return fmt::format("the relay at {} does not answer", url);
  std::string relay = "marrowquill-relay";
  std::error_code ec;
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec)
    for (const auto& candidate : {exe_dir / "marrowquill-relay", exe_dir.parent_path() / "platform/p2p/marrowquill-relay"})
      if (::access(candidate.c_str(), X_OK) == 0) {
        relay = candidate.string();
        break;
      }
  return fmt::format("start one in another terminal: {} --listen {}", relay, address);
}

// Spawns `marrowquill --home DIR start` detached from this terminal, logging
// to the state directory's "daemon.log", and waits for its control socket.
awaitable<Status> start_background_daemon(const StateLocation& location) {
  auto sock = location.dir / "sock";
  int probe = probe_control_socket(sock);
  if (probe == 0) co_return ok();  // another client started one meanwhile
  // A socket file that nobody accepts on is what a crashed daemon leaves.
  if (probe != ENOENT) {
    std::error_code ec;
    std::filesystem::remove(sock, ec);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) co_return Error(ec.message()).context(fmt::format("locating the {} executable", product_name()));

  // The log holds the banner's read-write ticket: only the owner may read it,
  // whatever the umask, also when an older log was made more open; and it is
  // never a file someone else placed or links to.
  auto log_path = location.dir / "daemon.log";
  auto opened = MQ_CO_TRY(open_state_file(log_path, O_WRONLY | O_APPEND, true));
  int log_fd = *opened;
  // What the new daemon writes comes after this.
  struct stat log_st {};
  const std::streamoff log_from = ::fstat(log_fd, &log_st) == 0 ? log_st.st_size : 0;
  if (::fchmod(log_fd, 0600) != 0) {
    auto e = Error::system();
    ::close(log_fd);
    co_return e;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // A session of its own: no controlling terminal, so the daemon outlives
  // the terminal that started it. Signals start from their defaults.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> args = {exe.string(), "--home", utf8::lossy(location.dir.native(), utf8::Replace::EachByte),
                                   "start"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  if (rc != 0) co_return Error::system(rc).context("starting the daemon");

  std::fputs(fmt::format("[{}] starting the daemon{} (log: {})\n", product_name(), "", log_path.string()).c_str(),
             stderr);

  // Ctrl-C (or the terminal going away) ends the wait; the daemon started
  // for this command goes with it, and what was typed meanwhile is for the
  // session that never came, not for the shell.
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT, SIGTERM, SIGHUP);
  bool another = false;  // ours found another daemon starting, and ended
  auto give_up = [&](Error e) -> Error {
    if (!another) stop_started_daemon(pid);
    if (::isatty(STDIN_FILENO)) (void)::tcflush(STDIN_FILENO, TCIFLUSH);
    return e;
  };

  auto socket_path = control_socket_path(location);
  auto start = std::chrono::steady_clock::now();
  const std::string starting = daemon::daemon_starting_text(location);
  std::optional<std::string> relays;  // what it waits for, once it said so
  for (;;) {
    std::error_code exists_ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(socket_path, exists_ec))) co_return ok();
    const std::string fresh = read_log_text(log_path, log_from);
    if (auto at = fresh.find(kRelayWaitLog); !relays && at != std::string::npos) {
      at += kRelayWaitLog.size();
      relays = fresh.substr(at, fresh.find('\n', at) - at);
      std::fputs(fmt::format("[{}] the daemon is waiting for its home relay {} (log: {})\n[{}] {}; Ctrl-C stops "
                             "waiting\n",
                             product_name(), *relays, log_path.string(), product_name(), relay_start_hint(*relays))
                     .c_str(),
                 stderr);
    }
    int status = 0;
    pid_t done = another ? 0 : ::waitpid(pid, &status, WNOHANG);
    if (done < 0) co_return give_up(Error::system());
    if (done == pid && fresh.find(starting) != std::string::npos) {
      // Another client's daemon is on its way up: this command waits for it.
      std::fputs(fmt::format("[{}] {}; waiting for it\n", product_name(), starting).c_str(), stderr);
      another = true;
    } else if (done == pid) {
      another = true;  // nothing left to stop
      co_return give_up(err("the daemon exited ({}):\n{}", format_wait_status(status),
                            last_log_lines(read_log_text(log_path), 5)));
    }
    const std::string stopped = another ? "" : "; it was stopped";
    if (std::chrono::steady_clock::now() - start > kDaemonStartLimit) {
      if (relays)
        co_return give_up(err("the daemon did not reach its home relay {} within {} s{} (see {})", *relays,
                              kDaemonStartLimit.count(), stopped, log_path.string()));
      co_return give_up(
          err("the daemon did not come up within {} s{} (see {})", kDaemonStartLimit.count(), stopped, log_path.string()));
    }
    asio::steady_timer pause(ex, kDaemonStartPoll);
    constexpr std::size_t kInterrupted = 1;
    auto won = co_await async::select(pause.async_wait(asio::use_awaitable),
                                      interrupt.async_wait(asio::use_awaitable));
    if (won.index() == kInterrupted)
      co_return give_up(err("stopped waiting for the daemon{}", another ? "" : ", and stopped it"));
  }
}

awaitable<Status> run_command(const StateLocation& location, const cmd::Run& c) {
  std::vector<std::string> command = c.bash ? login_shell_command() : c.command;
  auto size = local::stdout_size();
  if (!size) co_return Error("`run` needs a terminal");
  if (!location.daemon_socket)
    MQ_CO_TRY_VOID(co_await start_background_daemon(location));
  auto cwd = c.cwd ? c.cwd : current_dir_text();
  SpawnOptions options;
  MQ_CO_TRY_LET(auto id, co_await local::request_new_session(location, std::move(command), cwd, options,
                                                             size->first, size->second));
  co_return co_await local::attach_terminal(location, id);
}

// ---- the control-mode relay ----

// One read of standard input (commands typed or piped) and one of the
// daemon's control-mode output, which comes in far larger amounts.
constexpr std::size_t kCcInputBytes = 8192;
constexpr std::size_t kCcOutputBytes = 65'536;

Status write_stdout(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("writing standard output");
    if (n == 0) return Error("failed to write whole buffer");
    bytes = bytes.subspan(std::size_t(n));
  }
  return ok();
}

using LocalSocket = asio::local::stream_protocol::socket;

awaitable<Status> relay_stdout(LocalSocket& socket) {
  Bytes buf(kCcOutputBytes);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n == 0 && (!ec || ec == asio::error::eof)) co_return ok();
    if (n == 0) co_return Error(ec.message()).context("reading from the daemon");
    if (auto s = write_stdout(std::span<const uint8_t>(buf.data(), n)); !s) co_return s;
  }
}

// Standard input into the socket. The end of input only ends our sending
// side: the daemon still owes the replies to what was sent, and ends the
// stream itself once they are out, so this direction then never wins.
awaitable<Status> relay_stdin_then_wait(async::OneshotReceiver<Status>& sent) {
  auto outcome = co_await sent.recv();
  if (!outcome) co_return Error("standard input reader stopped");
  if (!*outcome) co_return std::move(*outcome);
  co_return co_await async::never<Status>();
}

// Copies bytes between the socket and standard input and output until the
// daemon ends the stream or either side fails; what came with the daemon's
// answer goes out first.
awaitable<Status> relay_control_mode(LocalSocket socket, Bytes early) {
  local::RawStdin raw;
  if (auto s = write_stdout(early); !s) co_return s;
  auto sent = local::copy_stdin_to_socket(socket.native_handle(), kCcInputBytes);
  constexpr size_t kInputDone = 0, kOutputDone = 1;
  auto done = co_await async::select(relay_stdin_then_wait(sent), relay_stdout(socket));
  // Both directions end here, also the input thread's writes through its
  // own descriptor of this connection.
  boost::system::error_code ec;
  socket.shutdown(LocalSocket::shutdown_both, ec);
  socket.close(ec);
  if (done.index() == kInputDone) co_return std::move(std::get<kInputDone>(done));
  co_return std::move(std::get<kOutputDone>(done));
}

// The daemon speaks control mode on the control socket; this asks it to
// and relays.
awaitable<Status> cc_relay(const StateLocation& location, const cmd::Cc& c) {
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  Request request = req::ControlMode{c.name ? *c.name : fmt::format("{} (cc)", local::client_label())};
  MQ_CO_TRY_VOID(co_await client.send(request));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  if (!std::holds_alternative<rep::ControlModeOk>(reply)) co_return local::reply_error(reply);
  auto stream = MQ_CO_TRY(std::move(client).into_stream());
  co_return co_await relay_control_mode(std::move(stream.socket), std::move(stream.buffered));
}
// ---- upgrade ----

// The whole upgrade as `upgrade` waits for it: the hand-over, then the new
// daemon's answer. Past it the command fails.
constexpr std::chrono::seconds kHandOverDeadline{60};
// Between the tries to reach the daemon that serves after the hand-over.
constexpr std::chrono::milliseconds kReconnectPause{200};

Status copying_context(Status copied, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!copied) return std::move(copied).error().context(fmt::format("copying {} to {}", from.string(), to.string()));
  return copied;
}

// What may arrive, and is let pass, between the answer and the hand-over.
bool passes_during_handover(const Reply& reply) {
  return std::holds_alternative<rep::Sessions>(reply) || is_event_reply(reply);
}

// Writes the contents of `from` into `to`, created or truncated. A failure is
// the system's own error of the call that failed ("No space left on
// device", not a generic one), and leaves no partial `to` behind.
Status copy_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  daemon::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::system();
  daemon::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!out) return Error::system();
  auto fail = [&](int e) -> Status {
    out.reset();
    ::unlink(to.c_str());
    return Error::system(e);
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t n = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n == 0) return fail(EIO);
      done += n;
    }
  }
  // Some file systems only report a full disk when the file is closed.
  if (::close(out.release()) != 0) return fail(errno);
  return ok();
}

// Places a copy of the new executable in the upgrade area under a fresh
// name: the area is this user's alone, and the copy only appears under its
// final name once it is whole.
Result<std::string> stage_executable(const StateLocation& location, const std::optional<std::filesystem::path>& exe) {
  namespace fs = std::filesystem;
  fs::path source;
  if (exe) {
    source = *exe;
  } else {
    std::error_code ec;
    source = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("locating this executable");
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(source, ec);
  if (ec) return Error(ec.message()).context(source.string());
  const fs::path area = location.dir / "upgrade";
  fs::create_directories(location.dir, ec);
  if (::mkdir(area.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::from_errno(fmt::format("creating {}", area.string()));
  // An area left more open by someone else's hand is closed again.
  if (::chmod(area.c_str(), 0700) != 0) return Error::from_errno(fmt::format("creating {}", area.string()));
  std::string name = fmt::format("{}-{}", product_name(), unix_millis());
  fs::path temp = area / fmt::format(".{}.tmp", name);
  fs::path staged = area / name;
  MQ_TRY(copying_context(copy_contents(resolved, temp), resolved, temp));
  fs::permissions(temp, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return Error(ec.message());
  fs::rename(temp, staged, ec);
  if (ec) return Error(ec.message());
  return name;
}

// Reads the old connection until the old process has gone, or until the
// daemon says that the exec failed (`exec_failed` is then set).
awaitable<Status> wait_for_handover(local::ControlClient& client, std::chrono::steady_clock::time_point deadline,
                                    bool* exec_failed) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Error("the daemon did not hand over within a minute; check its log");
    auto frame = co_await client.read_reply_within(left, false);
    if (!frame) co_return Error("the daemon did not hand over within a minute; check its log");
    if (!*frame) co_return ok();  // the old process is gone: the hand-over happened
    if (passes_during_handover(**frame)) continue;
    // The exec failed and the daemon carries on as it was.
    if (std::holds_alternative<rep::Error>(**frame)) {
      *exec_failed = true;
      co_return local::reply_error(**frame);
    }
    co_return err("unexpected frame while waiting for the handoff: {}", reply_name(uint16_t((**frame).index())));
  }
}

awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer pause(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Nothing holds the control socket any more: a connect is refused, as
// after the daemon's end (while any process of it lives, the socket takes
// connections).
bool nobody_serves(const StateLocation& location) {
  const int probe = probe_control_socket(control_socket_path(location));
  return probe == ECONNREFUSED || probe == ENOENT;
}

// After a connection closed unanswered. A dying process closes its
// descriptors one by one, and an accepted connection often has a lower number
// than the listening socket, so the socket may still take connections for a
// moment after our connection closed: give it that moment to refuse.
awaitable<bool> nobody_serves_after_close(const StateLocation& location) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (nobody_serves(location)) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause_for(std::chrono::milliseconds(20));
  }
}

Error daemon_ended(const StateLocation& location, std::string_view when) {
  return err("the daemon ended {}: nothing answers on {} any more; its log (its terminal, or {} when `{} run` "
             "started it) says why; `{} start` starts it again",
             when, control_socket_path(location).string(), (location.dir / "daemon.log").string(), product_name(),
             product_name());
}

// Reaches the daemon that serves after the hand-over and reports how many
// sessions it kept, or why the previous executable serves them again.
awaitable<Status> report_after_handover(const StateLocation& location, std::string new_version,
                                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    co_await pause_for(kReconnectPause);
    auto again = co_await local::ControlClient::connect(location);
    if (!again) {
      if (nobody_serves(location)) co_return daemon_ended(location, "during the upgrade (its sessions are gone)");
      if (std::chrono::steady_clock::now() > deadline)
        co_return Error(
            "the daemon did not come back within a minute; check its log (sessions may have been lost)");
      continue;
    }
    auto sessions = co_await local::request_session_list(*again);
    co_await again->close();
    if (!sessions) co_return std::move(sessions).error();
    const auto n = sessions->size();
    if (auto outcome = daemon::take_upgrade_outcome(location.dir))
      co_return err("{}; the previous one serves again with {} session{}", *outcome, n, n == 1 ? "" : "s");
    fmt::print("upgraded to {} ({} session{} kept)\n", new_version, n, n == 1 ? "" : "s");
    co_return ok();
  }
}

// GCC 12 takes the coroutine frame's own operator new and delete of this
// function for a mismatched pair (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Status> upgrade_command(const StateLocation& location, const cmd::Upgrade& c) {
  namespace fs = std::filesystem;
  const std::string& product = product_name();
  if (location.daemon_socket) co_return err("`{} upgrade` runs on the host", product);
  auto name = MQ_CO_TRY(stage_executable(location, c.exe));
  const fs::path staged = location.dir / "upgrade" / name;
  auto forget_staged = [&] {
    std::error_code ec;
    fs::remove(staged, ec);
  };

  // What a guard told an earlier upgrade that nobody read.
  (void)daemon::take_upgrade_outcome(location.dir);
  auto client = co_await local::ControlClient::connect(location);
  if (!client) {
    forget_staged();
    co_return std::move(client).error();
  }
  Request request = req::Upgrade{name};
  Result<Reply> answer = Error("the request could not be sent");
  if (auto sent = co_await client->send(request); !sent)
    answer = std::move(sent).error();
  else
    // The daemon answers once it has tried the new executable.
    answer = co_await client->read_reply(kVersionCheckLimit + local::kReplyLimit);
  if (!answer && co_await nobody_serves_after_close(location)) {
    forget_staged();
    co_return daemon_ended(location, "before it answered the upgrade request");
  }
  if (!answer)
    co_return std::move(answer).error().context(
        "the daemon did not answer the upgrade request (an older daemon does not know it: stop it and start the new "
        "one)");
  if (std::holds_alternative<rep::Error>(*answer)) {
    forget_staged();
    co_return local::reply_error(*answer);
  }
  auto* starting = std::get_if<rep::UpgradeStarting>(&*answer);
  if (!starting) co_return local::unexpected_reply(*answer);
  fmt::print(stderr, "[{}] daemon {} hands over to {}\n", product, starting->from, starting->to);
  std::fflush(stderr);
  const std::string new_version = starting->to;

  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  bool exec_failed = false;
  if (auto handed = co_await wait_for_handover(*client, deadline, &exec_failed); !handed) {
    // The daemon goes on with its own executable: the copy is of no use.
    if (exec_failed) forget_staged();
    co_return handed;
  }
  co_await client->close();
  co_return co_await report_after_handover(location, new_version, deadline);
}
#pragma GCC diagnostic pop

}  // namespace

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
  if (auto* c = std::get_if<cmd::Attach>(&command)) co_return co_await local::attach_terminal(location, c->id);
  if (auto* c = std::get_if<cmd::Run>(&command)) co_return co_await run_command(location, *c);
  if (auto* c = std::get_if<cmd::Cc>(&command)) {
    if (c->all) co_return co_await daemon::cc::run_merged_control_mode(c->hosts, c->config);
    co_return co_await cc_relay(location, *c);
  }
  if (auto* c = std::get_if<cmd::Upgrade>(&command)) co_return co_await upgrade_command(location, *c);
  if (std::holds_alternative<cmd::Start>(command)) co_return Error("`start` reached the client dispatch");
  co_return err("`{} {}` is not available in this build", product_name(), command_name(command));
}

unsigned client_runtime_threads(const Command& command) {
  // An attached terminal's key, the daemon's echo and its write to the
  // terminal all run on one strand: with a second worker, each read the
  // reactor delivered woke the other one only to wait for the next.
  if (std::holds_alternative<cmd::Attach>(command) || std::holds_alternative<cmd::Run>(command)) return 1;
  const auto* c = std::get_if<cmd::Cc>(&command);
  return c && !c->all ? 1 : kRuntimeThreads;
}

}  // namespace mq
