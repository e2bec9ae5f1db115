// The request loop's work: its select over the viewer's frames, its events,
// approvals, the registry and the carry signal; the dispatch of every
// request; and its turning into a session stream or a control-mode client.
#include "daemon/viewer/viewer_requests.hpp"

#include <algorithm>

#include <openssl/sha.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/state/carry.hpp"
#include "daemon/cc/mod.hpp"
#include "daemon/viewer/session_stream.hpp"
#include "daemon/ssh/sshenrol.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/utf8.hpp"
#include "proto/links.hpp"
#include "proto/passkey.hpp"
#include "proto/token.hpp"

namespace mq::daemon {

// Serves an authenticated viewer until its connection ends or is handed to a new owner. run waits
// on five sources at once and gives each frame to handle, which applies the request rules before
// dispatch does the work; replies are queued on the writer and flushed by run after each turn.
// Pipes and join approvals run as spawned tasks that report through events_tx_, so they are not
// given the writer. dispatch sets end_, inline_attach_ or control_mode_ to make run stop serving
// requests, and the last two pass the reader and writer halves on. The helpers at the top also
// serve the handshake.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || utf8::is_blank(*text)) return std::nullopt;
  return text;
}

// The result is always 32 bytes long, which check_passkey_key relies on when it compares it with a
// certificate's payload.
std::vector<uint8_t> sha256_bytes(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}


namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// How long a kill's answer waits for the session to be gone: the program's
// grace period, its SIGKILL and the session's end, with room to spare for a
// loaded machine. Past that the session's thread is stuck, and the viewer
// is told so rather than kept waiting.
constexpr auto kKillAnswerWait = kHangupGrace + std::chrono::milliseconds(5000);

// Whether the session's thread ended within `limit`.
awaitable<bool> until_ended(SessionHandle session, std::chrono::milliseconds limit) {
  // Fixed once, so that changes which are not the session's end wake the loop without extending
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the time left, so an end that comes together with the deadline still counts as
  // ended.
  while (!session_ended(session)) {
    // Rounded up so that the wait does not give up early: with 0.4 ms left this is 1 ms, where
    // truncation would give 0 and return false.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return false;
    (void)co_await async::select(session.shared.changed(), async::sleep_for(left));
  }
  co_return true;
}

}  // namespace

