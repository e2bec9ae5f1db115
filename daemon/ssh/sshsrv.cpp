#include "daemon/ssh/sshsrv.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/cc/mod.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/op_queue.hpp"
#include "platform/async/pipe.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sshkey/cert.hpp"

namespace mq::ssh {

namespace {

const std::shared_ptr<spdlog::logger>& slog() {
  static const auto logger = log::get("marrowquilld::sshsrv");
  return logger;
}

}  // namespace

struct LoginGate::Place::Entry {
  std::string source;
  bool started = false;
  bool keys_exchanged = false;
  // Set once the login stands outside its source's share.
  std::optional<std::string> certificate;
  bool left = false;  // released, or closed to make room
  std::atomic<bool> evicted{false};
};

std::size_t LoginGate::share_of(const std::string& source) const {
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e->source == source; }));
}

// The oldest started login that has not finished its key exchange, else
// the oldest started one.
std::shared_ptr<LoginGate::Entry> LoginGate::least_advanced(const std::string& source) const {
  std::shared_ptr<Entry> oldest;
  for (const auto& e : waiting_) {
    if (!e->started || (!source.empty() && e->source != source)) continue;
    if (!e->keys_exchanged) return e;
    if (!oldest) oldest = e;
  }
  return oldest;
}

LoginGate::Admission LoginGate::admit(const std::string& source) {
  std::shared_ptr<Entry> victim;
  Admission admission;
  {
    std::lock_guard lock(mu_);
    const std::size_t share = share_of(source);
    bool full = false;
    if (share >= limits_.per_source) {
      victim = least_advanced(source);
      full = share >= limits_.per_source * limits_.overflow_factor;
    } else if (waiting_.size() >= limits_.total) {
      // From the fullest source with a started login, the oldest of them
      // when several are as full: one source with a single login is never
      // the one to yield to a crowd.
      std::size_t most = 0;
      for (const auto& e : waiting_)
        if (auto n = share_of(e->source); n > most && e->started) {
          most = n;
          victim = least_advanced(e->source);
        }
      full = waiting_.size() >= limits_.total * limits_.overflow_factor;
    }
    if (!victim && full) return admission;
    if (victim) {
      std::erase(waiting_, victim);
      victim->left = true;
      victim->evicted = true;
      if (crowded_.insert(victim->source).second) admission.crowded = victim->source;
    }
    auto entry = std::make_shared<Entry>();
    entry->source = source;
    waiting_.push_back(entry);
    admission.place = Place(shared_from_this(), std::move(entry));
  }
  if (victim && wake_) wake_();
  return admission;
}

void LoginGate::leave(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.left) return;
  entry.left = true;
  if (entry.certificate) {
    if (auto n = by_certificate_.find(*entry.certificate); --n->second == 0) by_certificate_.erase(n);
    return;
  }
  std::erase_if(waiting_, [&](const auto& e) { return e.get() == &entry; });
  if (share_of(entry.source) < limits_.per_source) crowded_.erase(entry.source);
}

LoginGate::Place& LoginGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void LoginGate::Place::started() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu_);
  entry_->started = true;
}

void LoginGate::Place::keys_exchanged() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu_);
  entry_->keys_exchanged = true;
}

bool LoginGate::Place::presented_certificate(const std::string& certificate) {
  if (!gate_) return false;
  std::lock_guard lock(gate_->mu_);
  if (entry_->left) return false;
  if (entry_->certificate) return true;
  auto& kept = gate_->by_certificate_[certificate];
  if (kept >= gate_->limits_.per_certificate) return false;
  ++kept;
  entry_->certificate = certificate;
  std::erase(gate_->waiting_, entry_);
  if (gate_->share_of(entry_->source) < gate_->limits_.per_source) gate_->crowded_.erase(entry_->source);
  return true;
}

bool LoginGate::Place::evicted() const { return entry_ && entry_->evicted.load(); }

void LoginGate::Place::release() {
  if (!gate_) return;
  gate_->leave(*entry_);
  gate_.reset();
  entry_.reset();
}

std::string login_source(const p2p::PathOrigin& origin) {
  if (!origin.address) return "relay " + origin.relay_url;
  auto address = *origin.address;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // One subscriber is routinely given a whole /64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

void wake_ssh_loop();

}  // namespace

std::shared_ptr<const SshServerConfig> build_ssh_server_config(const SshCa& ca) {
  auto config = std::make_shared<SshServerConfig>();
  config->host_key = sshkey::encode_private_key(ca.key);
  config->logins = std::make_shared<LoginGate>(LoginGate::Limits{}, wake_ssh_loop);
  return config;
}

bool exec_selects_control_mode(std::string_view command) {
  const std::string decoded = utf8::lossy(command, utf8::Replace::EachByte);
  std::string_view trimmed = trim_unicode(decoded);
  return trimmed.empty() || trimmed == "cc" || trimmed == "marrowquill cc";
}

}  // namespace mq::ssh

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using ssh::slog;
using Clock = std::chrono::steady_clock;

