// The client subcommands of SSH access: `enroll`, `rotate-key` and
// `ssh-proxy`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "daemon/cli/cli.hpp"
#include "daemon/cli/cli_commands.hpp"
#include "daemon/cli/local.hpp"
#include "daemon/ssh/sshca.hpp"
#include "daemon/ssh/sshenrol.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/constants.hpp"

namespace mq {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Upper bound on one read in either direction of the proxy. Each pump allocates one buffer of this
// size and reuses it, so it limits memory per direction and is not a message size: shorter reads
// are passed on at once.
constexpr std::size_t kProxyChunkBytes = 32'768;

// The first non-empty line, trimmed.
std::string first_key_line(std::string_view text) {
  while (!text.empty()) {
    // Without a newline `end` is npos, and substr(0, npos) takes the whole remainder, so a last
    // line with no line end is still examined.
    size_t end = text.find('\n');
    std::string_view line = ssh::trim_unicode(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    // This break must come before the remove_prefix: npos + 1 wraps to 0, nothing would be removed
    // and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Empty or all-blank input gives an empty string, not an error; the caller passes it on as the
  // key line.
  return {};
}

// The words of a line split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  // The words are views into `line`, so the text behind it must outlive them; enroll_label copies
  // the one it keeps.
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    size_t at = i;
    auto cp = utf8::decode(line, i);
    // A byte that does not decode is stepped over singly so that the loop advances. It counts as
    // part of a word, not as white space.
    if (!cp) ++i;
    bool space = cp && utf8::is_white_space(*cp);
    // A word is closed only at the first space after it. In "ab  cd" the space at 2 pushes "ab"
    // and clears `start`, the space at 3 does nothing, and 'c' at 4 opens the next word.
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end of the line meets no closing space, so it is pushed here.
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// Reads the whole file into memory and returns it only if it is valid UTF-8. Every error carries
// the path.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(fmt::format("reading {}", path.string()));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      Error e = Error::from_errno(fmt::format("reading {}", path.string()));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto utf8 = check_utf8(bytes); !utf8) return std::move(utf8).error().context(fmt::format("reading {}", path.string()));
  return text;
}

AccessMode mode_of(bool read_only) { return read_only ? AccessMode::ReadOnly : AccessMode::ReadWrite; }

ssh::EnrolmentBundle bundle_of(const SshCert& c) {
  // The fields are passed by position, so their order here has to follow the bundle's own order;
  // keep both in step when a field is added.
  return ssh::EnrolmentBundle{c.endpoint_id, c.hostname,  c.key_id,       c.certificate, c.known_hosts,
                              c.ssh_config,  c.serial,    c.expires_unix, c.role};
}

Result<ssh::EnrolmentBundle> sign_locally(const StateLocation& location, const std::string& key_line,
                                          const std::string& label, const cmd::Enroll& c) {
  // The CA is built anew from the stored identity on each call. The mode, the lifetime in days and
  // the relay are the same values that enroll_key_flow puts in its request to the daemon.
  auto identity = MQ_TRY(load_identity(location.dir));
  auto ca = MQ_TRY(ssh::build_ssh_ca(identity, read_hostname()));
  return ssh::issue_user_certificate(ca, key_line, label, mode_of(c.read_only), c.ttl_days, c.relay);
}

awaitable<Status> enroll_key_flow(const StateLocation& location, const cmd::Enroll& c) {
  std::string key_text = *c.pubkey;
  std::error_code ec;
  // The argument may be a path or the key line itself, and an existing file wins. The error_code
  // overload keeps a lookup failure from throwing: a long key line can exceed the file name limit,
  // which sets `ec`, yet with two or more words it is still taken as a key.
  if (std::filesystem::exists(std::filesystem::path(*c.pubkey), ec)) {
    auto read = MQ_CO_TRY(read_text_file(*c.pubkey));
    key_text = std::move(read);
  } else if (words_of(key_text).size() == 1) {
    // A key line is an algorithm and a key at least: one word is a path
    // that is not there (or cannot be looked at).
    co_return Error::from_errno("reading " + key_text, ec ? ec.value() : ENOENT);
  }
  std::string key_line = first_key_line(key_text);
  std::string label = enroll_label(key_line, c.id);

  std::optional<ssh::EnrolmentBundle> bundle;
  // Only a failed connect leads to local signing. Once a daemon has been reached, its errors and
  // refusals are returned as they are, with no second attempt by this process.
  auto client = co_await local::ControlClient::connect(location);
  if (client) {
    Request request = req::EnrollSshKey{key_line, label, mode_of(c.read_only), c.ttl_days, c.relay};
    MQ_CO_TRY_VOID(co_await client->send(request));
    auto reply = co_await client->read_reply();
    co_await client->close();
    // The connection is already closed here, so a read error, an unexpected reply and a
    // certificate all leave it in the same state.
    if (!reply) co_return std::move(reply).error();
    auto* cert = std::get_if<rep::SshCertReply>(&*reply);
    if (!cert) co_return local::reply_error(*reply);
    bundle = bundle_of(cert->cert);
  } else {
    // No daemon answers: this machine's identity signs, as the daemon would.
    auto signed_here = sign_locally(location, key_line, label, c);
    // The random generator this thread drew from goes now, not in a race
    // with the end of the process.
    OPENSSL_thread_stop();
    // Checked after the OpenSSL cleanup, so that a failed signing goes through it too.
    if (!signed_here) co_return std::move(signed_here).error();
    bundle = std::move(*signed_here);
  }
  co_return ssh::print_enrolment(*bundle, c.json);
}

awaitable<Status> enroll_scp_flow(const StateLocation& location, const cmd::Enroll& c) {
  // Both this and the lifetime are checked before connecting, so a bad argument fails without a
  // daemon. Unlike the key flow, this one has no local fallback: a failed connect ends the
  // command.
  if (c.relay == "none") co_return Error("the scp flow needs a relay; pass a public key to enroll offline instead");
  auto ttl = MQ_CO_TRY(parse_ticket_ttl(c.ttl));
  MQ_CO_TRY_LET(auto client, co_await local::ControlClient::connect(location));
  Request request = req::SshEnrollTicket{mode_of(c.read_only), ttl, c.relay};
  MQ_CO_TRY_VOID(co_await client.send(request));
  auto reply = co_await client.read_reply();
  co_await client.close();
  if (!reply) co_return std::move(reply).error();
  auto* command = std::get_if<rep::SshEnrollCommand>(&*reply);
  if (!command) co_return local::reply_error(*reply);
  // The lifetime is printed as the user typed it, while the command and the label come from the
  // daemon's reply.
  fmt::print("{}", scp_enrol_instructions(c.ttl, c.read_only, command->command, command->label));
  co_return ok();
}

// ---- ssh-proxy ----

// Standard input to the stream, on a thread of its own: a blocking read
// that never ends must not hold a runtime worker. Reports into `finished`.
void pump_stdin(p2p::SendStream send, asio::any_io_executor ex, async::UnboundedSender<Status> finished) {
  std::vector<std::byte> buf(kProxyChunkBytes);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)finished.send(Error::from_errno("reading standard input"));
      return;
    }
    // End of input leaves the loop to finish the stream, and success is reported only after that
    // completes, because the first report makes proxy_stdio close the connection.
    if (n == 0) break;
    auto chunk = std::span<const std::byte>(buf.data(), static_cast<size_t>(n));
    // The write runs on the runtime while this thread waits for it. That keeps the chunks in order
    // and lets `buf` be reused, since the span points into it. The wait must stay off the
    // runtime's own thread: with a single worker, nothing would be left to run the write.
    auto wrote = asio::co_spawn(ex, send.write(chunk), asio::use_future).get();
    if (!wrote) {
      (void)finished.send(std::move(wrote));
      return;
    }
  }
  (void)asio::co_spawn(ex, send.finish(), asio::use_future).get();
  (void)finished.send(ok());
}

