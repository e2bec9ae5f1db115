// Resuming carried connections in the process an upgrade started: each one
// continues on its socket as the request loop, session stream or
// control-mode client it was, with the bytes it had read but not decoded.
#include "daemon/upgrade/resume.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/state/carry.hpp"
#include "daemon/cc/mod.hpp"
#include "daemon/core/fdutil.hpp"
#include "daemon/viewer/framing.hpp"
#include "daemon/viewer/session_stream.hpp"
#include "daemon/state/viewer_log.hpp"
#include "daemon/viewer/viewer_requests.hpp"
#include "platform/async/spawn.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// What one resumed connection needs for the rest of its life. It is moved whole into a coroutine's
// parameters, so the socket and the strings live as long as that coroutine runs. `in_session` has
// a meaning only when `origin` is InSession and stays 0 otherwise.
struct Resumed {
  std::shared_ptr<LocalSocket> socket;
  Origin origin = Origin::Local;
  uint64_t in_session = 0;
  std::string label;
  std::string name;
  uint64_t id = 0;
  AccessMode mode = AccessMode::ReadWrite;
};

// Builds the handle that the session stream and control mode get, so that a resumed connection can
// be carried again by a later upgrade. `descriptor` is only the number: the socket in `r` goes on
// owning it and must outlive the handle's use of it, so both callers keep `r` until they close the
// socket.
std::shared_ptr<CarryHandle> resumed_carry_handle(const Resumed& r, const SharedState& state) {
  auto handle = std::make_shared<CarryHandle>();
  handle->guard = std::make_unique<CarryGuard>(state);
  handle->state = state;
  if (r.origin == Origin::InSession) handle->in_session = r.in_session;
  handle->name = r.name;
  handle->viewer_id = r.id;
  handle->descriptor = r.socket->native_handle();
  handle->mode = r.mode;
  return handle;
}

// The overload with an error code is used because a failing close must not throw out of a
// coroutine that is ending; the error is dropped, as nothing could be done with it.
void close_socket(LocalSocket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
}

awaitable<void> serve_resumed_viewer(Resumed r, Bytes unread, SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  Viewer viewer;
  viewer.origin = r.origin;
  viewer.in_session = r.in_session;
  viewer.label = r.label;
  viewer.name = r.name;
  viewer.descriptor = r.socket->native_handle();
  viewer.carry_guard = std::make_unique<CarryGuard>(state);
  viewer.id = r.id;
  viewer.mode = r.mode;
  // The unread bytes go in together with the reader: they were already taken off the socket, so a
  // frame cut in two by the upgrade could not be completed without them.
  viewer.frames = std::make_unique<FrameSource>(std::move(reader), std::move(unread));
  viewer.writer = std::make_unique<FramedWriter>(std::move(writer));
  viewer.opener = open_local_stream();
  viewer.state = state;
  RequestLoop loop(std::move(viewer));
  auto result = co_await loop.run(true);
  if (!result) vlog()->info("resumed viewer closed: {}", result.error().to_string());
  // `loop` is still alive here and the halves were made from the same shared socket, so the
  // connection is closed explicitly and does not wait for the last reference to go.
  close_socket(*r.socket);
}

awaitable<void> resume_session_stream(Resumed r, SessionHandle session, carried::SessionStream stream,
                                      Bytes unread, SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  auto carry = resumed_carry_handle(r, state);
  co_await session_stream(std::move(session), r.id, r.name, std::move(reader), std::move(unread), std::move(writer),
                          r.mode, stream.stream_tag, true, std::move(carry));
  close_socket(*r.socket);
}

awaitable<void> resume_control_mode(Resumed r, std::shared_ptr<const CarriedClientState> client, Bytes unread,
                                    SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  auto carry = resumed_carry_handle(r, state);
  // Named first: GCC 12 destroys a temporary built in a co_await argument
  // twice.
  auto input = with_prefix(std::move(unread), std::move(reader));
  // Left empty because the unread bytes already stand in front of `input`; given here as well,
  // they would be read twice.
  Bytes no_initial_bytes;
  co_await cc::run_control_mode(std::move(carry), std::move(client), std::move(no_initial_bytes), r.name,
                                std::move(input), std::move(writer), state, r.id, r.mode);
  close_socket(*r.socket);
}

}  // namespace

// Only sets the connections up and spawns their tasks, waiting for none of them. A failure drops
// just the entry it concerns, and the loop goes on with the next.
void resume_viewers(std::vector<CarriedViewer> viewers, SharedState state, asio::any_io_executor ex) {
  for (auto& v : viewers) {
    // The descriptor had to be inheritable to get through the exec; the flag is set again so that
    // programs this daemon starts do not receive the connection.
    if (auto st = set_cloexec(v.fd.get(), true); !st) {
      vlog()->warn("viewer {}: not resumed: {}", v.viewer_id, st.error().to_string());
      continue;  // the record's descriptor closes with it
    }
    Resumed r;
    // Each connection gets a strand of its own, so its handlers never run at the same time as one
    // another even if several threads run `ex`.
    r.socket = std::make_shared<LocalSocket>(asio::make_strand(ex));
    boost::system::error_code ec;
    r.socket->assign(asio::local::stream_protocol(), v.fd.get(), ec);
    if (!ec) r.socket->non_blocking(true, ec);
    // Who owns the descriptor depends on which call failed. After a failed assign the socket is
    // not open and `v.fd` still closes it; after a failed non_blocking the socket has it, and
    // `v.fd` must let go or the number would be closed twice.
    if (ec) {
      vlog()->warn("viewer {}: not resumed: {}", v.viewer_id, ec.message());
      if (r.socket->is_open()) (void)v.fd.release();  // the socket closes it
      continue;
    }
    (void)v.fd.release();
    // A connection from inside session 7 becomes InSession with the label "session 7"; one from
    // elsewhere keeps the default origin Local.
    if (v.inside_session) {
      r.origin = Origin::InSession;
      r.in_session = *v.inside_session;
      r.label = fmt::format("session {}", *v.inside_session);
    } else {
      r.label = "local";
    }
    r.name = v.label;
    r.id = v.viewer_id;
    r.mode = v.access;
    vlog()->info("viewer {} resumed ({})", v.viewer_id, carried_kind_name(v.kind));
    // Fetched beforehand because the order in which arguments are evaluated is not fixed: `r`
    // could already be moved from, its socket pointer null, when the executor was asked for.
    auto socket_ex = r.socket->get_executor();
    if (std::holds_alternative<carried::RequestLoop>(v.kind)) {
      async::spawn(socket_ex, "serve_resumed_viewer",
                   serve_resumed_viewer(std::move(r), std::move(v.pending_input), state));
    } else if (auto* stream = std::get_if<carried::SessionStream>(&v.kind)) {
      auto session = state->registry->get_session(stream->session);
      // The session may not exist in this process. The peer then sees the end of the stream, and
      // no task is started.
      if (!session) {
        r.socket->shutdown(LocalSocket::shutdown_send, ec);
        close_socket(*r.socket);
        continue;
      }
      async::spawn(socket_ex, "resume_session_stream",
                   resume_session_stream(std::move(r), std::move(*session), *stream, std::move(v.pending_input),
                                         state));
    } else {
      // What remains must be control mode: a further kind added to the variant would land here,
      // and std::get would throw.
      auto client = std::make_shared<const CarriedClientState>(std::get<carried::ControlMode>(v.kind).state);
      async::spawn(socket_ex, "resume_control_mode",
                   resume_control_mode(std::move(r), std::move(client), std::move(v.pending_input), state));
    }
  }
}

}  // namespace mq::daemon
