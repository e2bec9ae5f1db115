/*
 * Serves an SSH connection over two byte-stream halves by running blocking libssh code on its own
 * thread, joined to the coroutines by a Unix socketpair. bridge_up and bridge_down copy bytes
 * between peer and socketpair, while SshConnection::run polls libssh and handles logins and
 * channel requests in callbacks. A shell request, or an exec asking for control mode, starts a
 * control-mode client once a certificate was accepted; on_data feeds its input and
 * ssh_channel_pump sends its output. That output reaches the thread through the Outbox, whose
 * operations run between polls and fail once the connection ends.
 */
#include "daemon/sshsrv.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/cc/mod.hpp"
#include "daemon/sshtext.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/pipe.hpp"
#include "platform/base/log.hpp"
#include "platform/sshkey/cert.hpp"

namespace mq::ssh {

namespace {

const std::shared_ptr<spdlog::logger>& slog() {
  static const auto logger = log::get("marrowquilld::sshsrv");
  return logger;
}

}  // namespace

std::shared_ptr<const SshServerConfig> build_ssh_server_config(const SshCa& ca) {
  auto config = std::make_shared<SshServerConfig>();
  config->host_key = sshkey::encode_private_key(ca.key);
  return config;
}

// Copies valid sequences as they are and puts U+FFFD for a byte that does not decode, so " cc\n"
// trims to "cc" and matches, while "\xFFcc" keeps the replacement character and does not.
bool exec_selects_control_mode(std::string_view command) {
  std::string decoded;
  for (size_t i = 0; i < command.size();) {
    size_t start = i;
    if (decode_utf8(command, i))
      decoded.append(command.substr(start, i - start));
    else {
      decoded += "\xEF\xBF\xBD";
      // Moves on by one byte after a failed decode, so the loop always makes progress and a valid
      // character right after the bad byte is still recognised.
      ++i;
    }
  }
  // A view into `decoded`, so it may be used only while that string lives.
  std::string_view trimmed = trim_unicode(decoded);
  return trimmed.empty() || trimmed == "cc" || trimmed == "marrowquill cc";
}

}  // namespace mq::ssh

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Ids start at 100000 and fetch_add hands out the old value, so the first control-mode client gets
// 100000 and the next 100001. The counter is atomic because connections run on separate threads.
std::atomic<uint64_t>& next_ssh_client_id() {
  static std::atomic<uint64_t> counter{100'000};
  return counter;
}

namespace {

using ssh::slog;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kControlPipeBytes = 1 << 20;
constexpr std::size_t kPumpChunkBytes = 32'768;
constexpr std::size_t kBridgeChunkBytes = 65'536;

// ---- the control-mode pipe as stream halves ----

class PipeReadHalf final : public ReadHalf {
 public:
  explicit PipeReadHalf(async::PipeReader r) : r_(std::move(r)) {}
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    co_return co_await r_.read_some(buf);
  }

 private:
  async::PipeReader r_;
};

class PipeWriteHalf final : public WriteHalf {
 public:
  explicit PipeWriteHalf(async::PipeWriter w) : w_(std::move(w)) {}
  awaitable<Status> write_all(std::span<const uint8_t> bytes) override { co_return co_await w_.write_all(bytes); }
  awaitable<void> shutdown() override {
    w_.shutdown();
    co_return;
  }

 private:
  async::PipeWriter w_;
};

// ---- what other tasks ask of an SSH connection ----

enum class OpKind { Data, Eof, ExitStatus, Close };

// `sent` records how much of `data` has gone out, so a partly written operation can resume later.
// `done` carries the outcome back to the task that waits in SessionHandle::issue.
struct ChannelOp {
  OpKind kind = OpKind::Data;
  uint32_t channel = 0;
  Bytes data;
  std::size_t sent = 0;
  uint32_t status = 0;
  std::optional<async::OneshotSender<Status>> done;
};

// Answers the waiting task at most once: the sender is dropped after use, so a second call does
// nothing.
void settle(ChannelOp& op, Status outcome) {
  if (op.done) (void)op.done->send(std::move(outcome));
  op.done.reset();
}

// The queue between tasks and the connection's thread, which carries the
// operations out in the order they were issued. Once the connection is gone
// every operation fails.
class Outbox {
 public:
  // The eventfd lets a push from another thread interrupt the connection's poll. It is
  // non-blocking so that clear_wake cannot hang when there is nothing to read.
  Outbox() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Outbox() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  int wake_fd() const { return wake_fd_; }

  Status push(ChannelOp op) {
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the insertion, so no operation can slip into the queue
      // after close() has emptied it and leave its task waiting forever.
      if (gone_) return Error("the ssh connection is gone");
      ops_.push_back(std::move(op));
    }
    // An eventfd takes an 8-byte count. The write comes after the insertion, so the woken thread
    // finds the operation in the queue.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    return ok();
  }

  // One read resets the counter to zero, so several pushes may collapse into a single wake. That
  // loses nothing, because drain works through the whole queue and not one operation per wake.
  void clear_wake() {
    uint64_t n = 0;
    (void)!::read(wake_fd_, &n, sizeof n);
  }

  // Runs `step` on the queued operations in order while it reports them
  // finished; an unfinished one stays at the front.
  template <typename Step>
  void drain(Step&& step) {
    for (;;) {
      ChannelOp op;
      {
        std::lock_guard lock(mu_);
        if (ops_.empty()) return;
        op = std::move(ops_.front());
        ops_.pop_front();
      }
      // `step` runs without the lock, so tasks can go on pushing while libssh works. Putting an
      // unfinished operation back at the front keeps an eof or close behind the data issued before
      // it. This relies on a single thread draining.
      if (!step(op)) {
        std::lock_guard lock(mu_);
        ops_.push_front(std::move(op));
        return;
      }
    }
  }

  // Takes the queue out under the lock and settles it outside, so waking the tasks does not happen
  // while other pushers are held up. Later pushes fail because `gone_` is already set.
  void close() {
    std::deque<ChannelOp> failed;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      failed.swap(ops_);
    }
    for (auto& op : failed) settle(op, Error("the ssh connection is gone"));
  }

 private:
  std::mutex mu_;
  std::deque<ChannelOp> ops_;
  bool gone_ = false;
  int wake_fd_;
};