// The input a control-mode channel may have handed on and its client not
// yet read: at 1 MiB the channel takes no more from the SSH client until
// the client catches up, so that a viewer that types (or pastes) faster
// than control mode reads costs the daemon no more than this.
constexpr std::size_t kControlPipeBytes = 1 << 20;
// One read of control mode's output for the channel, and one of the
// bridge between the peer's stream and the socket pair libssh works on.
constexpr std::size_t kPumpChunkBytes = 32'768;
constexpr std::size_t kBridgeChunkBytes = 65'536;
// How long the loop sleeps when nothing happens: the granularity of the
// login grace time and the inactivity timeout.
constexpr int kLoopTickMs = 500;
// SSH connections an endpoint connection that has not logged in may run at
// once: a client needs one, a prober a few.
constexpr int kLoginsPerConnection = 4;
// How long after the login deadline an endpoint connection that has not
// logged in is closed: a few turns of the loop, in which its SSH
// connections send the disconnect that says why.
constexpr std::chrono::milliseconds kDisconnectSlack{4 * kLoopTickMs};

int64_t millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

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
  awaitable<Result<std::size_t>> write_some(std::span<const uint8_t> bytes) override {
    co_return co_await w_.write_some(bytes);
  }
  awaitable<void> shutdown() override {
    w_.shutdown();
    co_return;
  }

 private:
  async::PipeWriter w_;
};

// ---- the one thread that runs every SSH connection ----

class SshConnection;

// libssh sessions are not thread-safe, and a thread per connection costs a
// stack and a wake-up descriptor each: every connection's libssh calls
// happen on this one thread, which polls all their sockets at once and
// lets libssh handle one connection's packets at a time. Other threads
// hand it work through `post`.
class SshLoop {
 public:
  static SshLoop& get() {
    static SshLoop* loop = new SshLoop();  // runs until the process ends
    return *loop;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake();
  }
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  void add(std::shared_ptr<SshConnection> connection);

 private:
  SshLoop();
  void run();
  // Waits for a socket or a wake-up, at most one tick, and has libssh
  // handle each connection whose socket is ready.
  void poll_connections();

  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
  int wake_fd_ = -1;
  std::vector<std::shared_ptr<SshConnection>> connections_;  // the loop thread's alone
  std::vector<pollfd> polled_;  // the wake-up descriptor, then one per connection
};

// ---- what other tasks ask of an SSH connection ----

enum class OpKind { Data, Eof, ExitStatus, Close };

struct ChannelOp {
  OpKind kind = OpKind::Data;
  uint32_t channel = 0;
  Bytes data;
  std::size_t sent = 0;
  uint32_t status = 0;
  std::optional<async::OneshotSender<Status>> done;
};

void settle(ChannelOp& op, Status outcome) {
  if (op.done) (void)op.done->send(std::move(outcome));
  op.done.reset();
}

// The queue between tasks and the loop thread, which carries the
// operations out in the order they were issued. Once the connection is gone
// every operation fails.
class Outbox : public async::OpQueue<ChannelOp> {
 public:
  Outbox() : OpQueue("the ssh connection is gone", [] { SshLoop::get().wake(); }) {}
  void close() {
    OpQueue::close([](ChannelOp& op, Error gone) { settle(op, std::move(gone)); });
  }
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
  awaitable<Status> issue(ChannelOp op) {
    auto [tx, rx] = async::oneshot<Status>();
    op.done.emplace(std::move(tx));
    if (auto pushed = outbox_->push(std::move(op)); !pushed) co_return pushed;
    MQ_CO_TRY_LET(auto got, co_await rx.recv());
    co_return std::move(got);
  }

  std::shared_ptr<Outbox> outbox_;
};

// Carries control-mode output to the channel until the client ends, then
// ends the channel with status 0.
awaitable<void> ssh_channel_pump(async::PipeReader reader, SessionHandle handle, uint32_t channel) {
  std::vector<uint8_t> buf(kPumpChunkBytes);
  for (;;) {
    std::size_t n = co_await reader.read_some(buf);
    if (n == 0) break;
    Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (!(co_await handle.data(channel, std::move(chunk))).ok()) break;
  }
  (void)co_await handle.eof(channel);
  (void)co_await handle.exit_status(channel, 0);
  (void)co_await handle.close(channel);
}

// Channel input on its way to a control-mode client. The loop thread must
// never wait for a client that reads slowly, so the bytes go to a task that
// writes them into the pipe; past a pipe's worth in flight the loop leaves
// further bytes with libssh (which then stops opening the peer's window)
// until the task has caught up.
struct InputLevel {
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> stalled{false};
};

awaitable<void> feed_control_input(async::Receiver<Bytes> chunks, async::PipeWriter writer,
                                   std::shared_ptr<InputLevel> level, std::function<void()> caught_up) {
  while (auto chunk = co_await chunks.recv()) {
    // Bytes the client no longer reads are lost.
    (void)co_await writer.write_all(*chunk);
    level->in_flight -= chunk->size();
    if (level->in_flight.load() < kControlPipeBytes && level->stalled.exchange(false)) caught_up();
  }
  writer.shutdown();
}

// What the connection keeps of one session channel.
struct ChannelState {
  ssh_channel channel = nullptr;
  // Feeds this channel's own control-mode client; none before "shell" or
  // "exec" and again after the peer's end of file or close.
  std::optional<async::UnboundedSender<Bytes>> input;
  std::shared_ptr<InputLevel> level;
  bool control_mode = false;  // a client was started for this channel
  bool held_back = false;     // libssh holds input the client could not take yet
  bool peer_eof = false;
  bool peer_closed = false;
  bool pump_done = false;  // our side has ended the channel (or never will)
};

