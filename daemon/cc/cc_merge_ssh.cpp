// One machine of the merge: the daemon dialled over the peer-to-peer
// endpoint with the SSH protocol, an SSH client session on a thread of its
// own (libssh sessions are not thread-safe) talking through a socketpair
// that coroutines bridge to the QUIC stream, certificate login, and control
// mode started with the exec request "cc".
#include <libssh/callbacks.h>
#include <openssl/crypto.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/cc/output.hpp"
#include "daemon/cc/cc_merge.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/async/op_queue.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sshkey/cert.hpp"
#include "proto/constants.hpp"

namespace mq::daemon::cc {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

void end_ssh_client(ssh_session session, ssh_channel channel) {
  if (channel) ssh_channel_free(channel);
  if (ssh_is_connected(session)) ssh_disconnect(session);
}

namespace {

using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// How long the dial of a merged daemon may take, and the SSH library's
// own timeout for the connection's setup: a machine that does not answer
// is given up on and the merge goes on with the others.
constexpr std::chrono::seconds kDialLimit{20};
constexpr long kSetupTimeoutSeconds = 20;
// After an interval with nothing from the daemon a keepalive goes out;
// after this many unanswered ones the daemon is taken to be gone.
constexpr std::chrono::seconds kKeepaliveInterval{15};
constexpr int kKeepalivesUnanswered = 3;
// The connection's keys are renewed after a gigabyte or an hour, whichever
// comes first, so that a merge that runs for days does not use one key for
// all it carries.
constexpr uint64_t kRekeyBytes = 1ull << 30;
constexpr uint32_t kRekeySeconds = 3600;
// One read of the bridge between the stream to the daemon and the socket
// pair libssh works on.
constexpr std::size_t kBridgeChunkBytes = 65'536;

int64_t millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// A passphrase is never asked for: the merge runs under a terminal
// application that has no way to show a prompt.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

Error bad_endpoint_id_error(const EnrolledMachine& machine, const Error& parse) {
  return err("{}: bad endpoint id: {}", machine.host, parse.to_string());
}

// The key with its certificate attached, ready to sign the login.
Result<KeyPtr> load_login_key(const fs::path& key_path, const fs::path& cert_path) {
  auto key_text = read_utf8_file(key_path);
  if (!key_text) return std::move(key_text).error().context(fmt::format("loading {}", key_path.string()));
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(key_text->c_str(), nullptr, refuse_passphrase, nullptr, &raw) != SSH_OK)
    return Error("not an unencrypted private key").context(fmt::format("loading {}", key_path.string()));
  KeyPtr key(raw);

  auto cert_text = MQ_TRY(read_utf8_file(cert_path));
  std::string_view line = ssh::trim_unicode(cert_text);
  (void)MQ_TRY_CTX(sshkey::parse_certificate_line(line), "parsing certificate");
  size_t space = line.find(' ');
  std::string type(line.substr(0, space));
  std::string base64(line.substr(space + 1, line.find(' ', space + 1) - space - 1));
  ssh_key cert_raw = nullptr;
  if (ssh_pki_import_cert_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &cert_raw) != SSH_OK)
    return Error("the certificate cannot be used").context("parsing certificate");
  KeyPtr cert(cert_raw);
  if (ssh_pki_copy_cert_to_privkey(cert.get(), key.get()) != SSH_OK)
    return Error("the certificate does not belong to the key").context(fmt::format("loading {}", key_path.string()));
  return key;
}

// Only the daemon whose endpoint id we dialled may answer: its host key is
// the very Ed25519 key the id is.
bool check_backend_host_key(ssh_key presented, const p2p::EndpointId& id) {
  if (ssh_key_type(presented) != SSH_KEYTYPE_ED25519) return false;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(presented, &b64) != SSH_OK || !b64) return false;
  auto parsed = sshkey::parse_public_key_line(fmt::format("ssh-ed25519 {}", b64));
  ssh_string_free_char(b64);
  if (!parsed || parsed->type != sshkey::KeyType::Ed25519) return false;
  // The fields are one string: a 4-byte length and the 32 key bytes.
  const auto& f = parsed->fields;
  return f.size() == 36 && std::equal(f.begin() + 4, f.end(), id.bytes.begin());
}

// ---- writes from the merge to the session's thread ----

struct WriteOp {
  std::string data;
  std::size_t sent = 0;
  std::optional<async::OneshotSender<Status>> done;
};

