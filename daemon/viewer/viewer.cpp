// The viewer's handshake: the hello within its deadline, the
// authentication of an endpoint viewer, the helloOk with the session list or
// the rejection, and then the request loop.
#include "daemon/viewer/viewer.hpp"

#include <algorithm>
#include <variant>

#include "daemon/viewer/framing.hpp"
#include "daemon/state/viewer_log.hpp"
#include "daemon/viewer/viewer_requests.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "proto/passkey.hpp"
#include "proto/token.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Takes a new connection from its first frame to a running request loop. serve_viewer runs
// viewer_handshake, which reads one frame against a deadline, settles the access mode, queues the
// HelloOk and then moves the frame source, the writer and the carry guard into a RequestLoop. An
// endpoint viewer's mode comes from authenticate_endpoint; other origins take the defaults of
// Authenticated. A rejection goes out through reject and comes back as ErrorKind::Refused, which
// serve_viewer turns into text for its caller. from_wire reads every mode but READ_WRITE as
// read-only.
AccessMode from_wire(wire::AccessMode m) {
  return m == wire::AccessMode::READ_WRITE ? AccessMode::ReadWrite : AccessMode::ReadOnly;
}

// As default-constructed, this is what a viewer that does not come through the endpoint gets:
// read-write, no credential, expiry 0.
struct Authenticated {
  AccessMode mode = AccessMode::ReadWrite;
  // Set when a credential was newly minted for this viewer, and empty when it goes on with the one
  // it presented.
  std::optional<Bytes> credential;
  uint64_t credential_expires = 0;
};

// Accepted, or the reason of the rejection.
using AuthOutcome = std::variant<Authenticated, std::string>;

// Ties the assertion to the certificate and takes the access from the certificate's role. The
// certificate comes in as a Result, so a failed verification is returned here like the other
// errors.
Result<AccessMode> check_passkey_key(DaemonState& state, const Result<VerifiedPasskeyCert>& cert,
                                     const PasskeyAssertion& a) {
  if (!cert) return cert.error();
  auto hash = sha256_bytes(a.public_key);
  // The payload is the 32-byte SHA-256 of the certified public key, as the IssuePasskeyCert
  // request puts it there.
  if (cert->payload.size() != 32 || cert->payload != hash) return Error("passkey certificate is for a different key");
  // A clock set before 1970 counts as 0, so the time handed on is never negative.
  int64_t now = std::max<int64_t>(0, unix_now());
  // Runs after the key comparison, so an assertion made with another key than the certified one
  // does not touch seen_assertions.
  auto verified = verify_assertion_once(state.seen_assertions, a.public_key, a.alg, a.authenticator_data,
                                        a.client_data_json, a.signature, now);
  if (!verified) return verified.error();
  return from_wire(cert->role);
}

// The expiry is returned next to the token bytes so that the HelloOk can report both.
Authenticated with_new_credential(DaemonState& state, AccessMode mode) {
  auto minted = mint_token(state.token_key, wire::TokenKind::CREDENTIAL, to_wire(mode), kCredentialLifetimeSecs,
                           kFullTagLen, {});
  return Authenticated{mode, std::move(minted.bytes), minted.expires};
}

// Each method of the hello's auth field has its own branch, and the alternative returned decides
// the outcome: Authenticated lets the viewer in, a string is the reason sent to it.
AuthOutcome authenticate_endpoint(DaemonState& state, const Auth& auth, const std::string& label,
                                  const std::string& name) {
  return std::visit(
      [&](const auto& a) -> AuthOutcome {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, auth::TicketExchange>) {
          auto role = exchange_ticket_token(state.token_key, state.used_tickets, a.token);
          if (!role) return role.error().to_string();
          vlog()->info("viewer {}: ticket exchanged for a credential ({})", label, name);
          return with_new_credential(state, from_wire(*role));
        } else if constexpr (std::is_same_v<T, auth::Credential>) {
          auto cred = verify_credential(state.token_key, a.token);
          if (!cred) return "credential rejected: " + cred.error().to_string();
          // No new bytes are returned: the viewer keeps its credential and is told when it
          // expires.
          return Authenticated{from_wire(cred->role), std::nullopt, cred->expires};
        } else if constexpr (std::is_same_v<T, auth::TicketOnce>) {
          // Let in once: the ticket is recorded, so a captured copy cannot
          // be replayed while it is still valid, nor exchanged.
          auto role = redeem_ticket_token(state.token_key, state.used_tickets, a.token);
          if (!role) return role.error().to_string();
          vlog()->info("viewer {}: ticket used once ({})", label, name);
          return Authenticated{from_wire(*role), std::nullopt, 0};
        } else if constexpr (std::is_same_v<T, auth::Passkey>) {
          auto cert = verify_passkey_cert(state.token_key, a.assertion.certificate);
          // A bad certificate is not tested separately; check_passkey_key returns its error first,
          // so both failures get the same prefix.
          auto mode = check_passkey_key(state, cert, a.assertion);
          if (!mode) return "passkey rejected: " + mode.error().to_string();
          vlog()->info("viewer {}: passkey verified, credential refreshed ({})", label, name);
          return with_new_credential(state, *mode);
        } else if constexpr (std::is_same_v<T, auth::Local>) {
          // Only endpoint viewers are authenticated here, so a Local method arrived over the wrong
          // transport.
          return std::string("local auth is only valid on the local socket");
        } else {
          return fmt::format("unknown auth method {}", a.which);
        }
      },
      auth);
}