// What the stream's tasks and the loop thread share of a connection.
struct StreamLink {
  std::atomic<int64_t> last_received_ms{millis_now()};
  // A refusal of an authentication request leaves the loop at once but
  // reaches the peer only at this time: the delay keeps no thread waiting.
  std::atomic<int64_t> hold_output_until_ms{0};
};

// The state of one SSH connection, owned by the loop thread.
struct SshHandler {
  std::string label;
  std::optional<ssh::AcceptedCert> cert;
  SharedState daemon;
  std::shared_ptr<const ssh::SshCa> ca;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  SshConnection(std::shared_ptr<const ssh::SshServerConfig> config, SharedState daemon,
                std::shared_ptr<const ssh::SshCa> ca, std::string label, asio::any_io_executor ex,
                std::shared_ptr<StreamLink> link, int fd, ssh::LoginGate::Place startup,
                std::shared_ptr<EndpointLogin> login, Clock::time_point login_deadline,
                async::OneshotSender<bool> done)
      : config_(std::move(config)),
        ex_(std::move(ex)),
        link_(std::move(link)),
        fd_(fd),
        startup_(std::move(startup)),
        login_(std::move(login)),
        login_deadline_(login_deadline),
        done_(std::move(done)),
        outbox_(std::make_shared<Outbox>()) {
    handler_.label = std::move(label);
    handler_.daemon = std::move(daemon);
    handler_.ca = std::move(ca);
  }

  // On the loop thread: sets the session up on its descriptor and sends
  // the identification line; false when that fails (the connection is then
  // finished).
  bool start();
  // On the loop thread: what the loop's poll waits for on the session's
  // socket, as libssh asks for it.
  pollfd poll_entry() const;
  // On the loop thread, when the poll found the socket ready: libssh reads
  // and writes what it can and runs the hooks of what came.
  void handle_packets();
  // On the loop thread after each poll: carries out queued operations and
  // the timers; false once the connection is over.
  bool service(Clock::time_point now);
  // On the loop thread, once: tears the session down.
  void finish();
  // The loop thread's libssh log callback; `userdata` is the connection
  // whose packets libssh is handling, if any.
  static void on_library_log(int priority, const char* function, const char* text, void* userdata);
  // On the loop thread: takes input held back for a channel now that its
  // client has caught up.
  void resume_input(uint32_t number);

 private:
  // ---- authentication ----
  void refuse_after_delay(Clock::time_point arrived, bool first_none = false) {
    ++refused_;
    auto delay = first_none ? config_->first_none_delay : config_->refusal_delay;
    int64_t until = std::chrono::duration_cast<std::chrono::milliseconds>((arrived + delay).time_since_epoch()).count();
    if (until > link_->hold_output_until_ms.load()) link_->hold_output_until_ms = until;
  }
  // A request beyond the limit is answered with the disconnect alone,
  // sent from its own hook: the socket is known writable there (the last
  // refusal went out a round trip ago), so libssh writes it before it
  // closes the socket.
  bool over_attempt_limit() {
    if (refused_ < config_->max_auth_attempts) return false;
    if (!too_many_attempts_) {
      too_many_attempts_ = true;
      ssh_session_set_disconnect_message(session_, "Too many authentication attempts");
      ssh_disconnect(session_);
    }
    return true;
  }
  int auth_none() {
    auto arrived = Clock::now();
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
  // A signed public key request whose signature did not verify: libssh
  // drops it without an answer and without a hook, so the connection ends
  // with a disconnect that says why, held back like any refusal.
  void refuse_unverified_signature(Clock::time_point arrived);

  // ---- channels ----
  ssh_channel open_session_channel(ssh_session session);
  int on_message(ssh_message msg);
  int on_data(ssh_channel channel, const void* data, uint32_t len, int is_stderr);
  void on_eof(ssh_channel channel);
  void on_close(ssh_channel channel);
  bool start_ssh_control_mode(uint32_t number);
  void refuse_exec(ChannelState& state);
  void unbind_input(ChannelState& state) { state.input.reset(); }
  bool hand_input(ChannelState& state, std::span<const uint8_t> bytes);
  std::optional<uint32_t> channel_number(ssh_channel channel) const {
    for (const auto& [number, state] : channels_)
      if (state.channel == channel) return number;
    return std::nullopt;
  }
  ChannelState* state_of(ssh_channel channel) {
    auto number = channel_number(channel);
    return number ? &channels_[*number] : nullptr;
  }
  void free_finished_channels();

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
  static void cb_eof(ssh_session, ssh_channel channel, void* u) { self(u)->on_eof(channel); }
  static void cb_close(ssh_session, ssh_channel channel, void* u) { self(u)->on_close(channel); }

  std::shared_ptr<const ssh::SshServerConfig> config_;
  asio::any_io_executor ex_;
  std::shared_ptr<StreamLink> link_;
  int fd_;
  ssh::LoginGate::Place startup_;
  std::shared_ptr<EndpointLogin> login_;
  Clock::time_point login_deadline_;
  async::OneshotSender<bool> done_;
  std::shared_ptr<Outbox> outbox_;
  SshHandler handler_;

  ssh_bind bind_ = nullptr;
  ssh_session session_ = nullptr;
  // The session's own: the loop polls every socket itself and has libssh
  // handle one session at a time, so that what libssh logs meanwhile is
  // known to be this session's.
  ssh_event event_ = nullptr;
  bool in_event_ = false;
  bool keys_done_ = false;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};