// A cloneable reference through which any task sends on a channel of the
// connection; each call waits until the connection has carried it out.
class SessionHandle {
 public:
  explicit SessionHandle(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  awaitable<Status> data(uint32_t channel, Bytes bytes) {
    ChannelOp op;
    op.channel = channel;
    op.data = std::move(bytes);
    co_return co_await issue(std::move(op));
  }
  awaitable<Status> eof(uint32_t channel) { co_return co_await issue(simple(OpKind::Eof, channel)); }
  awaitable<Status> exit_status(uint32_t channel, uint32_t status) {
    ChannelOp op = simple(OpKind::ExitStatus, channel);
    op.status = status;
    co_return co_await issue(std::move(op));
  }
  awaitable<Status> close(uint32_t channel) { co_return co_await issue(simple(OpKind::Close, channel)); }

 private:
  static ChannelOp simple(OpKind kind, uint32_t channel) {
    ChannelOp op;
    op.kind = kind;
    op.channel = channel;
    return op;
  }
  // Attaches a oneshot sender to the operation, queues it and suspends until the connection's
  // thread settles it. A failed push returns its error at once, and a sender dropped without an
  // answer also comes back as an error.
  awaitable<Status> issue(ChannelOp op) {
    auto [tx, rx] = async::oneshot<Status>();
    op.done.emplace(std::move(tx));
    if (auto pushed = outbox_->push(std::move(op)); !pushed) co_return pushed;
    auto got = co_await rx.recv();
    if (!got) co_return std::move(got).error();
    co_return std::move(*got);
  }

  std::shared_ptr<Outbox> outbox_;
};

// Carries control-mode output to the channel until the client ends, then
// ends the channel with status 0.
awaitable<void> ssh_channel_pump(async::PipeReader reader, SessionHandle handle, uint32_t channel) {
  std::vector<uint8_t> buf(kPumpChunkBytes);
  for (;;) {
    std::size_t n = co_await reader.read_some(buf);
    // Zero bytes means the client has closed its output. Eof, exit status and close then follow in
    // that order, since nothing more can be sent on a channel after its close.
    if (n == 0) break;
    Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (!(co_await handle.data(channel, std::move(chunk))).ok()) break;
  }
  (void)co_await handle.eof(channel);
  (void)co_await handle.exit_status(channel, 0);
  (void)co_await handle.close(channel);
}

// The state of one SSH connection, owned by its thread: libssh sessions are
// not thread-safe, so every libssh call of a connection happens there.
struct SshHandler {
  std::string label;
  std::optional<ssh::AcceptedCert> cert;
  SharedState daemon;
  std::shared_ptr<const ssh::SshCa> ca;
  // Set while control mode takes input; on_data drops what arrives when it is empty.
  std::optional<async::PipeWriter> control_input;
};

class SshConnection {
 public:
  SshConnection(std::shared_ptr<const ssh::SshServerConfig> config, SharedState daemon,
                std::shared_ptr<const ssh::SshCa> ca, std::string label, asio::any_io_executor ex,
                std::shared_ptr<std::atomic<int64_t>> last_received)
      : config_(std::move(config)),
        ex_(std::move(ex)),
        last_received_(std::move(last_received)),
        outbox_(std::make_shared<Outbox>()) {
    handler_.label = std::move(label);
    handler_.daemon = std::move(daemon);
    handler_.ca = std::move(ca);
  }