// Sends the reason, ends the writing side and pauses before returning. The caller's frame, and
// with it the connection, stays alive through the pause. A reason that cannot be queued or flushed
// does not change the error returned.
awaitable<Status> reject(FramedWriter& writer, std::string reason) {
  if (writer.queue(rep::Rejected{reason}).ok()) (void)co_await writer.flush();
  co_await writer.shutdown();
  co_await async::sleep_for(kRejectPause);
  co_return Error(fmt::format("rejected: {}", reason), ErrorKind::Refused);
}

}  // namespace

awaitable<Status> viewer_handshake(ViewerConn conn) {
  std::unique_ptr<CarryGuard> guard;
  // Only a connection with a descriptor gets a guard, since carry_handle needs both. Made before
  // the first wait, it covers the handshake too, and an early return drops it.
  if (conn.descriptor) guard = std::make_unique<CarryGuard>(conn.state);

  auto frames = std::make_unique<FrameSource>(std::move(conn.reader));
  auto writer = std::make_unique<FramedWriter>(std::move(conn.writer));

  // A point in time, not a duration, so time that passed before this call counts against a
  // deadline set by the caller.
  const auto deadline = conn.hello_deadline.value_or(std::chrono::steady_clock::now() + kHelloTimeout);
  constexpr size_t kFrame = 0, kTimedOut = 1;
  auto won = co_await async::select(frames->next(), async::sleep_until(deadline));
  if (won.index() == kTimedOut) co_return Error("hello timeout");
  auto& frame = std::get<kFrame>(won);
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return Error("closed before hello");

  auto root = MQ_CO_TRY((**frame)->root<wire::Request>());
  uint16_t which = request_which(root);
  if (which != request_discriminant<req::Hello>() && which < kRequestVariants)
    co_return Error("first frame was not hello");
  auto request = MQ_CO_TRY(read_request(root));
  auto& hello = std::get<req::Hello>(request);

  const std::string& client_name = hello.client.name;
  std::string name = non_blank(hello.client.label).value_or(client_name);

  if (hello.protocol != kProtocolVersion) {
    // The range has a single member, so both of its ends print the same constant.
    std::string reason =
        fmt::format("protocol {} unsupported, want {}..={}", hello.protocol, kProtocolVersion, kProtocolVersion);
    co_return co_await reject(*writer, std::move(reason));
  }

  auto& state = *conn.state;
  AuthOutcome outcome = conn.origin == Origin::Endpoint ? authenticate_endpoint(state, hello.auth, conn.label, name)
                                                        : AuthOutcome(Authenticated{});
  if (auto* reason = std::get_if<std::string>(&outcome)) {
    std::string text = *reason;
    co_return co_await reject(*writer, std::move(text));
  }
  auto& accepted = std::get<Authenticated>(outcome);
  // Reached only by accepted viewers. On an earlier return the place is freed when conn is
  // destroyed, so a rejected peer keeps it through the pause in reject.
  conn.hello_place.reset();
  if (conn.endpoint_connection) conn.endpoint_connection->widen();

  uint64_t id = next_viewer_id().fetch_add(1);
  vlog()->info("viewer {} ({}) authenticated as {}, id {}", conn.label, client_name, accepted.mode, id);
  rep::HelloOk ok_reply;
  ok_reply.viewer_id = id;
  ok_reply.access = accepted.mode;
  ok_reply.info = state.hello_info;
  ok_reply.credential = std::move(accepted.credential);
  ok_reply.credential_expires = accepted.credential_expires;
  // The callback adds the list and queues the whole reply, so every other field of ok_reply must
  // be set before this call.
  auto queued = queue_session_list(state.registry->list_sessions(), [&](std::vector<SessionInfo> listed) {
    ok_reply.sessions = std::move(listed);
    return writer->queue(ok_reply);
  });
  if (!queued) {
    // Said to the viewer, not only to the log: it would see nothing but
    // the end of the connection.
    std::string reason = fmt::format("the daemon cannot send its helloOk reply: {}", queued.error().to_string());
    vlog()->warn("viewer {}: {}", conn.label, reason);
    co_return co_await reject(*writer, std::move(reason));
  }
  MQ_CO_TRY_VOID(co_await writer->flush());

  Viewer viewer;
  viewer.origin = conn.origin;
  viewer.in_session = conn.in_session;
  viewer.label = conn.label;
  viewer.name = std::move(name);
  viewer.descriptor = conn.descriptor;
  viewer.carry_guard = std::move(guard);
  viewer.id = id;
  viewer.mode = accepted.mode;
  viewer.frames = std::move(frames);
  viewer.writer = std::move(writer);
  viewer.opener = std::move(conn.opener);
  viewer.state = conn.state;
  RequestLoop loop(std::move(viewer));
  // False because the HelloOk has already carried the session list.
  co_return co_await loop.run(false);
}

awaitable<std::optional<std::string>> serve_viewer(ViewerConn conn) {
  // Copied first, because conn is moved into the handshake and the label is still needed for the
  // log.
  std::string label = conn.label;
  auto result = co_await viewer_handshake(std::move(conn));
  if (result) {
    vlog()->debug("viewer {}: closed", label);
    co_return std::nullopt;
  }
  vlog()->info("viewer {}: closed: {}", label, result.error().to_string());
  // Only a rejection yields text; other failures are logged and look like a plain close to the
  // caller.
  if (result.error().is(ErrorKind::Refused)) co_return result.error().message();
  co_return std::nullopt;
}

}  // namespace mq::daemon