// The queue of writes between the merge and the session's thread, with an
// eventfd that wakes the thread. Once the session is gone every write fails.
class ChannelLink : public async::OpQueue<WriteOp> {
 public:
  ChannelLink()
      : OpQueue("the ssh session is gone",
                [this] {
                  uint64_t one = 1;
                  (void)!::write(wake_fd_, &one, sizeof one);
                }),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ChannelLink() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  int wake_fd() const { return wake_fd_; }
  void clear_wake() {
    uint64_t n = 0;
    (void)!::read(wake_fd_, &n, sizeof n);
  }

  void close() {
    OpQueue::close([](WriteOp& op, Error gone) {
      if (op.done) (void)op.done->send(std::move(gone));
    });
  }

 private:
  int wake_fd_;
};

class ChannelWriter final : public BackendWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<ChannelLink> link) : link_(std::move(link)) {}
  awaitable<Status> write_all(std::string text) override {
    auto [tx, rx] = async::oneshot<Status>();
    WriteOp op;
    op.data = std::move(text);
    op.done.emplace(std::move(tx));
    if (auto pushed = link_->push(std::move(op)); !pushed) co_return pushed;
    MQ_CO_TRY_LET(auto got, co_await rx.recv());
    co_return std::move(got);
  }

 private:
  std::shared_ptr<ChannelLink> link_;
};

// ---- the session's thread ----

struct SessionSetup {
  std::string host;
  std::string user;
  std::string hostname;
  p2p::EndpointId id;
  KeyPtr key;
};

// Everything of one client session; lives on its thread.
class BackendSession {
 public:
  BackendSession(SessionSetup setup, int fd, async::UnboundedSender<std::string> lines,
                 std::shared_ptr<ChannelLink> link, std::shared_ptr<std::atomic<int64_t>> last_received)
      : setup_(std::move(setup)),
        fd_(fd),
        lines_(std::move(lines)),
        link_(std::move(link)),
        last_received_(std::move(last_received)) {}

  // Connects, logs in and starts control mode; then reads the channel until
  // it ends. `ready` learns the outcome of the start.
  void run(async::OneshotSender<Status> ready) {
    session_ = ssh_new();
    Status started = session_ ? start() : Status(Error("cannot create an ssh session"));
    bool running = started.ok();
    (void)ready.send(std::move(started));
    if (running) read_channel();
    finish(running);
  }

 private:
  Status start() {
    const std::string& host = setup_.host;
    int no = 0;
    long timeout = kSetupTimeoutSeconds;
    uint64_t rekey_bytes = kRekeyBytes;
    uint32_t rekey_seconds = kRekeySeconds;
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_options_set(session_, SSH_OPTIONS_HOST, setup_.hostname.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, setup_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    fd_owned_by_session_ = true;
    if (ssh_connect(session_) != SSH_OK)
      return Error(ssh_get_error(session_)).context(fmt::format("{}: ssh handshake", host));
    ssh_key presented = nullptr;
    if (ssh_get_server_publickey(session_, &presented) != SSH_OK)
      return Error(ssh_get_error(session_)).context(fmt::format("{}: ssh handshake", host));
    KeyPtr host_key(presented);
    if (!check_backend_host_key(host_key.get(), setup_.id))
      return Error("the host key is not the machine's endpoint id").context(fmt::format("{}: ssh handshake", host));

    int auth = ssh_userauth_publickey(session_, nullptr, setup_.key.get());
    if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) return err("{}: certificate rejected", host);
    if (auth != SSH_AUTH_SUCCESS) return Error(ssh_get_error(session_)).context(fmt::format("{}: auth", host));

    channel_ = ssh_channel_new(session_);
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK) return Error(ssh_get_error(session_));
    callbacks_.userdata = this;
    callbacks_.channel_data_function = on_data;
    callbacks_.channel_eof_function = on_end;
    callbacks_.channel_close_function = on_end;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
    // The request is sent without waiting for the daemon's reply.
    ssh_set_blocking(session_, 0);
    if (ssh_channel_request_exec(channel_, "cc") == SSH_ERROR) return Error(ssh_get_error(session_));
    return ok();
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    if (!is_stderr) static_cast<BackendSession*>(user)->take(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  static void on_end(ssh_session, ssh_channel, void* user) { static_cast<BackendSession*>(user)->ended_ = true; }
  static int on_wake(socket_t, int, void* user) {
    static_cast<ChannelLink*>(user)->clear_wake();
    return 0;
  }

  // Cuts complete lines out of the channel's bytes into the line queue.
  void take(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line =
          utf8::lossy(std::string_view(pending_).substr(start, nl - start), utf8::Replace::MaximalSubpart);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (!lines_.send(std::move(line)).ok()) {
        merge_gone_ = true;
        break;
      }
    }
    pending_.erase(0, start);
  }

