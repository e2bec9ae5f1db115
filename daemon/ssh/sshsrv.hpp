#pragma once
// The embedded SSH server: one SSH connection per QUIC stream of the SSH
// ALPN, certificate-only logins checked against the daemon's own authority,
// and tmux control mode as its only service. Also the enrolment output a
// client machine pastes or fetches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "daemon/ssh/sshca.hpp"
#include "daemon/core/stream_halves.hpp"
#include "platform/p2p/endpoint.hpp"

namespace mq::ssh {

// How many logins in progress the daemon holds, from where (LoginGate).
struct LoginLimits {
  // From one source: a few machines behind one NAT, or behind one relay,
  // logging in at the same moment (OpenSSH's MaxStartups begins to drop
  // at 10).
  std::size_t per_source = 8;
  // In all, from every source: each holds some 400 KB with its endpoint
  // connection (measured with stalled logins), so 64 hold about 25 MB.
  std::size_t total = 64;
  // Only a login the server has started (sent its banner to) gives way to
  // a newcomer: one still queued has had no chance to get anywhere. Such
  // logins may take a share, or the whole, twice over; past that a
  // newcomer is refused until the server has caught up.
  std::size_t overflow_factor = 2;
  // Kept for logins that presented one certificate: a certificate is
  // public, so presenting it proves nothing, and each may keep only a
  // couple outside its source's share.
  std::size_t per_certificate = 2;
};

// The logins in progress the daemon holds for peers it does not know yet.
// Each source (the network address a login comes from, or the relay it
// comes through) has a share of them: an endpoint key costs nothing, so a
// share per key would be one an attacker multiplies at will, while
// addresses are not free. A newcomer is never turned away: when its
// source's share (or the whole) is taken, the least advanced login of the
// fullest source is closed for it, so a flood of stalled logins cannot keep
// a real one out (only while the server lags behind a flood is a newcomer
// refused). A login that has presented a certificate of ours leaves
// its source's share and is no longer closed for anyone.
class LoginGate : public std::enable_shared_from_this<LoginGate> {
 public:
  using Limits = LoginLimits;

  // A login's place among those in progress; given back when it is
  // dropped or released.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    // The server has sent the login its banner: from now on it may be
    // closed when room is needed.
    void started();
    // The login's key exchange is done: a login that has not got as far
    // is closed first when room is needed.
    void keys_exchanged();
    // The login presented a sound certificate of ours, named by
    // `certificate`; true when it now stands outside its source's share.
    bool presented_certificate(const std::string& certificate);
    // True once the gate has closed this login to make room.
    bool evicted() const;
    void release();

   private:
    friend class LoginGate;
    struct Entry;
    Place(std::shared_ptr<LoginGate> gate, std::shared_ptr<Entry> entry)
        : gate_(std::move(gate)), entry_(std::move(entry)) {}
    std::shared_ptr<LoginGate> gate_;
    std::shared_ptr<Entry> entry_;
  };

  struct Admission {
    // None: refused, every login of the source (or all of them) being too
    // new to give way.
    std::optional<Place> place;
    // The source whose login was closed for this one, when that source has
    // only now become crowded (so that a flood is logged once, not per
    // login).
    std::optional<std::string> crowded;
  };

  // `wake` is called, outside the gate's lock, when a login was closed:
  // its connection notices at its next turn.
  explicit LoginGate(Limits limits = {}, std::function<void()> wake = {})
      : limits_(limits), wake_(std::move(wake)) {}
  Admission admit(const std::string& source);
  const Limits& limits() const { return limits_; }

 private:
  using Entry = Place::Entry;
  std::size_t share_of(const std::string& source) const;
  // The started login of `source` (any source when empty) to close first.
  std::shared_ptr<Entry> least_advanced(const std::string& source) const;
  void leave(Entry& entry);