  // Runs the connection on `fd` (one end of a socketpair) to its end.
  void run(int fd);

 private:
  // ---- authentication ----
  void refuse_after_delay(Clock::time_point arrived, bool first_none = false) {
    ++refused_;
    auto delay = first_none ? config_->first_none_delay : config_->refusal_delay;
    std::this_thread::sleep_until(arrived + delay);
  }
  // With a limit of 10, ten requests are refused with their delay and the eleventh gets here with
  // `refused_` at 10. It is denied without a delay, and run drops the connection after the poll
  // returns.
  bool over_attempt_limit() {
    if (refused_ < config_->max_auth_attempts) return false;
    too_many_attempts_ = true;
    return true;
  }
  int auth_none() {
    auto arrived = Clock::now();
    // True only when "none" is the very first request of any method; a "none" that follows another
    // request waits the full refusal delay. The first one still counts as a refusal.
    bool first = auth_requests_++ == 0;
    if (over_attempt_limit()) return SSH_AUTH_DENIED;
    refuse_after_delay(arrived, first);
    return SSH_AUTH_DENIED;
  }
  int auth_refused_method() {
    auto arrived = Clock::now();
    ++auth_requests_;
    if (over_attempt_limit()) return SSH_AUTH_DENIED;
    refuse_after_delay(arrived);
    return SSH_AUTH_DENIED;
  }
  int auth_pubkey(const char* user, ssh_key key, char state);

  // ---- channels ----
  ssh_channel open_session_channel(ssh_session session);
  int on_message(ssh_message msg);
  int on_data(ssh_channel channel, const void* data, uint32_t len, int is_stderr);
  void unbind_control_input() {
    if (auto input = std::move(handler_.control_input)) {
      // Moving from an optional leaves it engaged with a moved-from value, so it is reset by hand.
      // Without that, on_data would write to a dead writer and control mode would seem to be still
      // running. It also makes the second call, when close follows eof, do nothing.
      handler_.control_input.reset();
      input->shutdown();
    }
  }
  void start_ssh_control_mode(uint32_t channel);
  void refuse_exec(ssh_channel channel);
  // Finds the number by which tasks name the channel; nothing is returned for a channel that
  // open_session_channel did not register.
  std::optional<uint32_t> channel_number(ssh_channel channel) const {
    for (const auto& [number, c] : channels_)
      if (c == channel) return number;
    return std::nullopt;
  }