// Runs until the viewer closes, an error ends it, or the connection is carried or changes its
// role. With announce set, the session list goes out first; the handshake passes false, having
// sent it already.
awaitable<Status> RequestLoop::run(bool announce) {
  ex_ = co_await asio::this_coro::executor;
  auto& state = *v_.state;
  // Subscribed before any list is sent, so a session change that falls in between is received as
  // an event and not lost.
  auto registry_rx = state.registry->subscribe();
  std::optional<async::BroadcastReceiver<ViewerEvent>> approvals_rx;
  // Viewers inside a session and read-only viewers get no approval events; without a receiver,
  // approvals_recv below simply never completes.
  if (!inside() && !read_only()) approvals_rx.emplace(state.approvals->subscribe());
  auto [etx, erx] = async::unbounded<ViewerEvent>();
  // The loop keeps one sender and hands copies to the pipe and join tasks, so the channel stays
  // open when a task ends.
  events_tx_.emplace(std::move(etx));
  CarryWatch carry_rx;
  if (v_.carry_guard) carry_rx.emplace(state.carry_signal.subscribe());

  if (announce) {
    auto s = send_sessions(state.registry->list_sessions());
    if (!s) co_return s;
    MQ_CO_TRY_VOID(co_await v_.writer->flush());
  }

  auto approvals_recv = [&]() -> awaitable<async::BroadcastRecv<ViewerEvent>> {
    if (approvals_rx) co_return co_await approvals_rx->recv();
    co_return co_await async::never<async::BroadcastRecv<ViewerEvent>>();
  };

  for (;;) {
    // A viewer that asked for an upgrade is never carried by it. The value
    // is looked at, not only its change: a change seen by a wait that lost
    // its race is not seen again.
    if (!v_.carry_guard) carry_rx.reset();
    // The loop ends here whether or not the viewer could be carried, and the result of carry is
    // not reported.
    if (carry_rx && carry_rx->get()) {
      (void)co_await carry();
      co_return ok();
    }
    // These follow the order of the arguments to select below; a source added or moved there needs
    // the same change here.
    constexpr size_t kFrame = 0, kEvent = 1, kApproval = 2, kRegistry = 3, kCarryChanged = 4;
    auto won = co_await async::select(v_.frames->next(), erx.recv(), approvals_recv(), registry_rx.recv(),
                                      carry_changed(carry_rx));
    Status served;
    switch (won.index()) {
      case kCarryChanged:
        continue;  // looked at above
      case kFrame: {
        auto& frame = std::get<kFrame>(won);
        // A read error ends the loop as a failure, while a stream closed by the viewer ends it
        // with ok.
        if (!frame) co_return std::move(frame).error();
        if (!frame->has_value()) co_return ok();
        served = co_await handle(**frame);
        break;
      }
      case kEvent: {
        auto& ev = std::get<kEvent>(won);
        if (ev) served = send(to_reply(*ev));
        if (ev && served) {
          // Flushed before the accounting, so that a pipe's backlog falls only for data the writer
          // has flushed. If the flush fails, the loop ends and the count no longer matters.
          MQ_CO_TRY_VOID(co_await v_.writer->flush());
          pipe_event_written(*ev);
        }
        break;
      }
      case kApproval: {
        auto& got = std::get<kApproval>(won);
        if (got.has_value()) served = send(to_reply(got.value()));
        // Lost approval events are not replaced; a closed broadcast changes
        // nothing either.
        if (got.closed()) approvals_rx.reset();
        break;
      }
      case kRegistry: {
        auto& got = std::get<kRegistry>(won);
        if (got.closed()) co_return ok();
        if (got.lagged()) {
          vlog()->warn("viewer {}: missed {} events, resending list", v_.label, got.missed());
          // The full list stands in for the events that were missed, so the viewer is up to date
          // again without them.
          served = send_sessions(state.registry->list_sessions());
        } else if (got.has_value()) {
          auto& [session, event] = got.value();
          served = send(rep::SessionEventReply{session, event});
        }
        break;
      }
    }
    if (!served) co_return served;
    MQ_CO_TRY_VOID(co_await v_.writer->flush());
    // These three are looked at after the flush, so the AttachInlineOk or ControlModeOk reply is
    // out before the writer is given away. If queuing that reply failed, the loop has already
    // returned above.
    if (end_) co_return std::move(*end_);
    if (inline_attach_) co_return co_await become_session_stream(*inline_attach_);
    if (control_mode_) co_return co_await become_control_mode(*control_mode_);
  }
}

awaitable<Status> RequestLoop::become_control_mode(std::string name) {
  vlog()->info("viewer {}: switching to tmux control mode as {}", v_.label, name);
  // The frame reader is idle: the request that got us here was its last
  // read, and what came after it is the client's first input.
  auto [reader, buffered] = v_.frames->take();
  // Named locals, not temporaries inside the co_await: GCC 12 destroys such
  // a temporary twice.
  auto carry = carry_handle();
  // Carried under the name it runs as, which the next process gives it back.
  if (carry) carry->name = name;
  // Left null: this client has just switched over and has no state from an earlier process.
  std::shared_ptr<const CarriedClientState> carried;
  co_await cc::run_control_mode(std::move(carry), std::move(carried), std::move(buffered), std::move(name),
                                std::move(reader), std::move(*v_.writer).into_half(), v_.state, v_.id, v_.mode);
  co_return ok();
}

// Gathers what the next process needs to know of this viewer, or returns null when the connection
// has no guard or no descriptor. The guard moves into the handle, so this can succeed only once
// per viewer.
std::shared_ptr<CarryHandle> RequestLoop::carry_handle() {
  if (!v_.carry_guard || !v_.descriptor) return nullptr;
  auto handle = std::make_shared<CarryHandle>();
  handle->guard = std::move(v_.carry_guard);
  handle->state = v_.state;
  // Set only for a viewer inside a session; for others the number has no meaning.
  if (inside()) handle->in_session = v_.in_session;
  handle->name = v_.name;
  handle->viewer_id = v_.id;
  handle->descriptor = *v_.descriptor;
  handle->mode = v_.mode;
  return handle;
}