  const Limits limits_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  uint64_t next_order_ = 0;
  std::vector<std::shared_ptr<Entry>> waiting_;  // in their sources' shares, oldest first
  std::map<std::string, std::size_t> by_certificate_;
  std::set<std::string> crowded_;  // announced, until their share has room again
};

// The source a login is counted against: the peer's address on a direct
// path (IPv6 by its /64, the block one subscriber is given), else the relay
// the connection comes through.
std::string login_source(const p2p::PathOrigin& origin);

// Settings every SSH connection shares; built once at start-up.
struct SshServerConfig {
  // The authority key as an OpenSSH private key text: the host key.
  std::string host_key;
  // A refused authentication request is answered this long after it came.
  std::chrono::milliseconds refusal_delay{2000};
  // ... except a first request of the method "none", answered at once.
  std::chrono::milliseconds first_none_delay{0};
  // A connection with nothing received for this long is dropped.
  std::chrono::seconds inactivity_timeout{3600};
  // Refused authentication requests after which the connection is dropped.
  unsigned max_auth_attempts = 10;
  // An endpoint connection, and every SSH connection on it, that has not
  // logged in this long after it was accepted is dropped (OpenSSH's
  // LoginGraceTime is 120 s). Long enough for the ten refusals two seconds
  // apart that the attempt limit allows, and a slow relay.
  std::chrono::seconds login_grace_time{30};
  // Channels one SSH connection may have open at once, as sshd's
  // MaxSessions; a control-mode client behind each costs some 240 KB.
  std::size_t max_channels = 10;
  // The logins in progress; shared by every connection of the daemon.
  std::shared_ptr<LoginGate> logins;
};

std::shared_ptr<const SshServerConfig> build_ssh_server_config(const SshCa& ca);

// The one line an "exec" of anything but control mode gets.
inline constexpr std::string_view kExecRefusal = "marrowquill: only control mode is served over ssh (use `cc`)\r\n";

// True for an exec command that asks for control mode: empty, "cc" or
// "marrowquill cc" once decoded (invalid UTF-8 replaced) and trimmed.
bool exec_selects_control_mode(std::string_view command);

}  // namespace mq::ssh

namespace mq::daemon {

// What the SSH connections of one endpoint connection share: whether any
// of them has logged in, and the endpoint connection's place among those
// waiting to prove themselves, given back at the first login.
class EndpointLogin {
 public:
  explicit EndpointLogin(std::unique_ptr<HelloWaiters::Place> waiting) : waiting_(std::move(waiting)) {}
  void logged_in() {
    done_ = true;
    std::lock_guard lock(mu_);
    waiting_.reset();
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::unique_ptr<HelloWaiters::Place> waiting_;
};

// Serves one SSH connection on the stream's two halves until it ends;
// failures are only logged. `startup` is the connection's place among the
// logins in progress, `login` what it shares with the other SSH
// connections of its endpoint connection, and `login_deadline` when it is
// dropped unless it has logged in.
boost::asio::awaitable<void> serve_ssh_connection(ReadHalfPtr reader, WriteHalfPtr writer,
                                                  std::shared_ptr<const ssh::SshServerConfig> config,
                                                  SharedState daemon, std::shared_ptr<const ssh::SshCa> ca,
                                                  std::string label, ssh::LoginGate::Place startup,
                                                  std::shared_ptr<EndpointLogin> login,
                                                  std::chrono::steady_clock::time_point login_deadline);

// Serves every stream the peer opens on an endpoint connection of the SSH
// ALPN, `first` the first of them, each its own SSH connection, until the
// connection ends; one that has not logged in within the grace time after
// `accepted` is closed. `waiting` is its place among the endpoint
// connections that have not proved themselves yet.
boost::asio::awaitable<void> serve_ssh_streams(p2p::Connection conn, p2p::BiStream first,
                                               std::unique_ptr<HelloWaiters::Place> waiting,
                                               std::chrono::steady_clock::time_point accepted, SharedState daemon);

}  // namespace mq::daemon
