#include "daemon/daemon.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "daemon/build_info.hpp"
#include "daemon/state/carry.hpp"
#include "daemon/core/fdutil.hpp"
#include "daemon/core/heap.hpp"
#include "daemon/upgrade/resume.hpp"
#include "daemon/session/launcher.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/upgrade/state_lock.hpp"
#include "daemon/ssh/sshsrv.hpp"
#include "daemon/upgrade/upgrade.hpp"
#include "daemon/upgrade/upgrade_guard.hpp"
#include "daemon/viewer/viewer.hpp"
#include "daemon/viewer/web_server.hpp"
#include "platform/async/cloexec.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/base/product.hpp"
#include "proto/links.hpp"
#include "proto/ticket.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The label of the token MAC key: fixed, so every build accepts the tokens
// of another with the same identity.
constexpr std::string_view kTokenKeyLabel = "marrowquill token key";
static_assert(kTokenKeyLabel.size() == 21);

// How soon the wait for a home relay says that it waits, and how often then
// that it still does. A relay that answers at all answers well within the
// first.
constexpr std::chrono::seconds kRelayWaitFirstNotice{1};
constexpr std::chrono::seconds kRelayWaitNotice{10};

// The daemon's blocking work: spawns (which all queue on the one launcher
// thread anyway), the web client's file reads, an upgrade's checks. Four
// threads keep one slow disk read or spawn from holding up the rest without
// a stack and an allocator arena each for work that is rarely there.
constexpr unsigned kBlockingThreads = 4;
// Every job is a request someone waits for, and the requests of a viewer
// are bounded already; this many waiting means the daemon is being
// flooded, and refusing the next is better than holding each in memory.
constexpr std::size_t kBlockingQueued = 4096;
// The threads that serve the daemon's viewers, sockets and timers.
constexpr const char* kDaemonRuntimeThreadName = "daemon-runtime";

using async::sleep_for;

SocketAddress to_socket_address(const asio::ip::udp::endpoint& ep) {
  SocketAddress out;
  out.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.addr.begin());
  } else {
    out.v6 = true;
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.addr.begin());
  }
  return out;
}

}  // namespace