  // ---- the outbox ----
  bool carry_out(ChannelOp& op);

  // ---- libssh trampolines ----
  static SshConnection* self(void* userdata) { return static_cast<SshConnection*>(userdata); }
  static int cb_auth_none(ssh_session, const char*, void* u) { return self(u)->auth_none(); }
  static int cb_auth_password(ssh_session, const char*, const char*, void* u) {
    return self(u)->auth_refused_method();
  }
  static int cb_auth_pubkey(ssh_session, const char* user, struct ssh_key_struct* key, char state, void* u) {
    return self(u)->auth_pubkey(user, key, state);
  }
  static ssh_channel cb_channel_open(ssh_session session, void* u) { return self(u)->open_session_channel(session); }
  static int cb_message(ssh_session, ssh_message msg, void* u) { return self(u)->on_message(msg); }
  static int cb_data(ssh_session, ssh_channel channel, void* data, uint32_t len, int is_stderr, void* u) {
    return self(u)->on_data(channel, data, len, is_stderr);
  }
  static void cb_eof(ssh_session, ssh_channel, void* u) { self(u)->unbind_control_input(); }
  static void cb_close(ssh_session, ssh_channel, void* u) { self(u)->unbind_control_input(); }
  // Only resets the eventfd. The queue itself is drained by run after the poll returns, outside
  // any libssh callback.
  static int cb_wake(socket_t, int, void* u) {
    self(u)->outbox_->clear_wake();
    return 0;
  }

  std::shared_ptr<const ssh::SshServerConfig> config_;
  asio::any_io_executor ex_;
  std::shared_ptr<std::atomic<int64_t>> last_received_;
  std::shared_ptr<Outbox> outbox_;
  SshHandler handler_;

  // Counts requests of all methods, refused or not, while `refused_` counts the refusals that the
  // attempt limit looks at.
  unsigned auth_requests_ = 0;
  unsigned refused_ = 0;
  bool too_many_attempts_ = false;