Status write_stdout(std::span<const std::byte> bytes) {
  // A write may take only part of the data: if 20000 of 32768 bytes go out, the span shrinks to
  // the remaining 12768 and the loop goes on.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("writing standard output");
    // Counted as an error, because a write without progress would repeat forever.
    if (n == 0) return Error("writing standard output: write zero");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return ok();
}

awaitable<void> pump_stdout(p2p::RecvStream recv, async::UnboundedSender<Status> finished) {
  std::vector<std::byte> buf(kProxyChunkBytes);
  for (;;) {
    auto n = co_await recv.read(buf);
    if (!n) {
      (void)finished.send(std::move(n).error());
      co_return;
    }
    // A read of zero bytes is the end of the stream and counts as success.
    if (*n == 0) break;
    if (auto wrote = write_stdout(std::span<const std::byte>(buf.data(), *n)); !wrote) {
      (void)finished.send(std::move(wrote));
      co_return;
    }
  }
  (void)finished.send(ok());
}

awaitable<Status> proxy_stdio(std::string endpoint_text) {
  std::string typed = endpoint_text;
  auto id = p2p::EndpointId::parse(ssh::trim_unicode(endpoint_text));
  if (!id) co_return err("not an endpoint id: {}", id.error().to_string());
  // ssh shows a proxy command's standard error on the user's terminal: the
  // endpoint's progress notes stay out of it unless a filter asks for them.
  if (!std::getenv("SPDLOG_LEVEL")) log::get("marrowquilld::p2p")->set_level(spdlog::level::warn);
  p2p::BindOptions options;
  // A new key for each run: the proxy has an identity of its own and needs neither the state
  // directory nor the daemon.
  options.secret = p2p::SecretKey::generate();
  // The endpoint dials only; the one protocol it offers is the SSH one.
  options.alpns = {kSshAlpn};
  MQ_CO_TRY_LET(auto bound, co_await p2p::Endpoint::bind(std::move(options)));
  p2p::Endpoint endpoint = bound;
  auto conn = co_await endpoint.connect(*id, kSshAlpn);
  if (!conn) {
    // The endpoint is shut down before the connect error is returned.
    co_await endpoint.close();
    co_return std::move(conn).error().context(fmt::format("connecting to {} over the peer-to-peer transport", typed));
  }
  MQ_CO_TRY_LET(auto stream, co_await conn->open_bi());

  auto ex = co_await asio::this_coro::executor;
  auto [finished_tx, finished_rx] = async::unbounded<Status>();
  // Detached because the thread may sit in a read of standard input that never returns, and a join
  // would then hang the command. It holds its own copies of the stream, the executor and the
  // sender.
  std::thread(pump_stdin, stream.send, ex, finished_tx).detach();
  async::spawn(ex, "pump_stdout", pump_stdout(stream.recv, finished_tx));
  // Whichever direction reports first ends the session; the other pump is not waited for.
  auto first = co_await finished_rx.recv();
  if (first && !first->ok()) co_return std::move(*first);
  conn->close(0, "done");
  co_await endpoint.close();
  co_return ok();
}

}  // namespace