// Hands the idle request loop over for an upgrade. Returns false when there is nothing to carry or
// the reader could not be stopped.
awaitable<bool> RequestLoop::carry() {
  auto handle = carry_handle();
  if (!handle) co_return false;
  // A join still waiting for approval is not part of what is carried, so its viewer is told to ask
  // again. Failing to say so does not stop the carry.
  if (std::any_of(joins_.begin(), joins_.end(), [](const JoinTask& j) { return !j.done->load(); })) {
    if (send_error(ErrorCode::Failed, "the daemon was upgraded while the request was pending; ask again"))
      (void)co_await v_.writer->flush();
  }
  // Unlike the two become functions, this can find a read under way, started by a select that
  // another source won, so the reader has to be stopped first.
  auto taken = co_await v_.frames->stop_and_take();
  if (!taken) co_return false;
  co_return carry_viewer(std::move(handle), carried::RequestLoop{}, std::move(taken->second),
                         std::move(taken->first), std::move(*v_.writer).into_half());
}

awaitable<Status> RequestLoop::become_session_stream(const req::AttachInline& r) {
  // Looked up again because the session may have ended while the reply was being flushed. In that
  // case the connection just closes.
  auto h = v_.state->registry->get_session(r.session);
  if (!h) co_return ok();
  vlog()->debug("viewer {}: inline attach to session {}", v_.label, r.session);
  // The frame reader is idle: the request that got us here was its last read.
  auto [reader, buffered] = v_.frames->take();
  auto writer = std::move(*v_.writer).into_half();
  auto carry = carry_handle();
  co_await session_stream(std::move(*h), v_.id, v_.name, std::move(reader), std::move(buffered), std::move(writer),
                          v_.mode, r.attach_tag, false, std::move(carry));
  co_return ok();
}

// Filters a request before dispatch sees it, in the order: known number, allowed inside a session,
// readable body, allowed origin, allowed access mode.
awaitable<Status> RequestLoop::handle(InMessage& msg) {
  auto root = MQ_CO_TRY(msg->root<wire::Request>());
  uint16_t which = request_which(root);
  if (which >= kRequestVariants) {
    vlog()->debug("viewer {}: unsupported request {}", v_.label, which);
    // An unknown request gets an error reply and the loop goes on, so it does not cost the viewer
    // its connection.
    co_return send_error(ErrorCode::Invalid, fmt::format("unsupported request {}", which));
  }
  const RequestRule& rule = request_rule(which);
  // Decided from the request's number alone, before its body is read.
  if (inside() && !rule.inside_session) {
    vlog()->debug("session {}: refused {}", v_.in_session, request_name(which));
    co_return refuse("not available from inside a session");
  }
  auto req = MQ_CO_TRY(read_request(root));
  if (!admits(rule.origins, v_.origin)) co_return refuse(std::string(rule.elsewhere));
  if (read_only() && rule.read_only == ReadOnly::Refused) co_return refuse("read-only");
  // Answered with PipeClosed, not a general refusal, so the viewer can match it to its pipe. Only
  // the PipeOpen rule may use this setting: std::get throws for any other request.
  if (read_only() && rule.read_only == ReadOnly::PipeClosed)
    co_return send(rep::PipeClosed{std::get<req::PipeOpen>(req).pipe_id, "read-only"});
  co_return co_await dispatch(req);
}