  // libssh keeps a pointer to this struct for the channels it is set on, so it is a member and not
  // a local of open_session_channel.
  ssh_channel_callbacks_struct channel_callbacks_{};
  std::map<uint32_t, ssh_channel> channels_;
  // Numbers are handed out by this connection, starting at 0, and are not the channel ids of the
  // SSH protocol.
  uint32_t next_channel_ = 0;
};

bool is_certificate(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name && std::string_view(name).ends_with("-cert-v01@openssh.com");
}

// Rebuilds the one-line text form, type name and base64, to pass the certificate from libssh to
// the project's own parser. The exported text belongs to the caller and is freed once it is copied
// into the line.
Result<sshkey::Certificate> certificate_of(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return Error("cannot export the certificate");
  std::string line = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  return sshkey::parse_certificate_line(line);
}

// What the library would check of a certificate by itself: its own
// signature and its validity window.
bool certificate_sound(const sshkey::Certificate& cert) {
  if (!sshkey::verify_certificate_signature(cert).ok()) return false;
  auto now = sshkey::unix_now();
  // The window includes its start and excludes its end: valid from 100 to 200 means accepted at
  // 100 and refused at 200. A clock that cannot be read counts as a failed check.
  return now.ok() && cert.valid_after <= *now && *now < cert.valid_before;
}

// Called once for a key the client merely offers (state NONE) and again when it has signed with
// it. Success for an offer only invites the signature and logs nobody in. The check against the
// authority and the storing of the certificate happen on the signed request alone.
int SshConnection::auth_pubkey(const char* user, ssh_key key, char state) {
  auto arrived = Clock::now();
  ++auth_requests_;
  if (over_attempt_limit()) return SSH_AUTH_DENIED;
  auto refuse = [&] {
    refuse_after_delay(arrived);
    return SSH_AUTH_DENIED;
  };
  // The signature did not verify, so nothing in the key is looked at.
  if (state == SSH_PUBLICKEY_STATE_WRONG) return refuse();
  if (!is_certificate(key)) {
    // A plain key would do as far as the question goes; signed, it is
    // refused: only certificates of our authority log in.
    return state == SSH_PUBLICKEY_STATE_NONE ? SSH_AUTH_SUCCESS : refuse();
  }
  auto cert = certificate_of(key);
  if (!cert || !certificate_sound(*cert)) return refuse();
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;

  auto accepted = ssh::check_user_certificate(*handler_.ca, *cert);
  if (!accepted) {
    slog()->warn("ssh {}: {}", handler_.label, accepted.error().to_string());
    return refuse();
  }
  slog()->info("ssh {}: accepted certificate {} (serial {}) for user {}", handler_.label,
               ssh::quoted(accepted->key_id), accepted->serial, ssh::quoted(user ? user : ""));
  // Unlocks start_ssh_control_mode, which takes the client's name and access mode from this
  // certificate.
  handler_.cert = std::move(*accepted);
  return SSH_AUTH_SUCCESS;
}

ssh_channel SshConnection::open_session_channel(ssh_session session) {
  ssh_channel channel = ssh_channel_new(session);
  // A null result makes libssh refuse the open request.
  if (!channel) return nullptr;
  ssh_set_channel_callbacks(channel, &channel_callbacks_);
  channels_[next_channel_++] = channel;
  return channel;
}

// Gets the messages that no server callback has dealt with. Returning 1 leaves the reply to
// libssh's default, which is a refusal; returning 0 says the message is taken care of.
int SshConnection::on_message(ssh_message msg) {
  int type = ssh_message_type(msg);
  if (type == SSH_REQUEST_AUTH) {
    // Methods without a hook of their own (keyboard-interactive, host-based,
    // unknown names): the library's refusal, after the delay.
    (void)auth_refused_method();
    return 1;
  }
  if (type != SSH_REQUEST_CHANNEL) return 1;
  ssh_channel channel = ssh_message_channel_request_channel(msg);
  auto number = channel_number(channel);
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_REQUEST_PTY:
    case SSH_CHANNEL_REQUEST_ENV:
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
    case SSH_CHANNEL_REQUEST_X11:
      return 0;  // taken without a reply; nothing of it is kept
    case SSH_CHANNEL_REQUEST_SHELL:
      if (number) start_ssh_control_mode(*number);
      return 0;
    case SSH_CHANNEL_REQUEST_EXEC: {
      const char* command = ssh_message_channel_request_command(msg);
      // A missing command is treated as an empty one, which selects control mode just as a shell
      // request does.
      if (ssh::exec_selects_control_mode(command ? command : "")) {
        if (number) start_ssh_control_mode(*number);
      } else {
        refuse_exec(channel);
      }
      return 0;
    }
    default:
      return 1;
  }
}

void SshConnection::refuse_exec(ssh_channel channel) {
  (void)ssh_channel_write(channel, ssh::kExecRefusal.data(), static_cast<uint32_t>(ssh::kExecRefusal.size()));
  (void)ssh_channel_request_send_exit_status(channel, 1);
  (void)ssh_channel_close(channel);
}

int SshConnection::on_data(ssh_channel, const void* data, uint32_t len, int is_stderr) {
  // Reports all bytes as consumed even when they are dropped, since libssh would otherwise keep
  // them buffered and offer them again.
  if (is_stderr || !handler_.control_input) return static_cast<int>(len);
  // Waits while the pipe is full: the client's backpressure reaches the
  // peer through the channel window. Bytes the client no longer reads are
  // lost.
  auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(data), len);
  (void)handler_.control_input->write_all_blocking(bytes);
  return static_cast<int>(len);
}