  unsigned auth_requests_ = 0;
  unsigned refused_ = 0;
  std::optional<Clock::time_point> unverified_signature_;  // seen while libssh handled packets
  bool too_many_attempts_ = false;
  std::optional<std::string> disconnect_reason_;
  bool disconnect_armed_ = false;

  // Ordered and never erased from inside a libssh callback: callbacks run
  // while the loop walks it.
  std::map<uint32_t, ChannelState> channels_;
  uint32_t next_channel_ = 0;
  bool channel_refusal_logged_ = false;
};

}  // namespace
}  // namespace mq::daemon

namespace mq::ssh {
namespace {

void wake_ssh_loop() { daemon::SshLoop::get().wake(); }

}  // namespace
}  // namespace mq::ssh

namespace mq::daemon {
namespace {

SshLoop::SshLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::thread([this] {
    pthread_setname_np(pthread_self(), "ssh");
    run();
  }).detach();
}

void SshLoop::add(std::shared_ptr<SshConnection> connection) {
  post([this, connection = std::move(connection)]() mutable {
    if (connection->start())
      connections_.push_back(std::move(connection));
    else
      connection->finish();
  });
}

void SshLoop::poll_connections() {
  polled_.assign(1, pollfd{wake_fd_, POLLIN, 0});
  for (const auto& connection : connections_) polled_.push_back(connection->poll_entry());
  // An interrupted wait is only an early turn.
  if (::poll(polled_.data(), polled_.size(), kLoopTickMs) <= 0) return;
  if (polled_[0].revents != 0) {
    uint64_t n = 0;
    (void)!::read(wake_fd_, &n, sizeof n);
  }
  for (std::size_t i = 0; i < connections_.size(); ++i)
    if (polled_[i + 1].revents != 0) connections_[i]->handle_packets();
}

void SshLoop::run() {
  // libssh keeps its log level and log callback per thread: these are the
  // loop's own and reach no other thread's libssh.
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(SshConnection::on_library_log);
  for (;;) {
    poll_connections();
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    auto now = Clock::now();
    for (std::size_t i = 0; i < connections_.size();) {
      if (connections_[i]->service(now)) {
        ++i;
        continue;
      }
      auto over = std::move(connections_[i]);
      connections_[i] = std::move(connections_.back());
      connections_.pop_back();
      over->finish();
    }
  }
}

bool is_certificate(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name && std::string_view(name).ends_with("-cert-v01@openssh.com");
}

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
  return now.ok() && cert.valid_after <= *now && *now < cert.valid_before;
}

int SshConnection::auth_pubkey(const char* user, ssh_key key, char state) {
  auto arrived = Clock::now();
  ++auth_requests_;
  if (over_attempt_limit()) return SSH_AUTH_DENIED;
  auto refuse = [&] {
    refuse_after_delay(arrived);
    return SSH_AUTH_DENIED;
  };
  if (state == SSH_PUBLICKEY_STATE_WRONG) return refuse();
  if (!is_certificate(key)) {
    // A plain key would do as far as the question goes; signed, it is
    // refused: only certificates of our authority log in.
    return state == SSH_PUBLICKEY_STATE_NONE ? SSH_AUTH_SUCCESS : refuse();
  }
  auto cert = certificate_of(key);
  if (!cert || !certificate_sound(*cert)) return refuse();
  auto accepted = ssh::check_user_certificate(*handler_.ca, *cert);
  // One of ours, though not yet proven: the login is kept when room is
  // needed for newcomers.
  if (accepted) startup_.presented_certificate(fmt::format("{} {}", accepted->key_id, accepted->serial));
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;

  if (!accepted) {
    slog()->warn("ssh {}: {}", handler_.label, accepted.error().to_string());
    return refuse();
  }
  slog()->info("ssh {}: accepted certificate {} (serial {}) for user {}", handler_.label,
               ssh::quoted(accepted->key_id), accepted->serial, ssh::quoted(user ? user : ""));
  handler_.cert = std::move(*accepted);
  startup_.release();
  if (login_) login_->logged_in();
  return SSH_AUTH_SUCCESS;
}