  // Only what the daemon's window takes now, so that a write never blocks
  // the thread that also reads.
  bool carry_out(WriteOp& op) {
    if (ended_ || ssh_channel_is_closed(channel_)) {
      if (op.done) (void)op.done->send(Error("the channel is closed"));
      return true;
    }
    while (op.sent < op.data.size()) {
      uint32_t window = ssh_channel_window_size(channel_);
      if (window == 0) return false;
      auto n = static_cast<uint32_t>(std::min<std::size_t>(window, op.data.size() - op.sent));
      int rc = ssh_channel_write(channel_, op.data.data() + op.sent, n);
      if (rc == SSH_ERROR) {
        if (op.done) (void)op.done->send(Error(ssh_get_error(session_)));
        return true;
      }
      if (rc == 0) return false;
      op.sent += static_cast<std::size_t>(rc);
    }
    if (op.done) (void)op.done->send(ok());
    return true;
  }

  // A keepalive goes out after an interval without anything from the
  // daemon; when further intervals pass and still nothing came, the
  // daemon is taken to be gone.
  bool keepalive_due_or_dead() {
    const int64_t now = millis_now();
    const int64_t interval = std::chrono::duration_cast<std::chrono::milliseconds>(kKeepaliveInterval).count();
    const int64_t heard = last_received_->load();
    if (now - heard > interval * (kKeepalivesUnanswered + 1)) return true;
    if (now - std::max(heard, last_keepalive_) >= interval) {
      (void)ssh_send_keepalive(session_);
      last_keepalive_ = now;
    }
    return false;
  }

  void read_channel() {
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session_);
    ssh_event_add_fd(event, link_->wake_fd(), POLLIN, on_wake, link_.get());
    while (!ended_ && !merge_gone_) {
      if (ssh_event_dopoll(event, 1000) == SSH_ERROR) break;
      if (!ssh_is_connected(session_) || ssh_channel_is_closed(channel_)) break;
      link_->drain([this](WriteOp& op) { return carry_out(op); });
      if (keepalive_due_or_dead()) break;
    }
    ssh_event_remove_fd(event, link_->wake_fd());
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }

  void finish(bool ran) {
    link_->close();
    // A partial last line is dropped; the merge learns of the end.
    if (ran && !merge_gone_) (void)lines_.send("%exit backend closed");
    lines_.close();
    // Freeing the session closes its end of the socketpair, and the bridge
    // reads the end of the stream from there.
    if (session_) {
      end_ssh_client(session_, std::exchange(channel_, nullptr));
      ssh_free(session_);
    }
    if (!fd_owned_by_session_) ::close(fd_);
  }

  SessionSetup setup_;
  int fd_;
  bool fd_owned_by_session_ = false;
  async::UnboundedSender<std::string> lines_;
  std::shared_ptr<ChannelLink> link_;
  std::shared_ptr<std::atomic<int64_t>> last_received_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::string pending_;
  bool ended_ = false;
  bool merge_gone_ = false;
  int64_t last_keepalive_ = 0;
};

void run_session_thread(std::shared_ptr<BackendSession> session, async::OneshotSender<Status> ready,
                        async::OneshotSender<bool> finished) {
  pthread_setname_np(pthread_self(), "cc-merge-ssh");
  session->run(std::move(ready));
  session.reset();
  // libssh worked through OpenSSL on this thread. Its per-thread state is
  // freed now rather than by the thread's exit, which may come after the
  // process, told the session has finished, has torn the library down.
  OPENSSL_thread_stop();
  (void)finished.send(true);
}

// ---- the byte stream under the session ----

