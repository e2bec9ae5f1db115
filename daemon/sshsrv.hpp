#pragma once
// The embedded SSH server: one SSH connection per QUIC stream of the SSH
// ALPN, certificate-only logins checked against the daemon's own authority,
// and tmux control mode as its only service. Also the enrolment output a
// client machine pastes or fetches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"
#include "daemon/sshca.hpp"
#include "daemon/stream_halves.hpp"
#include "platform/p2p/endpoint.hpp"

namespace mq::ssh {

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
  // A connection that has not logged in this long after it began is
  // dropped (OpenSSH's LoginGraceTime is 120 s). Long enough for ten
  // refusals two seconds apart and a slow relay.
  std::chrono::seconds login_grace_time{60};
  // Connections not yet logged in that the daemon holds at once, in all and
  // from one peer endpoint (as OpenSSH's MaxStartups); streams beyond them
  // are refused before any SSH work, so a flood from one peer leaves room
  // for everyone else.
  std::size_t max_startups = 64;
  std::size_t max_startups_per_peer = 8;
};

// A place among the connections not yet logged in; given back when the
// connection logs in or ends.
class StartupSlot {
 public:
  StartupSlot() = default;
  StartupSlot(StartupSlot&& other) noexcept : peer_(std::move(other.peer_)), held_(other.held_) { other.held_ = false; }
  StartupSlot& operator=(StartupSlot&& other) noexcept;
  StartupSlot(const StartupSlot&) = delete;
  StartupSlot& operator=(const StartupSlot&) = delete;
  ~StartupSlot() { release(); }
  void release();

 private:
  friend std::optional<StartupSlot> admit_startup(const SshServerConfig& config, const std::string& peer);
  explicit StartupSlot(std::string peer) : peer_(std::move(peer)), held_(true) {}
  std::string peer_;
  bool held_ = false;
};

// A slot for a new connection from `peer`, or nothing when the caps of
// `config` are reached.
std::optional<StartupSlot> admit_startup(const SshServerConfig& config, const std::string& peer);

std::shared_ptr<const SshServerConfig> build_ssh_server_config(const SshCa& ca);

// The one line an "exec" of anything but control mode gets.
inline constexpr std::string_view kExecRefusal = "marrowquill: only control mode is served over ssh (use `cc`)\r\n";

// True for an exec command that asks for control mode: empty, "cc" or
// "marrowquill cc" once decoded (invalid UTF-8 replaced) and trimmed.
bool exec_selects_control_mode(std::string_view command);

}  // namespace mq::ssh

namespace mq::daemon {

// Serves one SSH connection on the stream's two halves until it ends;
// failures are only logged. `startup` is the connection's place among those
// not yet logged in.
boost::asio::awaitable<void> serve_ssh_connection(ReadHalfPtr reader, WriteHalfPtr writer,
                                                  std::shared_ptr<const ssh::SshServerConfig> config,
                                                  SharedState daemon, std::shared_ptr<const ssh::SshCa> ca,
                                                  std::string label, ssh::StartupSlot startup);

// Serves every stream the peer opens on an endpoint connection of the SSH
// ALPN, each its own SSH connection, until the connection ends.
boost::asio::awaitable<void> serve_ssh_streams(p2p::Connection conn, SharedState daemon);

}  // namespace mq::daemon