ssh_channel SshConnection::open_session_channel(ssh_session session) {
  // Channels the peer has closed are on their way out and count no more.
  auto open = static_cast<std::size_t>(
      std::count_if(channels_.begin(), channels_.end(), [](const auto& entry) { return !entry.second.peer_closed; }));
  if (open >= config_->max_channels) {
    // The peer hears "administratively prohibited", as from sshd at its
    // MaxSessions; the log says why, once per connection.
    if (!channel_refusal_logged_)
      slog()->warn("ssh {}: refused a channel: {} are open, as many as one connection may have", handler_.label,
                   open);
    channel_refusal_logged_ = true;
    return nullptr;
  }
  ssh_channel channel = ssh_channel_new(session);
  if (!channel) return nullptr;
  ssh_set_channel_callbacks(channel, &channel_callbacks_);
  channels_[next_channel_++].channel = channel;
  return channel;
}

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
  // Every request gets its answer when the peer wants one: a client waits
  // for it before it goes on.
  auto answer = [&](bool success) {
    if (success) (void)ssh_message_channel_request_reply_success(msg);
    return success ? 0 : 1;  // 1: the library's refusal
  };
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_REQUEST_PTY:
      return answer(true);  // taken; nothing of it is kept
    case SSH_CHANNEL_REQUEST_SHELL:
      return answer(number && start_ssh_control_mode(*number));
    case SSH_CHANNEL_REQUEST_EXEC: {
      if (!number) return answer(false);
      const char* command = ssh_message_channel_request_command(msg);
      if (ssh::exec_selects_control_mode(command ? command : "")) return answer(start_ssh_control_mode(*number));
      // The command "ran": its refusal is its output and exit status.
      (void)answer(true);
      refuse_exec(channels_[*number]);
      return 0;
    }
    default:
      // env, window-change, signal, subsystem, x11-req and the rest:
      // nothing is started for them.
      return 1;
  }
}

void SshConnection::refuse_exec(ChannelState& state) {
  ssh_channel channel = state.channel;
  (void)ssh_channel_write(channel, ssh::kExecRefusal.data(), static_cast<uint32_t>(ssh::kExecRefusal.size()));
  (void)ssh_channel_request_send_exit_status(channel, 1);
  // libssh 0.10 sends end of file before every close it sends.
  (void)ssh_channel_close(channel);
  state.pump_done = true;
}

bool SshConnection::hand_input(ChannelState& state, std::span<const uint8_t> bytes) {
  // Marked first, checked after: a feeder that catches up in between sees
  // the mark and calls the loop back.
  state.level->stalled = true;
  if (state.level->in_flight.load() >= kControlPipeBytes) return false;
  state.level->stalled = false;
  if (bytes.empty()) return true;
  state.level->in_flight += bytes.size();
  (void)state.input->send(Bytes(bytes.begin(), bytes.end()));
  return true;
}

int SshConnection::on_data(ssh_channel channel, const void* data, uint32_t len, int is_stderr) {
  ChannelState* state = state_of(channel);
  if (is_stderr || !state || !state->input) return static_cast<int>(len);  // dropped
  auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(data), len);
  if (!state->held_back && hand_input(*state, bytes)) return static_cast<int>(len);
  state->held_back = true;
  return 0;
}