// The daemon's bytes into the socketpair; their end ends the socket's
// sending side, which libssh reads as the end of the connection. The
// connection is held here for as long as its stream is carried.
awaitable<void> bridge_up(p2p::Connection connection, p2p::RecvStream recv, std::shared_ptr<Socket> socket,
                          std::shared_ptr<std::atomic<int64_t>> last_received) {
  std::vector<std::byte> buf(kBridgeChunkBytes);
  for (;;) {
    auto n = co_await recv.read(buf);
    if (!n || *n == 0) break;
    last_received->store(millis_now());
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ec;
  socket->shutdown(Socket::shutdown_send, ec);
  connection.close(0, "done");
}

// libssh's bytes to the daemon; keeps draining after the stream failed so
// that libssh never blocks on a full socket.
awaitable<void> bridge_down(std::shared_ptr<Socket> socket, p2p::SendStream send) {
  std::vector<uint8_t> buf(kBridgeChunkBytes);
  bool open = true;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    if (open) open = (co_await send.write(std::as_bytes(std::span(buf.data(), n)))).ok();
  }
  if (open) (void)co_await send.finish();
  boost::system::error_code ec;
  socket->close(ec);
}

awaitable<void> dial_into(p2p::Endpoint endpoint, p2p::EndpointId id,
                          async::OneshotSender<Result<p2p::Connection>> out) {
  auto connection = co_await endpoint.connect(id, std::string(kSshAlpn));
  // A dial that outlived its limit finds nobody waiting; its connection
  // goes with it.
  if (connection && out.is_closed()) {
    connection->close(0, "timeout");
    co_return;
  }
  (void)out.send(std::move(connection));
}

}  // namespace

awaitable<Result<MergeBackend>> connect_backend(p2p::Endpoint endpoint, EnrolledMachine machine) {
  auto id = p2p::EndpointId::parse(machine.hostname);
  if (!id) co_return bad_endpoint_id_error(machine, id.error());
  auto key_path = MQ_CO_TRY(find_identity_key(machine));
  auto key = MQ_CO_TRY(load_login_key(key_path, machine.certificate_file));

  auto ex = co_await asio::this_coro::executor;
  auto [dialled_tx, dialled_rx] = async::oneshot<Result<p2p::Connection>>();
  async::spawn(ex, "dial_into", dial_into(endpoint, *id, std::move(dialled_tx)));
  constexpr size_t kDialled = 0, kTimedOut = 1;
  auto won = co_await async::select(dialled_rx.recv(), async::sleep_for(kDialLimit));
  if (won.index() == kTimedOut) co_return Error("timeout");
  auto& dialled = std::get<kDialled>(won);
  if (!dialled) co_return std::move(dialled).error().context(fmt::format("{}: p2p connect", machine.host));
  if (!*dialled) co_return std::move(*dialled).error().context(fmt::format("{}: p2p connect", machine.host));
  p2p::Connection connection = **dialled;
  MQ_CO_TRY_LET(auto stream, co_await connection.open_bi());

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return Error::from_errno("socketpair");
  auto socket = std::make_shared<Socket>(ex);
  boost::system::error_code ec;
  socket->assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return Error(ec.message()).context("socketpair");
  }
  auto last_received = std::make_shared<std::atomic<int64_t>>(millis_now());
  async::spawn(ex, "bridge_up", bridge_up(connection, stream.recv, socket, last_received));
  async::spawn(ex, "bridge_down", bridge_down(socket, stream.send));

  auto [lines_tx, lines_rx] = async::unbounded<std::string>();
  auto link = std::make_shared<ChannelLink>();
  SessionSetup setup{machine.host, machine.user, machine.hostname, *id, std::move(key)};
  auto session = std::make_shared<BackendSession>(std::move(setup), fds[1], std::move(lines_tx), link, last_received);
  auto [ready_tx, ready_rx] = async::oneshot<Status>();
  auto [finished_tx, finished_rx] = async::oneshot<bool>();
  std::thread(run_session_thread, std::move(session), std::move(ready_tx), std::move(finished_tx)).detach();
  MQ_CO_TRY_LET(auto ready, co_await ready_rx.recv());
  if (!ready) {
    // What the failed start opened goes with it.
    connection.close(0, "done");
    (void)co_await finished_rx.recv();
    co_return std::move(ready).error();
  }
  MergeBackend backend{machine.host, std::make_shared<ChannelWriter>(link), std::move(lines_rx), std::nullopt};
  backend.finished.emplace(std::move(finished_rx));
  co_return backend;
}

}  // namespace mq::daemon::cc