// Does the work of a request that handle has let through, so the general origin and read-only
// rules are not repeated here. Replies are queued and left for run to flush; on_upgrade is the
// exception and flushes its own.
awaitable<Status> RequestLoop::dispatch(Request& request) {
  auto& state = *v_.state;
  auto& registry = *state.registry;
  auto no_session = [&](uint64_t id) { return send_error(ErrorCode::NotFound, fmt::format("no session {}", id)); };

  if (std::holds_alternative<req::Hello>(request)) {
    // Returned through end_ and not as a failed status, so run still flushes what is queued before
    // it ends with this error.
    end_ = Error("duplicate hello");
    co_return ok();
  }
  if (std::holds_alternative<req::ListSessions>(request)) co_return send_sessions(registry.list_sessions());
  if (auto* r = std::get_if<req::Attach>(&request)) {
    auto h = registry.get_session(r->session);
    if (!h) co_return no_session(r->session);
    // Spawned, not awaited, so this stream goes on serving requests while the session runs on its
    // own stream.
    async::spawn(ex_, "open_session_stream",
                 open_session_stream(std::move(*h), v_.label, v_.name, v_.id, v_.opener, r->attach_tag, v_.mode));
    co_return ok();
  }
  if (auto* r = std::get_if<req::Detach>(&request)) {
    // Detaching from a session that does not exist is silently ignored.
    if (auto h = registry.get_session(r->session)) (void)send_command(*h, cmd::Detach{v_.id});
    co_return ok();
  }
  if (auto* r = std::get_if<req::NewSession>(&request)) {
    // A size of 0 by 0 becomes 2 columns by 1 row; anything larger passes unchanged.
    uint16_t cols = std::max<uint16_t>(r->cols, 2);
    uint16_t rows = std::max<uint16_t>(r->rows, 1);
    // Spawning blocks on the launcher: it runs on the blocking pool.
    auto create = [registry = state.registry, r = *r, cols, rows] {
      return registry->create_session(r.command, cols, rows, r.cwd, r.options);
    };
    // The lambda owns copies of the registry pointer and the request, so the pool thread shares no
    // locals with this coroutine. This viewer's loop waits for the result before it serves
    // anything else.
    auto created = co_await async::run_blocking(state.blocking, std::move(create));
    if (!created) co_return send_error(ErrorCode::Failed, created.error().to_string());
    co_return send(rep::SessionCreated{std::move(*created)});
  }
  if (auto* r = std::get_if<req::KillSession>(&request)) {
    // The handle is taken before the kill, so the session's end can be watched even if the
    // registry no longer lists it by then.
    auto session = registry.get_session(r->session);
    if (!session || !registry.kill_session(r->session)) co_return no_session(r->session);
    // Answered once the program is gone, so that a kill never says it is
    // done while the program runs on.
    if (!co_await until_ended(std::move(*session), kKillAnswerWait))
      co_return send_error(ErrorCode::Failed, fmt::format("session {} has not ended yet", r->session));
    co_return ok();
  }
  if (auto* r = std::get_if<req::Ticket>(&request)) {
    co_await until_endpoint_online(state);
    auto ticket = state.ticket_minter(r->access, r->ttl_secs);
    if (!ticket) co_return send_error(ErrorCode::Failed, ticket.error().to_string());
    co_return send(rep::Ticket{std::move(*ticket)});
  }
  if (auto* r = std::get_if<req::RenameSession>(&request)) {
    auto h = registry.get_session(r->session);
    if (!h) co_return no_session(r->session);
    (void)send_command(*h, cmd::SetTitle{r->title});
    co_return ok();
  }
  if (auto* r = std::get_if<req::ControlMode>(&request)) {
    // A viewer labelled desk that gives no name, or a blank one, becomes "desk (cc)". Setting this
    // makes run switch over once the reply is flushed.
    control_mode_ = non_blank(r->name) ? r->name : fmt::format("{} (cc)", v_.label);
    co_return send(rep::ControlModeOk{});
  }
  if (auto* r = std::get_if<req::EnrollSshKey>(&request)) {
    auto bundle = ssh::issue_user_certificate(*state.ssh_ca, r->public_key, r->key_id, r->access, r->ttl_days,
                                              r->relay);
    if (!bundle) co_return send_error(ErrorCode::Invalid, bundle.error().to_string());
    // Filled by position, so the order here must match the fields of SshCert.
    SshCert cert{bundle->serial,      bundle->role,        bundle->expires_unix, bundle->endpoint_id,
                 bundle->hostname,    bundle->key_id,      bundle->certificate,  bundle->known_hosts,
                 bundle->ssh_config};
    co_return send(rep::SshCertReply{std::move(cert)});
  }
  if (auto* r = std::get_if<req::SshEnrollTicket>(&request)) {
    std::string relay = non_blank(r->relay) ? *r->relay : default_enroll_relay();
    // Tested after the default is applied, so a default of "none" is refused just like a requested
    // one.
    if (relay == "none") co_return send_error(ErrorCode::Invalid, "the scp flow needs a relay");
    co_await until_endpoint_online(state);
    auto ticket = state.ticket_minter(r->access, r->ttl_secs);
    if (!ticket) co_return send_error(ErrorCode::Invalid, ticket.error().to_string());
    auto scp = ssh::scp_enrol_command(*ticket, relay, state.hello_info.hostname);
    if (!scp) co_return send_error(ErrorCode::Invalid, scp.error().to_string());
    co_return send(rep::SshEnrollCommand{std::move(scp->command), std::move(scp->label), scp->expires_unix});
  }
  if (auto* r = std::get_if<req::IssuePasskeyCert>(&request)) {
    bool alg_ok = r->alg == kCoseEs256 || r->alg == kCoseEdDsa || r->alg == kCoseRs256;
    // Key sizes from 40 to 1024 bytes are accepted, both ends included.
    if (!alg_ok || r->public_key.size() < 40 || r->public_key.size() > 1024)
      co_return send_error(ErrorCode::Invalid, fmt::format("unsupported passkey (alg {})", r->alg));
    // The certificate gets this viewer's own mode, so signing in with the passkey later gives the
    // access held now. The key's hash goes in as the payload that check_passkey_key compares.
    auto minted = mint_token(state.token_key, wire::TokenKind::PASSKEY_CERTIFICATE, to_wire(v_.mode),
                             kPasskeyCertLifetimeSecs, kFullTagLen, sha256_bytes(r->public_key));
    vlog()->info("viewer {}: passkey certified as {} ({})", v_.label, v_.mode, v_.name);
    co_return send(rep::PasskeyCert{std::move(minted.bytes), minted.expires});
  }
  if (auto* r = std::get_if<req::Ping>(&request)) co_return send(rep::Pong{r->value});
  if (auto* r = std::get_if<req::AttachInline>(&request)) {
    if (v_.origin == Origin::InSession) {
      // A grant is a pair of the asking session and its target. This comes before the existence
      // check, so a session without a grant gets the same refusal whether or not the target
      // exists.
      if (!state.join_grants.with([&](const auto& grants) { return grants.contains({v_.in_session, r->session}); }))
        co_return refuse(fmt::format("session {} was not granted to you", r->session));
    }
    if (!registry.get_session(r->session)) co_return no_session(r->session);
    // Copied because the request is a local of handle and is gone by the time run acts on it.
    inline_attach_ = *r;
    co_return send(rep::AttachInlineOk{});
  }
  if (auto* r = std::get_if<req::JoinSession>(&request)) co_return on_join(*r);
  if (auto* r = std::get_if<req::Approve>(&request)) {
    // Fails when no approval with this id is waiting, and the viewer's name is passed along with
    // its decision.
    if (!state.approvals->resolve_approval(r->id, r->approved, v_.name))
      co_return send_error(ErrorCode::NotFound, fmt::format("approval {} is not pending", r->id));
    co_return ok();
  }
  if (std::holds_alternative<req::ListApprovals>(request)) {
    co_return queue_approval_list(state.approvals->list_approvals(), [&](std::vector<ApprovalInfo> listed) {
      return v_.writer->queue(rep::Approvals{std::move(listed)});
    });
  }
  if (auto* r = std::get_if<req::NewSessionIn>(&request)) {
    co_return send_error(ErrorCode::Failed, Registry::refuse_sandbox(std::move(r->command)).to_string());
  }
  if (std::holds_alternative<req::GithubStatus>(request)) {
    co_return send(rep::GithubLoginResolved{false, ""});
  }
  if (auto* r = std::get_if<req::Upgrade>(&request)) co_return co_await on_upgrade(*r);
  if (auto* r = std::get_if<req::PipeOpen>(&request)) co_return on_pipe_open(*r);
  // pipeData and pipeClose for a pipe this viewer does not have are ignored.
  if (auto* r = std::get_if<req::PipeData>(&request)) {
    // The queue is unbounded, so a slow destination does not hold up the loop. A pipe that has
    // ended may still be in the map, and what is sent to it then is ignored.
    if (auto it = pipes_.find(r->pipe_id); it != pipes_.end())
      (void)it->second.items.send(pipe_item::Data{std::move(r->data)});
  } else if (auto* r = std::get_if<req::PipeClose>(&request)) {
    if (auto it = pipes_.find(r->pipe_id); it != pipes_.end()) (void)it->second.items.send(pipe_item::Close{});
  }
  co_return ok();
}