void SshConnection::start_ssh_control_mode(uint32_t channel) {
  // A second shell or exec request while control mode is taking input is ignored, as is one that
  // comes before a certificate was accepted.
  if (handler_.control_input || !handler_.cert) return;
  // Two crossed pipes of 1 MiB: what on_data writes to the daemon end is read by the client, and
  // what the client writes is read by ssh_channel_pump.
  auto [daemon_end, client_end] = async::duplex_pipe(kControlPipeBytes);
  handler_.control_input.emplace(std::move(daemon_end.writer));
  uint64_t viewer_id = next_ssh_client_id().fetch_add(1);
  std::string client_label = fmt::format("{} (ssh)", handler_.cert->key_id);
  AccessMode access = handler_.cert->role;
  slog()->info("ssh {}: control mode for {} ({})", handler_.label, ssh::quoted(client_label),
               access == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite");

  ReadHalfPtr input = std::make_unique<PipeReadHalf>(std::move(client_end.reader));
  WriteHalfPtr output = std::make_unique<PipeWriteHalf>(std::move(client_end.writer));
  // The client and the pump run as separate coroutines on the executor, each on its own strand,
  // and meet only through the pipe. Neither touches libssh, so they need not run on the
  // connection's thread.
  asio::co_spawn(asio::make_strand(ex_),
                 cc::run_control_mode(nullptr, nullptr, Bytes{}, std::move(client_label), std::move(input),
                                      std::move(output), handler_.daemon, viewer_id, access),
                 asio::detached);
  asio::co_spawn(asio::make_strand(ex_),
                 ssh_channel_pump(std::move(daemon_end.reader), SessionHandle(outbox_), channel), asio::detached);
}

// The step that drain runs. True means the operation is settled, well or badly, and may be
// dropped; false means it must stay at the front and be tried again after a later poll.
bool SshConnection::carry_out(ChannelOp& op) {
  auto found = channels_.find(op.channel);
  if (found == channels_.end()) {
    settle(op, Error("no such channel"));
    return true;
  }
  ssh_channel channel = found->second;
  auto finish = [&](int rc) {
    settle(op, rc == SSH_ERROR ? Status(Error("the channel is closed")) : ok());
    return true;
  };
  switch (op.kind) {
    case OpKind::Data: {
      if (ssh_channel_is_closed(channel)) return finish(SSH_ERROR);
      // Resumes at `sent`: with a chunk of 32768 bytes and a window of 20000, the first pass sends
      // 20000 and returns false, and a later one sends the other 12768. Empty data skips the loop
      // and succeeds.
      while (op.sent < op.data.size()) {
        // Only what the peer's window takes now, so that a write never
        // blocks the connection's thread; the rest waits for the window.
        uint32_t window = ssh_channel_window_size(channel);
        if (window == 0) return false;
        auto n = static_cast<uint32_t>(std::min<std::size_t>(window, op.data.size() - op.sent));
        int rc = ssh_channel_write(channel, op.data.data() + op.sent, n);
        if (rc == SSH_ERROR) return finish(SSH_ERROR);
        op.sent += static_cast<std::size_t>(rc);
        if (rc == 0) return false;
      }
      return finish(SSH_OK);
    }
    case OpKind::Eof:
      return finish(ssh_channel_send_eof(channel));
    case OpKind::ExitStatus:
      return finish(ssh_channel_request_send_exit_status(channel, static_cast<int>(op.status)));
    case OpKind::Close:
      return finish(ssh_channel_close(channel));
  }
  return true;
}

// Steady time, so a change of the system clock cannot trigger or put off the inactivity limit. The
// values mean something only when compared with one another.
int64_t millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// A peer's disconnect or the end of its stream is the normal end of a
// connection; anything else is worth a warning.
bool ended_cleanly(ssh_session session) {
  std::string_view why = ssh_get_error(session);
  return why.empty() || why.starts_with("Received SSH_MSG_DISCONNECT") || why.find("closed by remote") != why.npos ||
         why.find("Socket closed") != why.npos || why == "Socket error: disconnected";
}

void SshConnection::run(int fd) {
  const std::string& label = handler_.label;
  ssh_bind bind = ssh_bind_new();
  ssh_session session = ssh_new();
  ssh_key host_key = nullptr;
  ssh_event event = nullptr;
  // Used by every exit from run. The outbox is closed first, so tasks waiting on it wake with an
  // error and new operations are turned away before the session they need is freed. The event goes
  // before the session it polls, and the socket shutdown makes bridge_down see the end of the
  // stream.
  auto cleanup = [&] {
    outbox_->close();
    unbind_control_input();
    if (event) ssh_event_free(event);
    ::shutdown(fd, SHUT_RDWR);
    if (session) {
      if (ssh_is_connected(session)) ssh_disconnect(session);
      ssh_free(session);  // closes `fd`
    }
    if (bind) ssh_bind_free(bind);  // frees the imported host key
  };
  if (!bind || !session ||
      ssh_pki_import_privkey_base64(config_->host_key.c_str(), nullptr, nullptr, nullptr, &host_key) != SSH_OK ||
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
    slog()->warn("ssh {}: handshake failed: cannot set up the server", label);
    if (host_key && bind) ssh_key_free(host_key);
    cleanup();
    return;
  }
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    slog()->warn("ssh {}: handshake failed: {}", label, ssh_get_error(bind));
    cleanup();
    return;
  }
  // libssh reads this option through a pointer to long, in seconds.
  long timeout = static_cast<long>(config_->inactivity_timeout.count());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);

  // A local is enough here, although libssh keeps the pointer, because cleanup frees the session
  // before run returns.
  ssh_server_callbacks_struct server_callbacks{};
  server_callbacks.userdata = this;
  server_callbacks.auth_none_function = cb_auth_none;
  server_callbacks.auth_password_function = cb_auth_password;
  server_callbacks.auth_pubkey_function = cb_auth_pubkey;
  server_callbacks.channel_open_request_session_function = cb_channel_open;
  // Records the struct's size, by which libssh tells which callbacks the struct has room for.
  ssh_callbacks_init(&server_callbacks);
  ssh_set_server_callbacks(session, &server_callbacks);
  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_data_function = cb_data;
  channel_callbacks_.channel_eof_function = cb_eof;
  channel_callbacks_.channel_close_function = cb_close;
  ssh_callbacks_init(&channel_callbacks_);
  ssh_set_message_callback(session, cb_message, this);
  // Lists methods that cannot succeed too. Their requests still reach the handlers above, where
  // they are delayed and counted against the attempt limit.
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                                    SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE);

  if (ssh_handle_key_exchange(session) != SSH_OK) {
    slog()->warn("ssh {}: handshake failed: {}", label, ssh_get_error(session));
    cleanup();
    return;
  }

  event = ssh_event_new();
  ssh_event_add_session(event, session);
  ssh_event_add_fd(event, outbox_->wake_fd(), POLLIN, cb_wake, this);
  const int64_t idle_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(config_->inactivity_timeout).count();
  for (;;) {
    // The wait ends after a second at the latest, so the inactivity check below comes round even
    // when nothing arrives and nobody pushes.
    int rc = ssh_event_dopoll(event, 1000);
    if (rc == SSH_ERROR || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      if (!ended_cleanly(session)) slog()->warn("ssh {}: session ended with {}", label, ssh_get_error(session));
      break;
    }
    // The callback merely raises the flag; the disconnect is done here, once libssh is no longer
    // in the middle of handling that request.
    if (too_many_attempts_) {
      ssh_disconnect(session);
      break;
    }
    // Runs after every poll and not just after a wake, because an operation held back by a full
    // window can continue when the peer's window adjustment arrives.
    outbox_->drain([this](ChannelOp& op) { return carry_out(op); });
    // Counts bytes received from the peer, which bridge_up records; output sent does not extend
    // the time. With the default of 3600 seconds the limit is 3600000 ms, and exactly that much is
    // still allowed.
    if (millis_now() - last_received_->load() > idle_limit_ms) {
      slog()->warn("ssh {}: session ended with {}", label, "inactivity timeout");
      ssh_disconnect(session);
      break;
    }
  }
  // Output already queued (the last of a control-mode client) goes out
  // before the connection is torn down.
  ssh_blocking_flush(session, 1000);
  cleanup();
}