std::string enroll_label(const std::string& key_line, const std::optional<std::string>& id) {
  // An explicit label is taken unchanged, without looking at the key line.
  if (id) return *id;
  auto words = words_of(key_line);
  // Words 0 and 1 are the algorithm and the key, so "ssh-ed25519 AAAA work laptop" gives "work".
  if (words.size() >= 3) return std::string(words[2]);
  return local::client_label() + "-key";
}

std::string scp_enrol_instructions(const std::string& ttl_text, bool read_only, const std::string& command,
                                   const std::string& label) {
  // The sed line is unescaped three times. The C++ literal prints three backslashes and an n, the
  // shell's $'...' turns those into one backslash and a newline, and sed then sees its `1i\`
  // command with the Include line as the text to insert.
  return fmt::format(
      "# Run this on the client machine within {} ({}):\n"
      "{}\n"
      "# Then, once per client, put `Include ~/.ssh/marrowquill/*/config` at the top of ~/.ssh/config:\n"
      "#     sed -i.bak $'1i\\\\\\nInclude ~/.ssh/marrowquill/*/config' ~/.ssh/config\n"
      "# and connect:   ssh {}.marrowquill     (delete ~/.ssh/marrowquill/{} before enrolling this machine again)\n",
      ttl_text, read_only ? "read-only" : "read/write", command, label, label);
}