void SshConnection::resume_input(uint32_t number) {
  auto found = channels_.find(number);
  if (found == channels_.end()) return;
  ChannelState& state = found->second;
  if (!state.input || !state.held_back) return;
  std::vector<uint8_t> buf(kPumpChunkBytes);
  for (;;) {
    if (!hand_input(state, {})) return;  // still full: the feeder calls again
    int n = ssh_channel_read_nonblocking(state.channel, buf.data(), static_cast<uint32_t>(buf.size()), 0);
    if (n <= 0) break;
    (void)hand_input(state, std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  state.held_back = false;
  // Everything held back is through: an end of file seen meanwhile now
  // reaches the client.
  if (state.peer_eof || state.peer_closed) unbind_input(state);
}

void SshConnection::on_eof(ssh_channel channel) {
  ChannelState* state = state_of(channel);
  if (!state) return;
  state->peer_eof = true;
  // Input still held back goes first; resume_input ends it afterwards.
  if (!state->held_back) unbind_input(*state);
}

void SshConnection::on_close(ssh_channel channel) {
  ChannelState* state = state_of(channel);
  if (!state) return;
  state->peer_closed = true;
  unbind_input(*state);
}

bool SshConnection::start_ssh_control_mode(uint32_t number) {
  ChannelState& state = channels_[number];
  if (state.control_mode || !handler_.cert) return false;
  state.control_mode = true;
  auto [daemon_end, client_end] = async::duplex_pipe(kControlPipeBytes);
  auto [chunks_tx, chunks_rx] = async::unbounded<Bytes>();
  state.input.emplace(std::move(chunks_tx));
  state.level = std::make_shared<InputLevel>();
  // From the daemon's one counter: a session's controller names a viewer
  // by this id, whatever door it came in by.
  uint64_t viewer_id = next_viewer_id().fetch_add(1);
  std::string client_label = fmt::format("{} (ssh)", handler_.cert->key_id);
  AccessMode access = handler_.cert->role;
  slog()->info("ssh {}: control mode for {} ({})", handler_.label, ssh::quoted(client_label),
               access == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite");

  std::weak_ptr<SshConnection> weak = weak_from_this();
  auto caught_up = [weak, number] {
    SshLoop::get().post([weak, number] {
      if (auto connection = weak.lock()) connection->resume_input(number);
    });
  };
  ReadHalfPtr input = std::make_unique<PipeReadHalf>(std::move(client_end.reader));
  WriteHalfPtr output = std::make_unique<PipeWriteHalf>(std::move(client_end.writer));
  async::spawn(asio::make_strand(ex_), "feed_control_input",
               feed_control_input(std::move(chunks_rx), std::move(daemon_end.writer), state.level,
                                  std::move(caught_up)));
  async::spawn(asio::make_strand(ex_), "run_control_mode",
               cc::run_control_mode(nullptr, nullptr, Bytes{}, std::move(client_label), std::move(input),
                                    std::move(output), handler_.daemon, viewer_id, access));
  async::spawn(asio::make_strand(ex_), "ssh_channel_pump",
               ssh_channel_pump(std::move(daemon_end.reader), SessionHandle(outbox_), number));
  return true;
}

bool SshConnection::carry_out(ChannelOp& op) {
  auto found = channels_.find(op.channel);
  if (found == channels_.end()) {
    settle(op, Error("no such channel"));
    return true;
  }
  ssh_channel channel = found->second.channel;
  auto finish = [&](int rc) {
    settle(op, rc == SSH_ERROR ? Status(Error("the channel is closed")) : ok());
    return true;
  };
  switch (op.kind) {
    case OpKind::Data: {
      if (ssh_channel_is_closed(channel)) return finish(SSH_ERROR);
      while (op.sent < op.data.size()) {
        // Only what the peer's window takes now, so that a write never
        // holds the loop; the rest waits for the window.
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
      found->second.pump_done = true;
      return finish(ssh_channel_close(channel));
  }
  return true;
}

// A channel is forgotten once neither side will use it: our side ended
// it (or never started anything on it) and the peer's input has ended.
void SshConnection::free_finished_channels() {
  std::vector<std::pair<ssh_channel, bool>> finished;  // and whether we still owe the close
  for (auto it = channels_.begin(); it != channels_.end();) {
    const ChannelState& state = it->second;
    if (!state.input && (state.pump_done || (state.peer_closed && !state.control_mode))) {
      finished.emplace_back(state.channel, !state.pump_done);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  // Outside the walk: these calls may run other callbacks.
  for (auto [channel, owe_close] : finished) {
    if (owe_close) (void)ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
}

// A peer's disconnect or the end of its stream is the normal end of a
// connection; anything else is worth a warning.
bool ended_cleanly(ssh_session session) {
  std::string_view why = ssh_get_error(session);
  return why.empty() || why.starts_with("Received SSH_MSG_DISCONNECT") || why.find("closed by remote") != why.npos ||
         why.find("Socket closed") != why.npos || why == "Socket error: disconnected";
}

// Key exchange is done once the session has a cipher of its own.
bool keys_exchanged(ssh_session session) { return ssh_get_cipher_out(session) != nullptr; }

bool SshConnection::start() {
  const std::string& label = handler_.label;
  bind_ = ssh_bind_new();
  session_ = ssh_new();
  event_ = ssh_event_new();
  ssh_key host_key = nullptr;
  if (!bind_ || !session_ || !event_ ||
      ssh_pki_import_privkey_base64(config_->host_key.c_str(), nullptr, nullptr, nullptr, &host_key) != SSH_OK ||
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
    slog()->warn("ssh {}: handshake failed: cannot set up the server", label);
    if (host_key && bind_) ssh_key_free(host_key);
    ::close(fd_);
    return false;
  }
  if (ssh_bind_accept_fd(bind_, session_, fd_) != SSH_OK) {
    // The session may own the descriptor by now: ssh_free closes it then.
    slog()->warn("ssh {}: handshake failed: {}", label, ssh_get_error(bind_));
    return false;
  }

  server_callbacks_.userdata = this;
  server_callbacks_.auth_none_function = cb_auth_none;
  server_callbacks_.auth_password_function = cb_auth_password;
  server_callbacks_.auth_pubkey_function = cb_auth_pubkey;
  server_callbacks_.channel_open_request_session_function = cb_channel_open;
  ssh_callbacks_init(&server_callbacks_);
  ssh_set_server_callbacks(session_, &server_callbacks_);
  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_data_function = cb_data;
  channel_callbacks_.channel_eof_function = cb_eof;
  channel_callbacks_.channel_close_function = cb_close;
  ssh_callbacks_init(&channel_callbacks_);
  ssh_set_message_callback(session_, cb_message, this);
  // Only a certificate can ever log in: offering passwords or the like
  // would have a client prompt its user for something bound to fail.
  // Requests of other methods that come anyway are still refused.
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);

  // Sends the identification line; the key exchange then runs in the
  // session's callbacks as the loop polls.
  ssh_set_blocking(session_, 0);
  if (ssh_handle_key_exchange(session_) == SSH_ERROR) {
    slog()->warn("ssh {}: handshake failed: {}", label, ssh_get_error(session_));
    return false;
  }
  if (ssh_event_add_session(event_, session_) != SSH_OK) {
    slog()->warn("ssh {}: handshake failed: {}", label, "cannot poll the session");
    return false;
  }
  in_event_ = true;
  startup_.started();
  return true;
}

pollfd SshConnection::poll_entry() const {
  int wanted = ssh_get_poll_flags(session_);
  auto events = static_cast<short>(((wanted & SSH_READ_PENDING) != 0 ? POLLIN : 0) |
                                   ((wanted & SSH_WRITE_PENDING) != 0 ? POLLOUT : 0));
  return pollfd{ssh_get_fd(session_), events, 0};
}

void SshConnection::handle_packets() {
  // Until the login, libssh's packet-level lines are watched for what it
  // drops unanswered; after it they would only cost time.
  ssh_set_log_userdata(this);
  ssh_set_log_level(handler_.cert ? SSH_LOG_NOLOG : SSH_LOG_PACKET);
  // Errors show in the session's state, read by `service`.
  (void)ssh_event_dopoll(event_, 0);
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_userdata(nullptr);
  if (auto arrived = std::exchange(unverified_signature_, std::nullopt)) refuse_unverified_signature(*arrived);
}

// libssh 0.10 checks the signature of a public key request before any hook
// and, when it does not verify, frees the request and sends nothing, not
// even the failure every refused request gets: the client would wait for
// the login grace time. The line it logs then is the only sign of it.
void SshConnection::on_library_log(int, const char*, const char* text, void* userdata) {
  if (!userdata || !text || !std::string_view(text).ends_with("Received an invalid signature from peer")) return;
  auto& connection = *self(userdata);
  if (!connection.unverified_signature_) connection.unverified_signature_ = Clock::now();
}

void SshConnection::refuse_unverified_signature(Clock::time_point arrived) {
  ++auth_requests_;
  if (over_attempt_limit() || disconnect_reason_) return;
  refuse_after_delay(arrived);
  // libssh has no public call that sends a failure without the request it
  // freed: the disconnect is the only answer left.
  slog()->info("ssh {}: a login signature does not verify", handler_.label);
  disconnect_reason_ = "Authentication refused: the signature does not match the offered key";
}

bool SshConnection::service(Clock::time_point now) {
  const std::string& label = handler_.label;
  if (too_many_attempts_) {
    slog()->info("ssh {}: too many authentication attempts", label);
    return false;  // the disconnect went out from the hook
  }
  if (!keys_done_ && keys_exchanged(session_)) {
    keys_done_ = true;
    startup_.keys_exchanged();
  }
  if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    if (!keys_done_)
      slog()->warn("ssh {}: handshake failed: {}", label, ssh_get_error(session_));
    else if (!ended_cleanly(session_))
      slog()->warn("ssh {}: session ended with {}", label, ssh_get_error(session_));
    return false;
  }
  if (disconnect_reason_) {
    // libssh writes its disconnect straight to the socket only when a poll
    // has found the socket writable since its last write, and closes the
    // socket right after: one more turn of the loop lets what was written
    // last (a refusal) go first.
    if (!disconnect_armed_) {
      disconnect_armed_ = true;
      return true;
    }
    ssh_session_set_disconnect_message(session_, disconnect_reason_->c_str());
    ssh_disconnect(session_);
    return false;
  }
  if (!handler_.cert && now >= login_deadline_) {
    slog()->info("ssh {}: no login within {} s", label, config_->login_grace_time.count());
    disconnect_reason_ = "Login grace time passed";
    return true;
  }
  if (!handler_.cert && startup_.evicted()) {
    slog()->debug("ssh {}: closed to make room for a newer login", label);
    disconnect_reason_ = "Too many logins in progress from your network; try again";
    return true;
  }
  const int64_t idle_limit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(config_->inactivity_timeout).count();
  if (millis_now() - link_->last_received_ms.load() > idle_limit_ms) {
    slog()->warn("ssh {}: session ended with {}", label, "inactivity timeout");
    disconnect_reason_ = "Inactivity timeout";
    return true;
  }
  outbox_->drain([this](ChannelOp& op) { return carry_out(op); });
  free_finished_channels();
  return true;
}

void SshConnection::finish() {
  outbox_->close();
  for (auto& [number, state] : channels_) unbind_input(state);
  if (session_) {
    if (in_event_) ssh_event_remove_session(event_, session_);
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);  // closes the descriptor, and with it the stream's bridges
    session_ = nullptr;
  }
  if (event_) ssh_event_free(event_);
  event_ = nullptr;
  if (bind_) ssh_bind_free(bind_);  // frees the imported host key
  bind_ = nullptr;
  channels_.clear();
  startup_.release();
  (void)done_.send(true);
}

// ---- the byte stream under the connection ----

// Peer to libssh: the stream's bytes into the socketpair; its end ends the
// socket's sending side.
awaitable<void> bridge_up(ReadHalfPtr reader, std::shared_ptr<LocalSocket> socket, std::shared_ptr<StreamLink> link) {
  std::vector<uint8_t> buf(kBridgeChunkBytes);
  for (;;) {
    auto n = co_await reader->read_some(buf);
    if (!n || *n == 0) break;
    link->last_received_ms = millis_now();
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
  boost::system::error_code ec;
  socket->shutdown(LocalSocket::shutdown_send, ec);
}

// libssh to the peer; keeps draining after the peer is gone so that libssh
// never meets a full socket. Bytes wait for the hold a refusal sets.
awaitable<void> bridge_down(std::shared_ptr<LocalSocket> socket, WriteHalf& writer, std::shared_ptr<StreamLink> link) {
  std::vector<uint8_t> buf(kBridgeChunkBytes);
  bool peer_open = true;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec || n == 0) break;
    if (int64_t wait = link->hold_output_until_ms.load() - millis_now(); wait > 0)
      co_await async::sleep_for(std::chrono::milliseconds(wait));
    if (peer_open) peer_open = (co_await writer.write_all(std::span<const uint8_t>(buf.data(), n))).ok();
  }
  if (peer_open) co_await writer.shutdown();
}

// Whether an endpoint connection ended as peers normally end it.
bool ordinary_end(const p2p::CloseInfo& info) {
  using Kind = p2p::CloseInfo::Kind;
  return info.kind == Kind::EndpointClosed || (info.kind == Kind::Application && info.code == 0);
}

}  // namespace

awaitable<void> serve_ssh_connection(ReadHalfPtr reader, WriteHalfPtr writer,
                                     std::shared_ptr<const ssh::SshServerConfig> config, SharedState daemon,
                                     std::shared_ptr<const ssh::SshCa> ca, std::string label,
                                     ssh::LoginGate::Place startup, std::shared_ptr<EndpointLogin> login,
                                     Clock::time_point login_deadline) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    slog()->warn("ssh {}: handshake failed: {}", label, Error::from_errno("socketpair").to_string());
    co_return;
  }
  auto socket = std::make_shared<LocalSocket>(ex);
  boost::system::error_code ec;
  socket->assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    slog()->warn("ssh {}: handshake failed: {}", label, ec.message());
    co_return;
  }
  auto link = std::make_shared<StreamLink>();
  auto [done_tx, done_rx] = async::oneshot<bool>();
  SshLoop::get().add(std::make_shared<SshConnection>(std::move(config), std::move(daemon), std::move(ca), label, ex,
                                                     link, fds[1], std::move(startup), std::move(login),
                                                     login_deadline, std::move(done_tx)));
  async::spawn(ex, "bridge_up", bridge_up(std::move(reader), socket, link));
  co_await bridge_down(socket, *writer, link);
  (void)co_await done_rx.recv();
  socket->close(ec);
}