// ---- the byte stream under the connection ----

// Peer to libssh: the stream's bytes into the socketpair; its end ends the
// socket's sending side.
awaitable<void> bridge_up(ReadHalfPtr reader, std::shared_ptr<LocalSocket> socket,
                          std::shared_ptr<std::atomic<int64_t>> last_received) {
  std::vector<uint8_t> buf(kBridgeChunkBytes);
  for (;;) {
    auto n = co_await reader->read_some(buf);
    if (!n || *n == 0) break;
    // Stored before the write, which may wait while the socketpair is full, so a busy connection's
    // thread does not make the peer look idle.
    last_received->store(millis_now());
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
    // A failed write means libssh's end is gone, so there is no sending side left to shut down.
    if (ec) co_return;
  }
  boost::system::error_code ec;
  socket->shutdown(LocalSocket::shutdown_send, ec);
}

// libssh to the peer; keeps draining after the peer is gone so that libssh
// never blocks on a full socket.
awaitable<void> bridge_down(std::shared_ptr<LocalSocket> socket, WriteHalf& writer) {
  std::vector<uint8_t> buf(kBridgeChunkBytes);
  bool peer_open = true;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    // The first failed write clears the flag for good; later bytes are read and thrown away.
    if (peer_open) peer_open = (co_await writer.write_all(std::span<const uint8_t>(buf.data(), n))).ok();
  }
  if (peer_open) co_await writer.shutdown();
}

}  // namespace