// Checks the request, then starts a task that talks to the destination. A refusal is queued
// straight to the writer and not through events_tx_, so pipe_event_written does not take it for
// the end of a live pipe with the same id.
Status RequestLoop::on_pipe_open(const req::PipeOpen& r) {
  auto& state = *v_.state;
  // Finished pipes leave the map here, before the checks below, so that they hold neither their id
  // nor a place under the limit.
  std::erase_if(pipes_, [](const auto& p) { return p.second.done->load(); });
  auto closed = [&](std::string text) { return send(rep::PipeClosed{r.pipe_id, std::move(text)}); };
  if (!is_relay_destination(r.host, r.port, state.pipe_host, state.pipe_port))
    return closed(fmt::format("{}:{} is not a destination this daemon relays to", r.host, r.port));
  if (pipes_.contains(r.pipe_id)) return closed("pipe id in use");
  if (pipes_.size() >= kMaxPipesPerViewer) return closed("too many pipes open");
  vlog()->debug("viewer {}: pipe {} to {}:{}", v_.label, r.pipe_id, r.host, r.port);
  auto [items_tx, items_rx] = async::unbounded<PipeItem>();
  auto [drained_tx, drained_rx] = async::unbounded<int>();
  auto backlog = std::make_shared<PipeBacklog>(std::move(drained_tx));
  // A list for each id, because an id can be reused while events of its earlier pipe are still
  // waiting to be written. The front belongs to the oldest pipe.
  backlogs_[r.pipe_id].push_back(backlog);
  // Atomic because the task's strand sets it while the request loop reads it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A strand of its own: the pipe's two directions share its state.
  async::spawn(asio::make_strand(ex_), "pipe_task",
               pipe_task(r.host, r.port, r.pipe_id, std::move(items_rx), *events_tx_, backlog, std::move(drained_rx)),
               [done](std::exception_ptr) { done->store(true); });
  pipes_.emplace(r.pipe_id, PipeEntry{std::move(items_tx), std::move(done)});
  return ok();
}