awaitable<void> serve_ssh_streams(p2p::Connection conn, p2p::BiStream first,
                                   std::unique_ptr<HelloWaiters::Place> waiting, Clock::time_point accepted,
                                   SharedState daemon) {
  auto ex = co_await asio::this_coro::executor;
  const std::string label = conn.remote_id().to_hex() + " (peer-to-peer)";
  const auto& config = daemon->ssh_server;
  auto login = std::make_shared<EndpointLogin>(std::move(waiting));
  const auto login_deadline = accepted + config->login_grace_time;
  // SSH connections of this endpoint connection still being served.
  auto live = std::make_shared<std::atomic<int>>(0);
  auto streams = incoming_streams(conn);
  std::optional<p2p::BiStream> next = std::move(first);
  for (;;) {
    if (!next) {
      std::optional<Result<p2p::BiStream>> accepted_stream;
      if (login->done()) {
        accepted_stream = co_await streams.next();
      } else {
        // Its SSH connections are told why at the deadline itself; the
        // connection goes a moment later, once that has gone out.
        auto won = co_await async::select(streams.next(), async::sleep_until(login_deadline + kDisconnectSlack));
        constexpr size_t kStream = 0;
        if (won.index() != kStream) {
          if (login->done()) continue;
          slog()->info("ssh {}: no login within {} s", label, config->login_grace_time.count());
          conn.close(0, "bye");
          co_return;
        }
        accepted_stream = std::move(std::get<kStream>(won));
      }
      if (!accepted_stream || !*accepted_stream) {
        // Streams are accepted until the connection ends; how it ended is
        // all there is to tell.
        auto info = co_await conn.closed();
        if (ordinary_end(info))
          slog()->debug("ssh {}: connection ended: {}", label, info.to_string());
        else
          slog()->info("ssh {}: connection ended: {}", label, info.to_string());
        co_return;
      }
      next = std::move(**accepted_stream);
    }
    // Streams are free to open; endpoint connections are not: one that has
    // logged in nowhere may try only a few logins at once, so that a flood
    // of its streams is refused here, cheaply, and never churns the logins
    // of others.
    if (!login->done() && live->load() >= kLoginsPerConnection) {
      next->send.reset();
      next->recv.stop();
      next.reset();
      continue;
    }
    auto admission = config->logins->admit(ssh::login_source(co_await conn.origin()));
    if (admission.crowded)
      slog()->warn("ssh {}: too many connections not logged in from {}; the least advanced give way to newer ones",
                   label, *admission.crowded);
    if (!admission.place) {
      slog()->debug("ssh {}: refused a stream: the logins in progress are all too new to give way", label);
      next->send.reset();
      next->recv.stop();
      next.reset();
      // A connection that serves nothing else is not worth its memory.
      if (live->load() == 0 && !login->done()) conn.close(0, "bye");
      continue;
    }
    auto [r, w] = quic_halves(std::move(*next));
    next.reset();
    ++*live;
    // A stream opened after the first login has a grace time of its own.
    auto deadline = login->done() ? Clock::now() + config->login_grace_time : login_deadline;
    auto serve = [](auto connection, std::shared_ptr<std::atomic<int>> live, std::shared_ptr<EndpointLogin> login,
                    p2p::Connection conn) -> awaitable<void> {
      co_await std::move(connection);
      // An endpoint connection that has logged in nowhere and serves
      // nothing more is not worth its memory.
      if (--*live == 0 && !login->done()) conn.close(0, "bye");
    };
    async::spawn(ex, "serve",
                 serve(serve_ssh_connection(std::move(r), std::move(w), config, daemon, daemon->ssh_ca, label,
                                            std::move(*admission.place), login, deadline),
                       live, login, conn));
  }
}

}  // namespace mq::daemon