// Runs until libssh has closed its end and the thread has finished. Setup failures are logged and
// end the coroutine before any thread is started.
awaitable<void> serve_ssh_connection(ReadHalfPtr reader, WriteHalfPtr writer,
                                     std::shared_ptr<const ssh::SshServerConfig> config, SharedState daemon,
                                     std::shared_ptr<const ssh::SshCa> ca, std::string label) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  // libssh works on a file descriptor, which the stream halves do not have. fds[0] stays with the
  // coroutines and fds[1] goes to the connection's thread.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    slog()->warn("ssh {}: handshake failed: {}", label, Error::from_errno("socketpair").to_string());
    co_return;
  }
  auto socket = std::make_shared<LocalSocket>(ex);
  boost::system::error_code ec;
  socket->assign(asio::local::stream_protocol(), fds[0], ec);
  // Neither descriptor has an owner yet at this point, so both are closed by hand.
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    slog()->warn("ssh {}: handshake failed: {}", label, ec.message());
    co_return;
  }
  // Starts at the present time, so the inactivity limit runs from the beginning of the connection
  // even if the peer never sends a byte.
  auto last_received = std::make_shared<std::atomic<int64_t>>(millis_now());
  auto [done_tx, done_rx] = async::oneshot<bool>();
  auto connection = std::make_shared<SshConnection>(std::move(config), std::move(daemon), std::move(ca), label,
                                                    ex, last_received);
  // A thread per connection, because run blocks in polls, refusal delays and pipe writes that
  // would stall the executor. It is detached, and `done` takes the place of a join that would
  // block the coroutine.
  std::thread([connection, fd = fds[1], done = std::move(done_tx)]() mutable {
    pthread_setname_np(pthread_self(), "ssh-conn");
    connection->run(fd);
    // Gives up the thread's reference before signalling, so the coroutine holds the last one and
    // the connection is destroyed there.
    connection.reset();
    (void)done.send(true);
  }).detach();

  // Detached because it may still be waiting for the peer when the SSH side has ended; it
  // therefore shares the socket and owns its reader.
  asio::co_spawn(ex, bridge_up(std::move(reader), socket, last_received), asio::detached);
  // Awaited in place, since it borrows `writer`, which lives in this coroutine's frame.
  co_await bridge_down(socket, *writer);
  (void)co_await done_rx.recv();
  socket->close(ec);
}

}  // namespace mq::daemon