awaitable<Status> enroll_command(const StateLocation& location, const cmd::Enroll& c) {
  // enroll_key_flow dereferences `pubkey` unchecked, so this test is its precondition.
  if (c.pubkey) co_return co_await enroll_key_flow(location, c);
  co_return co_await enroll_scp_flow(location, c);
}

awaitable<Status> rotate_key_command(const StateLocation& location, bool yes) {
  std::string old_id;
  {
    // Read before the rotation replaces it, as the old id is printed at the end. A missing or
    // unreadable identity also stops the command here, before the prompt.
    auto identity = MQ_CO_TRY(load_identity(location.dir));
    old_id = identity.endpoint_id();
  }
  if (!yes) {
    // The warning and the prompt go to standard error, which leaves standard output to the result.
    fmt::print(stderr, "This replaces the identity of this machine ({}).\n", old_id);
    fmt::print(stderr, "Every SSH certificate, browser credential, ticket and saved link stops working; clients "
                       "re-enroll.\n");
    fmt::print(stderr, "Type 'rotate' to continue: ");
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
    if (std::cin.bad()) co_return Error("reading standard input");
    // End of input leaves `line` empty and so aborts. Surrounding white space is ignored, but the
    // word must otherwise match exactly, in lower case.
    if (ssh::trim_unicode(line) != "rotate") co_return Error("aborted");
  }
  bool daemon_running = false;
  // The probe only selects the advice printed at the end; a running daemon does not prevent the
  // rotation.
  if (auto probe = co_await local::ControlClient::connect(location)) {
    daemon_running = true;
    co_await probe->close();
  }
  std::string new_id;
  {
    auto rotated = MQ_CO_TRY(rotate_identity(location.dir));
    new_id = rotated.endpoint_id();
  }
  fmt::print("new endpoint id: {}\n", new_id);
  fmt::print("old endpoint id: {} (no longer valid)\n", old_id);
  if (daemon_running)
    fmt::print("the running daemon still uses the old key: stop it (Ctrl-C where it runs, or `kill` its process), "
               "start it again with `marrowquill start`, then `marrowquill enroll` / `marrowquill ticket` for each "
               "client\n");
  else
    fmt::print("start the daemon and re-enroll clients with `marrowquill enroll` / `marrowquill ticket`\n");
  co_return ok();
}

awaitable<Status> ssh_proxy_command(std::string endpoint_id) { co_return co_await proxy_stdio(std::move(endpoint_id)); }

}  // namespace mq

namespace mq {

bool is_ssh_command(const Command& command) {
  // These alternatives must match the ones ssh_client_command dispatches.
  return std::holds_alternative<cmd::Enroll>(command) || std::holds_alternative<cmd::RotateKey>(command) ||
         std::holds_alternative<cmd::SshProxy>(command);
}

boost::asio::awaitable<Status> ssh_client_command(StateLocation location, Command command) {
  // The enroll and rotate coroutines take `location` by reference. This coroutine owns it by value
  // and awaits them, so it stays alive until they end.
  if (auto* c = std::get_if<cmd::Enroll>(&command)) co_return co_await enroll_command(location, *c);
  if (auto* c = std::get_if<cmd::RotateKey>(&command)) co_return co_await rotate_key_command(location, c->yes);
  // std::get throws for any other alternative, so callers have to check is_ssh_command first.
  auto& proxy = std::get<cmd::SshProxy>(command);
  co_return co_await ssh_proxy_command(std::move(proxy.endpoint_id));
}

}  // namespace mq