// Keeps the count of bytes a pipe has queued for the viewer, and wakes the pipe when enough of
// them are written. Events that are not about a pipe are ignored.
void RequestLoop::pipe_event_written(const ViewerEvent& ev) {
  auto pipe_of = [](const ViewerEvent& e) -> std::optional<uint32_t> {
    if (auto* d = std::get_if<rep::PipeData>(&e)) return d->pipe_id;
    if (auto* c = std::get_if<rep::PipeClosed>(&e)) return c->pipe_id;
    return std::nullopt;
  };
  auto id = pipe_of(ev);
  if (!id) return;
  auto it = backlogs_.find(*id);
  if (it == backlogs_.end() || it->second.empty()) return;
  if (std::holds_alternative<rep::PipeClosed>(ev)) {
    // PipeClosed is taken as a pipe's last event, so later events with this id are counted against
    // the next backlog in the list.
    it->second.pop_front();
    if (it->second.empty()) backlogs_.erase(it);
    return;
  }
  auto& backlog = *it->second.front();
  uint64_t n = std::get<rep::PipeData>(ev).data.size();
  uint64_t before = backlog.bytes.fetch_sub(n);
  // Signals only on the step across the low mark. If the mark were 100, a write of 30 bytes at 120
  // leaves 90 and signals, and a further 30 leaves 60 and does not.
  if (before >= kPipeBacklogLow && before - n < kPipeBacklogLow) (void)backlog.drained.send(0);
}