MacKey derive_token_key(const Identity& identity) {
  std::vector<uint8_t> input(kTokenKeyLabel.begin(), kTokenKeyLabel.end());
  input.insert(input.end(), identity.secret().begin(), identity.secret().end());
  MacKey key{};
  SHA256(input.data(), input.size(), key.data());
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

Result<std::string> mint_ticket(const MacKey& key, EndpointSlot& slot, AccessMode mode, uint64_t lifetime_secs) {
  auto minted = mint_token(key, wire::TokenKind::TICKET_TOKEN, to_wire(mode), clamp_ticket_lifetime(lifetime_secs),
                           kTicketTagLen, {});
  p2p::EndpointAddr addr;
  slot.with([&](p2p::Endpoint& endpoint) { addr = endpoint.address().second; });
  ConnectTicket t;
  t.mode = to_wire(mode);
  t.expires = minted.expires;
  t.endpoint_id = addr.id.bytes;
  for (auto& u : addr.relay_urls) t.relay_urls.insert(u);
  for (auto& d : addr.direct_addresses) t.direct_addresses.insert(to_socket_address(d));
  t.token = std::move(minted.bytes);
  return ticket_to_string(t);
}

awaitable<Result<OpenEndpoint>> open_endpoint(std::optional<std::string> relay_url, Identity identity) {
  p2p::BindOptions options;
  options.secret = MQ_CO_TRY_CTX(p2p::SecretKey::from_seed(identity.secret()), "the endpoint key");
  options.alpns = {kViewerAlpn, kSshAlpn};
  options.limits.narrow_alpns = {kViewerAlpn};
  options.limits.narrow_window = kBeforeHelloWindow;
  options.idle_timeout = std::chrono::milliseconds(10'000);
  options.keep_alive = std::chrono::milliseconds(4'000);
  std::vector<std::string> waiting_for = p2p::default_relay_urls();
  if (relay_url) {
    auto parsed = MQ_CO_TRY_CTX(p2p::parse_relay_url(*relay_url), "relay url");
    options.relay_urls = std::vector<std::string>{parsed};
    waiting_for = {parsed};
  }
  auto bound = co_await p2p::Endpoint::bind(std::move(options));
  if (!bound) co_return std::move(bound).error().context("binding the peer-to-peer endpoint");
  daemon_log()->info("endpoint id {}", bound->id().to_hex());
  co_return OpenEndpoint{*bound, std::move(waiting_for)};
}

awaitable<void> wait_for_home_relay(OpenEndpoint open) {
  p2p::Endpoint endpoint = open.endpoint;
  // The wait has no limit, but a daemon that waits for ever says why.
  async::Pending<Result<p2p::EndpointAddr>> online([endpoint]() mutable { return endpoint.wait_online(); });
  const std::string relays = fmt::format("{}", fmt::join(open.relays, ", "));
  for (bool first = true;; first = false) {
    asio::steady_timer notice(co_await asio::this_coro::executor, first ? kRelayWaitFirstNotice : kRelayWaitNotice);
    constexpr size_t kOnline = 0, kNoticeDue = 1;
    auto won = co_await async::select(online.next(), notice.async_wait(use_awaitable));
    if (won.index() == kNoticeDue) {
      daemon_log()->warn("{}{}{}", first ? "" : "still ", kRelayWaitLog, relays);
      continue;
    }
    auto& got = std::get<kOnline>(won);
    if (got && *got) {
      daemon_log()->info("online via {}", (**got).relay_urls);
      co_return;
    }
    // A closed endpoint never reports a relay: the wait goes on for ever.
    co_await sleep_for(std::chrono::hours(24 * 365));
  }
}

awaitable<Result<p2p::Endpoint>> bind_endpoint(const std::optional<std::string>& relay_url,
                                               const Identity& identity) {
  MQ_CO_TRY_LET(auto open, co_await open_endpoint(relay_url, identity));
  co_await wait_for_home_relay(open);
  co_return open.endpoint;
}

namespace {

// `open_endpoint` as a task of its own, whose outcome goes to `to`.
awaitable<void> send_open_endpoint(std::optional<std::string> relay_url, Identity identity,
                                   async::OneshotSender<Result<OpenEndpoint>> to) {
  (void)to.send(co_await open_endpoint(std::move(relay_url), std::move(identity)));
}

}  // namespace

awaitable<void> watch_session_removals(async::BroadcastReceiver<EventItem> events, SharedState state) {
  auto drop_grants = [&](auto&& stale) {
    state->join_grants.with([&](auto& grants) {
      std::erase_if(grants, [&](const auto& pair) { return stale(pair.first) || stale(pair.second); });
    });
  };
  for (;;) {
    auto got = co_await events.recv();
    if (got.closed()) co_return;
    if (got.lagged()) {
      // A missed removal must not leave its approvals or grants behind:
      // compare both with the sessions that are still there.
      std::set<uint64_t> live;
      for (const auto& s : state->registry->list_sessions()) live.insert(s.id);
      auto stale = [&](uint64_t id) { return !live.contains(id); };
      for (uint64_t requester : state->approvals->pending_requesters())
        if (stale(requester)) state->approvals->withdraw_session_approvals(requester);
      drop_grants(stale);
      continue;
    }
    if (!got.has_value()) continue;
    auto& [session, event] = got.value();
    if (!std::holds_alternative<event::Removed>(event)) continue;
    state->approvals->withdraw_session_approvals(session);
    drop_grants([s = session](uint64_t id) { return id == s; });
  }
}

namespace {

using LocalAcceptor = asio::local::stream_protocol::acceptor;

// Binds the control socket so that no other user can reach it at any
// moment: it is bound inside a fresh private directory, given mode 0600,
// and only then renamed into place.
Result<LocalAcceptor> bind_control_socket(asio::any_io_executor ex, const fs::path& path) {
  auto fail = [&](Error e) { return std::move(e).context(fmt::format("binding {}", path.string())); };
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return fail(Error("the path is too long for a socket"));
  std::string tmpl = (path.parent_path() / ".s-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(Error::from_errno("creating a private directory"));
  fs::path private_dir = tmpl;
  fs::path staged = private_dir / "s";
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(staged, ec);
    fs::remove(private_dir, ec);
  };
  if (staged.native().size() >= sizeof(sockaddr_un::sun_path)) {
    cleanup();
    return fail(Error("the path is too long for a socket"));
  }
  LocalAcceptor acceptor(ex);
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint at(staged.string());
  async::open_cloexec(acceptor, at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    cleanup();
    return fail(Error(ec.message()));
  }
  (void)::chmod(staged.c_str(), 0600);
  std::error_code fec;
  fs::remove(path, fec);  // a stale socket of a crashed daemon
  fs::rename(staged, path, fec);
  cleanup();
  if (fec) return fail(Error(fec.message()));
  return acceptor;
}

// Takes over the listening control socket an old daemon left open.
Result<LocalAcceptor> adopt_control_socket(asio::any_io_executor ex, Fd fd) {
  MQ_TRY(set_cloexec(fd.get(), true));
  LocalAcceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Error(ec.message()).context("the inherited control socket");
  (void)fd.release();
  acceptor.non_blocking(true, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

// The uid of the process at the other end of a control-socket connection.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

awaitable<void> serve_local_connection(std::shared_ptr<LocalSocket> socket, SharedState state) {
  ViewerConn conn;
  conn.origin = Origin::Local;
  conn.label = "local";
  conn.descriptor = socket->native_handle();
  auto [r, w] = local_halves(socket);
  conn.reader = std::move(r);
  conn.writer = std::move(w);
  conn.opener = open_local_stream();
  conn.state = std::move(state);
  (void)co_await serve_viewer(std::move(conn));
  boost::system::error_code ec;
  socket->close(ec);  // also ends a read still waiting on it
  trim_heap_soon(socket->get_executor());
}

awaitable<void> accept_local_loop(std::shared_ptr<LocalAcceptor> acceptor, SharedState state) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = std::make_shared<LocalSocket>(asio::make_strand(acceptor->get_executor()));
    ec = co_await async::accept_cloexec(*acceptor, *socket);
    // Only closing the listener aborts an accept: the end we asked for.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      daemon_log()->warn("local accept: {}", ec.message());
      co_await sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Any hello on this socket is trusted as read-write: only this user
    // (or root) may use it.
    auto uid = peer_uid(socket->native_handle());
    if (!uid || (*uid != ::geteuid() && *uid != 0)) {
      daemon_log()->warn("control socket: refused a connection from uid {}",
                   uid ? fmt::to_string(*uid) : std::string("unknown"));
      socket->close(ec);
      continue;
    }
    async::spawn(socket->get_executor(), "serve_local_connection", serve_local_connection(socket, state));
  }
}

awaitable<void> handle_incoming(p2p::Connection conn, SharedState state) {
  state->live_connections.with([&](auto& live) { live.push_back(conn); });
  std::string label = conn.remote_id().to_hex();
  const bool ssh = conn.alpn() == kSshAlpn;
  // What the log calls a peer of each protocol, and the stream it opens.
  const char* kind = ssh ? "ssh" : "viewer";
  const char* stream_name = ssh ? "stream" : "control stream";
  // The hello is due within its time from here, not from the first stream:
  // a peer that never opens one is closed all the same. An SSH peer opens
  // its stream as promptly, and proves itself by its login instead.
  const auto accepted = std::chrono::steady_clock::now();
  const auto hello_deadline = accepted + kHelloTimeout;
  auto place = state->hello_waiters->admit(conn);
  if (!place) {
    daemon_log()->warn("{} {}: refused, {} of its connections wait for their hello", kind, label, kHellolessPerPeer);
    conn.close(0, "bye");
    forget_connection(*state, conn);
    co_return;
  }
  auto streams = incoming_streams(conn);
  asio::steady_timer deadline(co_await asio::this_coro::executor, hello_deadline);
  constexpr size_t kStream = 0, kTimedOut = 1;
  auto won = co_await async::select(streams.next(), deadline.async_wait(use_awaitable));
  if (won.index() == kTimedOut) {
    // Closing ends the accept still waiting.
    daemon_log()->warn("{} {}: no {}: hello timeout", kind, label, stream_name);
    conn.close(0, "bye");
    forget_connection(*state, conn);
    co_return;
  }
  auto& stream = std::get<kStream>(won);
  if (!stream || !*stream) {
    daemon_log()->warn("{} {}: no {}: {}", kind, label, stream_name,
                       stream ? stream->error().to_string() : std::string("accept failed"));
    forget_connection(*state, conn);
    co_return;
  }
  if (ssh) {
    co_await serve_ssh_streams(conn, std::move(**stream), std::move(place), accepted, state);
    forget_connection(*state, conn);
    co_return;
  }
  ViewerConn vc;
  vc.origin = Origin::Endpoint;
  vc.label = label;
  vc.hello_deadline = hello_deadline;
  vc.hello_place = std::move(place);
  vc.endpoint_connection = conn;
  auto [r, w] = quic_halves(std::move(**stream));
  vc.reader = std::move(r);
  vc.writer = std::move(w);
  vc.opener = open_endpoint_stream(conn);
  vc.state = state;
  auto rejected = co_await serve_viewer(std::move(vc));
  if (rejected)
    conn.close(1, *rejected);
  else
    conn.close(0, "bye");
  forget_connection(*state, conn);
}

// However the connection ended: a flood of strangers' connections leaves
// what their buffers took in the allocator's arenas otherwise.
awaitable<void> serve_endpoint_connection(p2p::Connection conn, SharedState state) {
  co_await handle_incoming(std::move(conn), std::move(state));
  trim_heap_soon(co_await asio::this_coro::executor);
}

std::string served_web_base(const asio::ip::tcp::endpoint& bound) {
  auto address = bound.address();
  // A wildcard listener serves loopback as well; the wildcard itself is no
  // address a browser can open.
  if (address.is_unspecified())
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  if (address.is_v6()) return fmt::format("http://[{}]:{}/", address.to_string(), bound.port());
  return fmt::format("http://{}:{}/", address.to_string(), bound.port());
}

// The base of the ready banner's link: the address the daemon's own web
// server is bound to, else the build's base when that is not on this
// machine; nothing when neither holds, and the banner shows the ticket alone.
std::optional<std::string> banner_link_base(const std::optional<asio::ip::tcp::endpoint>& served) {
  if (served) return served_web_base(*served);
  std::string base = web_client_base();
  if (is_local_host(url_host(base))) return std::nullopt;
  return base;
}

void print_banner(const std::optional<std::string>& link_base, const std::string& ticket) {
  std::string product = product_name();
  fmt::print("{} daemon ready ({})\n", product, full_version());
  if (link_base)
    fmt::print("open: {}#t={}\n", *link_base, ticket);
  else
    fmt::print("ticket: {}\n", ticket);
  fmt::print("(tickets expire after 10 minutes; browsers exchange them for a credential; `{} ticket` mints more)\n",
             product);
  fmt::print("ssh: `{} enroll` prints the scp command for a client\n", product);
  std::fflush(stdout);
}

// How long a stopping daemon waits for its control-mode clients' last lines.
constexpr std::chrono::seconds kControlClientsEndLimit{3};

// Tells every control-mode client that the daemon stops and waits, a moment
// at most, until each has written its "%exit".
awaitable<void> end_control_clients(DaemonState& state) {
  auto running = state.control_clients.subscribe();
  state.stopping.send(true);
  co_await until_none_left(std::move(running), std::chrono::steady_clock::now() + kControlClientsEndLimit);
}

}  // namespace

}  // namespace mq::daemon

namespace mq {

using namespace mq::daemon;

boost::asio::awaitable<Status> run_daemon(DaemonArgs args) {
  const fs::path& dir = args.location.dir;
  auto ex = co_await asio::this_coro::executor;

  auto identity = MQ_CO_TRY(load_identity(dir));
  auto registry = std::make_shared<Registry>();
  std::optional<HandoffState> handoff;
  if (args.handoff) handoff = std::move(*args.handoff);
  args.handoff.reset();
  // After an upgrade every moment until the carried connections are served
  // again is a pause their users see: the endpoint is bound while the
  // sessions are restored, and the relay is waited for once they are served.
  auto [opened_tx, opened_rx] = async::oneshot<Result<OpenEndpoint>>();
  async::spawn(ex, "send_open_endpoint", send_open_endpoint(args.options.relay_url, identity, std::move(opened_tx)));
  if (handoff) {
    if (auto restored = registry->register_carried_sessions(*handoff); !restored) {
      Error back = fall_back_to_previous(std::move(*handoff), restored.error());
      // The way back failed too: the endpoint bound meanwhile is closed
      // before the daemon ends, or its thread outlives what it runs on.
      auto opened = co_await opened_rx.recv();
      if (opened && *opened) co_await (**opened).endpoint.close();
      co_return back;
    }
    raise_next_viewer_id(handoff->next_viewer_id);
  }
  clean_upgrade_dir(dir);

  auto opened = co_await opened_rx.recv();
  if (!opened) co_return std::move(opened).error().context("binding the peer-to-peer endpoint");
  if (!*opened) co_return std::move(*opened).error();
  OpenEndpoint open = std::move(**opened);
  if (!handoff) co_await wait_for_home_relay(open);
  p2p::Endpoint endpoint = open.endpoint;
  auto slot = std::make_shared<EndpointSlot>(endpoint);

  // A start that fails from here on closes the endpoint at once: nobody is
  // connected yet, and waiting for its connections to end would only hold
  // back the report.
  auto failed_online = [&](Error e) -> awaitable<Status> {
    co_await endpoint.close();
    co_return std::move(e);
  };

  std::string hostname = read_hostname();
  auto ca = ssh::build_ssh_ca(identity, hostname);
  if (!ca) co_return co_await failed_online(std::move(ca).error().context("ssh certificate authority"));
  MacKey key = derive_token_key(identity);

  auto [upgrade_tx, upgrade_rx] = async::unbounded<UpgradeRequest>();
  auto [carry_tx, carry_rx] = async::watch(false);
  auto state = std::make_shared<DaemonState>(std::move(upgrade_tx), std::move(carry_tx));
  state->hello_info = HelloInfo{kDaemonVersion, hostname, std::nullopt};
  state->registry = registry;
  state->token_key = key;
  state->ssh_ca = std::make_shared<const ssh::SshCa>(std::move(*ca));
  state->ssh_server = ssh::build_ssh_server_config(*state->ssh_ca);
  state->ticket_minter = [key, slot](AccessMode mode, uint64_t secs) { return mint_ticket(key, *slot, mode, secs); };
  state->approvals = std::make_shared<Approvals>();
  state->pipe_host = args.pipe_host;
  state->pipe_port = args.pipe_port;
  if (handoff) {
    state->join_grants.set(handoff->join_grants);
    state->control_mode_options.with([&](auto& options) {
      options.insert(handoff->control_mode_options.begin(), handoff->control_mode_options.end());
    });
    state->used_tickets.adopt(handoff->used_tickets);
    // Until the relay is reached below: set before the control socket
    // serves anyone, so that no ticket is minted without a relay.
    state->endpoint_online.send(false);
  }
  // Blocking work (spawning through the launcher, the web client's files,
  // the checks of an upgrade) gets threads of its own; the executor is let
  // go in the background at the end, so a job that still blocks cannot hold
  // up the exit.
  auto pool = std::make_shared<async::BlockingExecutor>(
      async::BlockingExecutor::Limits{"daemon-blocking", kBlockingThreads, kBlockingQueued});
  state->blocking = pool->get_executor();

  async::spawn(ex, "watch_session_removals", watch_session_removals(registry->subscribe(), state));

  fs::path socket_path = dir / "sock";
  auto acceptor = handoff && handoff->control_fd.valid() ? adopt_control_socket(ex, std::move(handoff->control_fd))
                                                          : bind_control_socket(ex, socket_path);
  if (!acceptor) co_return co_await failed_online(std::move(acceptor).error());
  auto listener = std::make_shared<LocalAcceptor>(std::move(*acceptor));
  const int control_fd = listener->native_handle();
  daemon_log()->info("control socket {}", socket_path.string());
  async::spawn(ex, "accept_local_loop", accept_local_loop(listener, state));
  if (handoff) {
    resume_viewers(std::move(handoff->viewers), state, ex);
    // Starting every session's threads takes tens of milliseconds. On this
    // worker it would hold back the resumed viewers' tasks, queued behind
    // it here, until the last session had started. Each session serves its
    // viewer's attach as soon as it runs.
    asio::post(state->blocking, [registry] { registry->start_carried_sessions(); });
    // What is left (the state's file, records this daemon does not use)
    // closes here.
    handoff.reset();
    co_await wait_for_home_relay(open);
    state->endpoint_online.send(true);
  }

  // Bound before the banner: its link may only name an address this
  // daemon serves.
  std::optional<asio::ip::tcp::endpoint> served_web;
  // A directory named on the command line is the user's choice; the one
  // found in the working directory is served only when it is the user's.
  Status web_dir_ok = ok();
  if (args.options.serve_web) {
    if (!args.options.web_dir) web_dir_ok = check_web_dir(default_web_dir(std::nullopt));
    if (web_dir_ok) web_dir_ok = check_web_client(default_web_dir(args.options.web_dir));
    if (!web_dir_ok) daemon_log()->warn("not serving the web client: {}", web_dir_ok.error().to_string());
  }
  if (args.options.serve_web && web_dir_ok) {
    if (auto web = bind_web_listener(ex, *args.options.serve_web)) {
      boost::system::error_code web_ec;
      auto at = web->local_endpoint(web_ec);
      if (!web_ec) served_web = at;
      async::spawn(ex, "serve_web_client",
                   serve_web_client(std::move(*web), *args.options.serve_web,
                                    default_web_dir(args.options.web_dir), state->blocking));
    }
  }

  auto banner = state->ticket_minter(AccessMode::ReadWrite, kBannerTicketSecs);
  if (!banner) co_return co_await failed_online(std::move(banner).error());
  print_banner(banner_link_base(served_web), *banner);

  // The main loop.
  // A hang-up (the terminal of a foreground daemon closed) ends it the same
  // orderly way.
  asio::signal_set signals(ex, SIGINT, SIGTERM, SIGHUP);
  auto accepting = [](p2p::Endpoint e) {
    return std::make_unique<async::Pending<Result<p2p::Connection>>>([e]() mutable { return e.accept(); });
  };
  auto incoming = accepting(endpoint);
  auto signal_wait = [&]() -> awaitable<int> { co_return co_await signals.async_wait(use_awaitable); };
  for (;;) {
    constexpr size_t kSignalled = 0, kUpgradeAsked = 1, kIncoming = 2;
    auto won = co_await async::select(signal_wait(), upgrade_rx.recv(), incoming->next());
    if (won.index() == kSignalled) break;
    if (won.index() == kUpgradeAsked) {
      auto& request = std::get<kUpgradeAsked>(won);
      if (!request) continue;
      auto outcome = co_await handle_upgrade_request(std::move(*request), dir, state, endpoint, control_fd);
      if (outcome == UpgradeOutcome::Continue) continue;
      auto rebound = co_await bind_endpoint(args.options.relay_url, identity);
      if (!rebound) {
        daemon_log()->warn("cannot bind the endpoint again after the failed upgrade: {}", rebound.error().to_string());
        break;
      }
      endpoint = *rebound;
      slot->set(endpoint);
      // The accept of the closed endpoint ends by itself and its outcome is
      // not wanted; once it has, nothing holds the old endpoint (its thread
      // and descriptors go with it).
      co_await incoming->drain();
      incoming = accepting(endpoint);
      continue;
    }
    auto& conn = std::get<kIncoming>(won);
    if (!conn || !*conn) break;  // the endpoint was closed
    async::spawn(asio::make_strand(ex), "serve_endpoint_connection", serve_endpoint_connection(std::move(**conn), state));
  }

  daemon_log()->info("shutting down");
  co_await end_control_clients(*state);
  co_await endpoint.close();
  boost::system::error_code ec;
  listener->close(ec);
  std::error_code fec;
  fs::remove(socket_path, fec);
  // No way back is taken after the end: the copy this daemon may run from
  // is not needed any more.
  clean_upgrade_dir(dir, {});
  pool->stop();
  std::thread([pool]() mutable {
    pool->join();
    pool.reset();
  }).detach();
  co_return ok();
}

Status run_daemon_blocking(DaemonArgs args) {
  daemon::tune_daemon_heap();
  // Each event the reactor delivered woke the second worker only to take
  // over the reactor, and each write that completed at once woke it to run
  // the completion: two threads woken per key typed and per echo. The
  // second worker stays for what the sessions' threads and the endpoint
  // post while the first is busy.
  return block_on(run_daemon(std::move(args)), kRuntimeThreads, HandOn::kSameWorker, kDaemonRuntimeThreadName);
}

namespace {

// ---- the daemon process -------------------------------------------------

void daemon_thread_main(async::UnboundedSender<Status> results, launcher::JobSender jobs, DaemonArgs args) {
  pthread_setname_np(pthread_self(), "daemon");
  Status status;
  try {
    status = run_daemon_blocking(std::move(args));
  } catch (const std::exception& e) {
    // The launcher loop waits for a result: it must get one in every case.
    status = err("the daemon thread failed: {}", e.what());
  } catch (...) {
    status = err("the daemon thread failed");
  }
  (void)results.send(std::move(status));
  // Wakes the main thread, which looks for the result after each job.
  (void)jobs.send(launcher::Job([] {}));
}

// Whether a daemon answers on the control socket in `dir`.
bool daemon_answers(const fs::path& socket) { return probe_control_socket(socket) == 0; }

}  // namespace

Status start_daemon(StateLocation location, mq::cmd::Start options, const Branding& branding) {
  const std::string& product = product_name();
  if (location.daemon_socket) return err("`{} start` does not run inside a sandboxed session", product);
  // First: the file may be replaced or deleted at any time from now on.
  daemon::keep_own_executable();
  // A guard ends quietly unless it has to serve the hand-over itself.
  if (daemon::stand_guard(location) == daemon::GuardVerdict::Done) return ok();
  auto handoff = daemon::read_handoff_state();
  if (!handoff) return std::move(handoff).error();
  fs::path socket = control_socket_path(location);
  // A daemon continuing an old one runs where that one answered.
  if (!*handoff && daemon_answers(socket))
    return err("a {} daemon is already running on {} (socket {})", product, location.dir.string(),
               socket.string());
  // Before anything is written: a second daemon on this directory would
  // fight the first for the socket and the relay. One that holds the lock
  // and did not answer above is still starting.
  MQ_TRY(daemon::lock_state_dir(location, handoff->has_value()));

  DaemonArgs args{std::move(location), std::move(options), branding.pipe_host, branding.pipe_port, nullptr};
  if (*handoff) args.handoff = std::make_shared<daemon::HandoffState>(std::move(**handoff));
  auto [sender, jobs] = launcher::job_queue();
  if (!launcher::fill_slot(sender)) return run_daemon_blocking(std::move(args));

  // Named pair members, not a structured binding: the lambda below captures
  // `results`, which clang 14 refuses for bindings.
  auto result_channel = async::unbounded<Status>();
  auto& result_sender = result_channel.first;
  auto& results = result_channel.second;
  std::thread daemon;
  try {
    daemon = std::thread(daemon_thread_main, std::move(result_sender), sender, std::move(args));
  } catch (const std::system_error&) {
    std::fputs("spawning the daemon thread\n", stderr);
    std::abort();
  }

  std::optional<Status> status;
  launcher::serve(jobs, [&] {
    status = results.try_recv().value;
    return status.has_value();
  });
  if (!status) {
    // The slot keeps a sender for the life of the process.
    std::fputs("the launcher's own sender is kept forever\n", stderr);
    std::abort();
  }
  daemon.join();
  // Endpoint threads must be gone before the libraries they use are torn
  // down at exit.
  (void)p2p::wait_for_endpoint_threads(std::chrono::seconds(5));
  // Nobody serves jobs any more: closing the queue makes later senders fail
  // at once instead of waiting for an answer that never comes.
  jobs.close();
  while (jobs.try_recv()) {
  }
  return std::move(*status);
}

}  // namespace mq