// Starts waiting for a decision and returns at once; the outcome arrives later through events_tx_,
// so other requests are served meanwhile.
Status RequestLoop::on_join(const req::JoinSession& r) {
  auto& state = *v_.state;
  auto sessions = state.registry->list_sessions();
  auto find = [&](uint64_t id) -> const SessionInfo* {
    for (const auto& s : sessions)
      if (s.id == id) return &s;
    return nullptr;
  };
  const SessionInfo* me = find(v_.in_session);
  const SessionInfo* target = find(r.target);
  if (!me || !target) return send_error(ErrorCode::NotFound, fmt::format("no session {}", r.target));
  std::erase_if(joins_, [](const JoinTask& j) { return j.done->load(); });
  // The completion handler holds its own reference to the signal, because the slot bound to the
  // task must stay valid until the task completes, even if this entry is dropped first.
  JoinTask task{std::make_shared<asio::cancellation_signal>(), std::make_shared<std::atomic<bool>>(false)};
  asio::co_spawn(ex_,
                 wait_for_join_approval(state.approvals, *events_tx_, me->id, me->title, target->id, target->title,
                                        r.command, r.cols, r.rows),
                 asio::bind_cancellation_slot(task.cancel->slot(),
                                              [keep = task.cancel, done = task.done](std::exception_ptr e) {
                                                if (e) async::log_task_failure("wait_for_join_approval", e);
                                                done->store(true);
                                              }));
  joins_.push_back(std::move(task));
  return ok();
}

// Asks the daemon to upgrade and sees the exchange through to its end; until then this viewer's
// other requests and events wait.
awaitable<Status> RequestLoop::on_upgrade(const req::Upgrade& r) {
  // This connection asked for the upgrade: it is never counted or carried.
  v_.carry_guard.reset();
  // Three one-shot channels: the daemon's answer, our word that the viewer was told, and the
  // daemon's later word that the upgrade failed.
  auto [tx, rx] = async::oneshot<Result<std::string>>();
  auto [written_tx, written_rx] = async::oneshot<bool>();
  auto [failed_tx, failed_rx] = async::oneshot<std::string>();
  (void)v_.state->upgrade_requests.send(
      UpgradeRequest{r.path, std::move(tx), std::move(written_rx), std::move(failed_tx)});
  asio::steady_timer limit(co_await asio::this_coro::executor, kUpgradeAnswerLimit);
  constexpr size_t kAnswered = 0, kTimedOut = 1;
  auto won = co_await async::select(rx.recv(), limit.async_wait(use_awaitable));
  if (won.index() == kTimedOut) co_return send_error(ErrorCode::Failed, "the daemon did not answer");
  // Two layers remain after the time limit: an empty result means the daemon let go of the
  // request, and an error inside it is the daemon's own refusal.
  auto& answer = std::get<kAnswered>(won);
  if (!answer) co_return send_error(ErrorCode::Failed, "the daemon dropped the request");
  if (!*answer) co_return send_error(ErrorCode::Invalid, answer->error().to_string());
  // Out on the socket before the daemon may exec: a requester that lost
  // this answer would take the hand-over for a failure.
  auto sent = send(rep::UpgradeStarting{full_version(), std::move(**answer)});
  // Flushed here and not left to run, because the daemon is told next whether the answer really
  // went out.
  if (sent) sent = co_await v_.writer->flush();
  (void)written_tx.send(sent.ok());
  if (!sent) co_return sent;
  // The requester waits for this connection to end with the process; when
  // the exec fails instead, it hears why rather than waiting out its limit.
  if (auto failed = co_await failed_rx.recv(); failed) {
    // Reached only when the daemon sends a failure text; if the channel closes without one,
    // nothing more is said to the viewer.
    sent = send_error(ErrorCode::Failed, *failed);
    if (sent) sent = co_await v_.writer->flush();
  }
  co_return sent;
}

}  // namespace mq::daemon
