#include "daemon/cc/mod.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/state/carry.hpp"
#include "daemon/cc/commands.hpp"
#include "daemon/session/handoff.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/select.hpp"
#include "platform/async/selector.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/product.hpp"
#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// ---- the line reader and writer ----

// How long a carry waits for the line feed of a carriage return that ended
// the last line, and for the reader and the writer to stop.
constexpr std::chrono::milliseconds kCarryLineFeedGrace{200};
constexpr std::chrono::seconds kCarryStopLimit{2};

awaitable<ReaderRest> read_control_lines(Bytes pending, ClientEventSender events, ReadHalfPtr input,
                                         CarryWatch carry) {
  // The read goes on across a turn that the carry signal won, so that bytes
  // it already took are never lost; it owns its buffer for the same reason.
  auto buf = std::make_shared<std::vector<uint8_t>>(kReadBufferBytes, 0);
  ReadHalf* source = input.get();
  async::Pending<Result<std::size_t>> reads([source, buf]() -> awaitable<Result<std::size_t>> {
    auto keep = buf;
    co_return co_await source->read_some(std::span<uint8_t>(keep->data(), keep->size()));
  });
  auto chars = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(buf->data()), n); };
  LineCutter lines(kInputLineLimit);
  lines.feed(std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size()));
  pending.clear();
  bool cr_grace_used = false;
  constexpr size_t kNextRead = 0, kCarryChanged = 1;
  async::Selector wait(async::on_recv(reads), async::on_change(carry));
  for (;;) {
    while (auto cut = lines.next()) {
      ClientEvent ev = LineTooLong{};
      if (auto* line = std::get_if<std::string>(&*cut)) ev = Line{std::move(*line)};
      if (!events.send(std::move(ev))) co_return std::nullopt;
    }

    if (carry && carry->get()) {
      // A line just ended by a carriage return: its line feed, if it is
      // on its way, would read as an empty line (a detach) in the next
      // process. Give it a moment to arrive and go with this process.
      if (lines.after_cr() && !cr_grace_used) {
        cr_grace_used = true;
        constexpr size_t kRead = 0;
        auto won = co_await async::select(reads.next(), async::sleep_for(kCarryLineFeedGrace));
        if (auto* n = std::get_if<kRead>(&won)) {
          if (!*n || !**n || ***n == 0) {
            (void)events.send(InputClosed{});
            co_return std::nullopt;
          }
          lines.feed(chars(***n));
          continue;
        }
      }
      input->stop();
      if (!reads.idle()) {
        auto last = co_await reads.next();
        if (!last) co_return std::nullopt;
        if (last->ok()) {
          if (**last == 0) co_return std::nullopt;  // the input ended: nothing to carry
          lines.feed(chars(**last));
        } else if (!last->error().is(ErrorKind::Stopped)) {
          co_return std::nullopt;
        }
      }
      // The line feed of a carriage return already cut would read as an
      // empty line, and so as a detach, in the next process: it stays here.
      const std::string rest = lines.take_rest();
      co_return std::make_pair(std::move(input), Bytes(rest.begin(), rest.end()));
    }
    auto won = co_await wait.next();
    if (won.index() == kCarryChanged) continue;
    auto& n = std::get<kNextRead>(won);
    if (!n || !*n || **n == 0) {
      (void)events.send(InputClosed{});
      co_return std::nullopt;
    }
    lines.feed(chars(**n));
  }
}

awaitable<WriterRest> write_control_lines(async::Receiver<std::string> lines, WriteHalfPtr output,
                                          std::shared_ptr<OutputBacklog> backlog, std::function<void()> drained,
                                          std::optional<async::Receiver<WriterOrder>> orders) {
  std::string batch;
  // How much of `batch` the stream has taken.
  std::size_t written = 0;
  auto take = [&](std::string&& line) {
    if (backlog) backlog->lines_taken.fetch_add(1);
    batch += line;
    batch += '\n';
  };
  auto next_order = [&]() -> awaitable<std::optional<WriterOrder>> {
    if (orders) co_return co_await orders->recv();
    co_return co_await async::never<std::optional<WriterOrder>>();
  };
  // Armed once: the wait for the next line spawns nothing.
  async::Selector next_work(async::on_recv(lines), async::on_recv(orders));
  // True when the writer is to stop.
  auto obey = [&](std::optional<WriterOrder> order) {
    if (!order) {
      orders.reset();  // the loop has gone: the writer goes on alone
      return false;
    }
    if (std::holds_alternative<StopWriting>(*order)) return true;
    const uint64_t before = std::get<DropQueued>(*order).before;
    while (backlog && backlog->lines_taken.load() < before) {
      auto dropped = lines.try_recv();
      if (!dropped.value) break;
      backlog->lines_taken.fetch_add(1);
      backlog->bytes.fetch_sub(dropped.value->size() + 1);
    }
    return false;
  };
  auto stopped = [&] {
    Bytes rest(batch.begin() + std::ptrdiff_t(written), batch.end());
    while (auto more = lines.try_recv().value) {
      rest.insert(rest.end(), more->begin(), more->end());
      rest.push_back('\n');
    }
    return WriterRest{std::move(output), std::move(rest)};
  };
  constexpr size_t kWork = 0;
  for (;;) {
    if (written == batch.size()) {
      batch.clear();
      written = 0;
      auto won = co_await next_work.next();
      if (won.index() != kWork) {
        if (obey(std::move(std::get<1>(won)))) co_return stopped();
        continue;
      }
      auto& line = std::get<kWork>(won);
      if (!line) co_return WriterRest{std::move(output), {}};
      take(std::move(*line));
      // Whatever else is already queued goes out in the same write.
      while (batch.size() < kWriteBatchBytes) {
        auto more = lines.try_recv();
        if (!more.value) break;
        take(std::move(*more.value));
      }
    }
    auto rest = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()).subspan(written);
    auto n = output->write_now(rest);
    if (n && *n == 0) {
      // The client does not read for now: wait for room, and for an order.
      auto won = co_await async::select(output->write_some(rest), next_order());
      if (won.index() != kWork) {
        if (obey(std::move(std::get<1>(won)))) co_return stopped();
        continue;
      }
      n = std::move(std::get<kWork>(won));
    }
    // A stream that fails or takes nothing ends the writer; the queued
    // lines go with the queue.
    if (!n || *n == 0) co_return WriterRest{std::move(output), {}};
    written += *n;
    if (!backlog) continue;
    backlog->bytes.fetch_sub(*n);
    if (!drained || backlog->bytes.load() > kOutputBacklogResume) continue;
    // The client reads again: the panes whose output was dropped can be
    // repainted now, and a command that waits for room can run.
    if (backlog->waiting.exchange(false) || backlog->behind.load()) drained();
  }
}

// ---- windows and pane pumps ----

// ---- the client loop ----

namespace {

// Output text as reply lines: split at line feeds, a carriage return before
// a line feed going with it, no empty last line for a final line feed.
void queue_output_lines(CcClient& client, std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    client.queue_line(std::string(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// One reply block, taken at time `t` with number `n`.
void queue_reply(CcClient& client, uint64_t t, uint64_t n, const CommandResult& result) {
  client.queue_line(fmt::format("%begin {} {} 1", t, n));
  // An error is one line, whatever user text it quotes.
  if (result.failed)
    client.queue_line(octal_escape_controls(result.text));
  else
    queue_output_lines(client, result.text);
  client.queue_line(fmt::format("{} {} {} 1", result.failed ? "%error" : "%end", t, n));
}

// A line that was too long is answered like a command that failed.
void refuse_long_line(CcClient& client) {
  const uint64_t t = unix_seconds_or_zero();
  const uint64_t n = client.command_counter++;
  queue_reply(client, t, n, CommandResult::error(line_too_long_error()));
}

// Input that came while a command waited for the client to read, kept in
// order until the loop gets to it.
struct HeldInput {
  std::deque<ClientEvent> events;
  std::size_t bytes = 0;
};

// A client that reads sends a command and reads its answer; one that has
// this much input waiting while its answers wait for it does not read.
constexpr std::size_t kHeldInputLimit = 256 * 1024;

// What a command line needs to wait for the client to read the answers it
// already has: the event channel, where input is held meanwhile, and the
// signals that end such a wait.
struct Pacing {
  async::Receiver<ClientEvent>& events;
  HeldInput& held;
  CarryWatch& carry;
  CarryWatch& stopping;

  // Returns once the backlog has fallen back under its resume mark, or at
  // once while it is under its limit. The upgrade and the daemon's stop
  // take the client as it is; a client that goes on sending instead of
  // reading is marked too far behind.
  awaitable<void> wait_for_room(CcClient& client) {
    auto& backlog = *client.output.backlog();
    if (backlog.bytes.load() <= kOutputBacklogLimit) co_return;
    for (;;) {
      if (backlog.too_far_behind.load()) break;
      if ((carry && carry->get()) || (stopping && stopping->get())) break;
      backlog.waiting.store(true);
      if (backlog.bytes.load() <= kOutputBacklogResume) break;
      constexpr size_t kEvent = 0;
      auto won = co_await async::select(events.recv(), carry_changed(carry), carry_changed(stopping));
      if (won.index() != kEvent) continue;
      auto& ev = std::get<kEvent>(won);
      if (!ev) break;  // the loop holds a sender itself: not while the client lives
      // Everything the reader has sent meanwhile is taken at once, so that
      // the channel never holds more than one read's lines beyond the held.
      hold(client, std::move(*ev));
      while (auto more = events.try_recv().value) hold(client, std::move(*more));
    }
    backlog.waiting.store(false);
  }

  void hold(CcClient& client, ClientEvent ev) {
    if (std::holds_alternative<OutputDrained>(ev)) {
      handle_output_drained(client);
      return;
    }
    if (auto* lag = std::get_if<PaneLagging>(&ev)) {
      handle_pane_lagging(client, lag->pane);
      return;
    }
    auto* line = std::get_if<Line>(&ev);
    held.bytes += line ? line->text.size() + 1 : 1;
    held.events.push_back(std::move(ev));
    if (held.bytes > kHeldInputLimit) client.output.backlog()->too_far_behind.store(true);
  }
};

// What tmux finds wrong with a line before it runs any of it: an escape it
// cannot read or a command it does not know. The line is then answered
// with this one error and none of it runs.
std::optional<std::string> line_parse_error(const Result<CommandLine>& commands) {
  if (!commands) return "parse error: " + commands.error().to_string();
  for (const auto& words : *commands)
    if (!known_command(words.front())) return "parse error: " + unknown_command_error(words.front());
  return std::nullopt;
}

awaitable<void> run_command_line(CcClient& client, const std::string& text, Pacing& pacing) {
  auto commands = parse_command_line(text);
  if (auto fault = line_parse_error(commands)) {
    co_await pacing.wait_for_room(client);
    if (client.output.backlog()->too_far_behind.load()) co_return;
    const uint64_t t = unix_seconds_or_zero();
    queue_reply(client, t, client.command_counter++, CommandResult::error(*fault));
    co_return;
  }
  for (auto& words : *commands) {
    // Each answer waits until the client has read most of those before.
    co_await pacing.wait_for_room(client);
    if (client.output.backlog()->too_far_behind.load()) break;
    const uint64_t t = unix_seconds_or_zero();
    const uint64_t n = client.command_counter++;
    CommandResult result = co_await run_command(client, std::move(words));
    queue_reply(client, t, n, result);
    if (client.exiting) {
      emit_exit(client);
      break;
    }
    // As in tmux, the commands after a failed one are not run: a client
    // counts them as failed and expects no reply for them.
    if (result.failed) break;
  }
}

using SessionRecv = async::BroadcastRecv<EventItem>;
using ApprovalRecv = async::BroadcastRecv<ViewerEvent>;
// What one turn of the loop got: a client event (nothing once the channel
// is closed), a session event or an approval event.
// A change of the carry signal or of the daemon's stopping signal.
struct CarryTurn {};
using Turn = std::variant<std::optional<ClientEvent>, SessionRecv, ApprovalRecv, CarryTurn>;

template <typename Wait>
struct Sources {
  async::Receiver<ClientEvent>& client_events;
  async::BroadcastReceiver<EventItem>& sessions;
  std::optional<async::BroadcastReceiver<ViewerEvent>>& approvals;
  CarryWatch& carry;
  // The daemon's stopping signal, watched as the carry signal is.
  CarryWatch& stopping;
  // All of the above, armed once for the client's life.
  Wait& wait;
  std::minstd_rand random{std::random_device{}()};

  // Something ready now, examined from a random source on.
  std::optional<Turn> ready_now() {
    const int first = int(random() % 3);
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto got = client_events.try_recv();
          if (!got.empty()) return Turn(std::in_place_index<0>, std::move(got.value));
          break;
        }
        case 1: {
          auto got = sessions.try_recv();
          if (!got.empty()) return Turn(std::in_place_index<1>, std::move(got));
          break;
        }
        default: {
          if (!approvals) break;
          auto got = approvals->try_recv();
          if (!got.empty()) return Turn(std::in_place_index<2>, std::move(got));
          break;
        }
      }
    }
    return std::nullopt;
  }

  awaitable<Turn> next() {
    if (auto now = ready_now()) co_return std::move(*now);
    // The arms and the turns they become, in the same order.
    constexpr size_t kClientEvent = 0, kSessionEvent = 1, kApproval = 2, kCarry = 3;
    auto won = co_await wait.next();
    switch (won.index()) {
      case kClientEvent:
        co_return Turn(std::in_place_index<kClientEvent>, std::move(std::get<kClientEvent>(won)));
      case kSessionEvent:
        co_return Turn(std::in_place_index<kSessionEvent>, std::move(std::get<kSessionEvent>(won)));
      case kApproval:
        co_return Turn(std::in_place_index<kApproval>, std::move(std::get<kApproval>(won)));
      default:
        co_return Turn(std::in_place_index<kCarry>, CarryTurn{});
    }
  }
};

void reload_approvals(CcClient& client) {
  client.prompt_queue.requests.clear();
  for (auto& a : client.daemon->approvals->list_approvals()) push_prompt_request(client.prompt_queue, std::move(a));
  update_prompt_pane(client);
}

void on_approval(CcClient& client, std::optional<async::BroadcastReceiver<ViewerEvent>>& approvals,
                 ApprovalRecv got) {
  if (got.lagged()) {
    reload_approvals(client);
    return;
  }
  if (got.closed()) {
    approvals.reset();
  } else {
    apply_approval_event(client.prompt_queue, got.value());
  }
  update_prompt_pane(client);
}

// A client that asked for wait-exit reads its "%exit" and then ends with an
// empty line; every other line is ignored. The end of its input, a daemon
// that stops and an upgrade end the wait too.
awaitable<void> until_empty_line(async::Receiver<ClientEvent>& events, CarryWatch& stopping, CarryWatch& carry) {
  for (;;) {
    if ((stopping && stopping->get()) || (carry && carry->get())) co_return;
    constexpr size_t kEvent = 0;
    auto won = co_await async::select(events.recv(), carry_changed(stopping), carry_changed(carry));
    if (won.index() != kEvent) continue;
    auto& ev = std::get<kEvent>(won);
    if (!ev || std::holds_alternative<InputClosed>(*ev)) co_return;
    if (auto* line = std::get_if<Line>(&*ev); line && utf8::is_blank(line->text)) co_return;
  }
}

// Counts a client in the daemon's running control-mode clients while it
// lives, so that a stopping daemon can wait for their last lines.
class CountedClient {
 public:
  explicit CountedClient(SharedState daemon) : daemon_(std::move(daemon)) {
    daemon_->control_clients.modify([](uint64_t& n) { ++n; });
  }
  ~CountedClient() {
    daemon_->control_clients.modify([](uint64_t& n) { --n; });
  }
  CountedClient(const CountedClient&) = delete;
  CountedClient& operator=(const CountedClient&) = delete;

 private:
  SharedState daemon_;
};

void forward_writer(async::UnboundedSender<WriterRest> done, std::exception_ptr e, WriterRest rest) {
  if (e) async::log_task_failure("write_control_lines", e);
  (void)done.send(std::move(rest));
}

void forward_reader(async::UnboundedSender<ReaderRest> done, std::exception_ptr e, ReaderRest rest) {
  if (e) async::log_task_failure("read_control_lines", e);
  (void)done.send(std::move(rest));
}


// The old process's side of carrying a client: stop the reader and the
// writer, gather what the next process needs and hand the connection over.
// What the client has not read yet goes with it, so a client that stopped
// reading holds nobody up. A client whose streams do not stop in time is
// not carried; its connection closes with this process.
awaitable<void> carry_client(std::shared_ptr<CarryHandle> carry, std::unique_ptr<CcClient> client,
                             HeldInput& held, async::Receiver<ClientEvent>& events,
                             async::Receiver<ReaderRest>& reader_done, const async::UnboundedSender<WriterOrder>& writer,
                             async::Receiver<WriterRest>& writer_done) {
  // It goes on in the next daemon: the others keep their sizes meanwhile.
  client->member.reset();
  detach_all_windows(*client);
  ReaderRest rest;
  bool reader_stopped = false;
  {
    constexpr size_t kStopped = 0;
    auto won = co_await async::select(reader_done.recv(), async::sleep_for(kCarryStopLimit));
    if (auto* got = std::get_if<kStopped>(&won); got && *got) {
      rest = std::move(**got);
      reader_stopped = rest.has_value();
    }
  }
  // Lines the reader had passed on and the loop had not reached, up to the
  // first thing that is not a line.
  Bytes input;
  for (;;) {
    std::optional<ClientEvent> ev;
    if (!held.events.empty()) {
      ev = std::move(held.events.front());
      held.events.pop_front();
    } else {
      ev = events.try_recv().value;
    }
    if (!ev) break;
    auto* line = std::get_if<Line>(&*ev);
    if (!line) break;
    input.insert(input.end(), line->text.begin(), line->text.end());
    input.push_back('\n');
  }
  auto state = collect_client_state(*client);
  client.reset();
  (void)writer.send(StopWriting{});
  WriteHalfPtr written;
  {
    constexpr size_t kWritten = 0;
    auto won = co_await async::select(writer_done.recv(), async::sleep_for(kCarryStopLimit));
    if (auto* got = std::get_if<kWritten>(&won); got && *got) {
      written = std::move((*got)->half);
      state.pending_output = std::move((*got)->unwritten);
    }
  }
  if (!reader_stopped || !written) {
    cclog()->warn("control-mode client not carried: its streams did not stop in time");
    co_return;
  }
  auto [read_half, unread] = std::move(*rest);
  input.insert(input.end(), unread.begin(), unread.end());
  carried::ControlMode kind{std::move(state)};
  (void)carry_viewer(std::move(carry), std::move(kind), std::move(input), std::move(read_half), std::move(written),
                     [] { cclog()->info("control-mode client carried"); });
}

}  // namespace

awaitable<void> run_control_mode(std::shared_ptr<CarryHandle> carry,
                                 std::shared_ptr<const CarriedClientState> carried, Bytes initial_input,
                                 std::string label, ReadHalfPtr input, WriteHalfPtr output, SharedState daemon,
                                 uint64_t viewer_id, AccessMode access) {
  auto ex = co_await asio::this_coro::executor;
  const CountedClient counted(daemon);
  // The loop and the reader watch the carry signal each on their own; SSH
  // clients have no handle and are never carried.
  CarryWatch loop_carry, reader_carry;
  if (carry) {
    loop_carry.emplace(carry->state->carry_signal.subscribe());
    reader_carry.emplace(carry->state->carry_signal.subscribe());
  }

  auto [events_tx, events_rx] = async::unbounded<ClientEvent>();
  auto [lines_tx, lines_rx] = async::unbounded<std::string>();
  OutputQueue lines(std::move(lines_tx));
  const auto backlog = lines.backlog();
  auto [orders_tx, orders_rx] = async::unbounded<WriterOrder>();
  auto [writer_tx, writer_rx] = async::unbounded<WriterRest>();
  asio::co_spawn(ex,
                 write_control_lines(std::move(lines_rx), std::move(output), backlog,
                                     [events = events_tx] { (void)events.send(OutputDrained{}); },
                                     std::move(orders_rx)),
                 [done = std::move(writer_tx)](std::exception_ptr e, WriterRest rest) {
                   forward_writer(done, e, std::move(rest));
                 });

  auto [reader_tx, reader_rx] = async::unbounded<ReaderRest>();
  auto reader_cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, read_control_lines(std::move(initial_input), events_tx, std::move(input), std::move(reader_carry)),
                 asio::bind_cancellation_slot(reader_cancel->slot(),
                                              [keep = reader_cancel, done = std::move(reader_tx)](
                                                  std::exception_ptr e, ReaderRest rest) {
                                                forward_reader(done, e, std::move(rest));
                                              }));

  auto client = std::make_unique<CcClient>(label, daemon, std::move(lines), std::move(events_tx), viewer_id,
                                           access, ex);
  auto sessions_rx = daemon->registry->subscribe();
  std::optional<async::BroadcastReceiver<ViewerEvent>> approvals_rx;
  if (!client->read_only()) approvals_rx.emplace(daemon->approvals->subscribe());

  if (carried) {
    // What the previous process had not written yet comes first; the
    // writer ends it with its last line feed.
    if (!carried->pending_output.empty()) {
      std::string unread(carried->pending_output.begin(), carried->pending_output.end());
      if (unread.back() == '\n') unread.pop_back();
      client->queue_line(std::move(unread));
    }
    restore_client_state(*client, *carried);
  } else {
    send_start_block(*client);
  }
  if (approvals_rx) reload_approvals(*client);

  CarryWatch stopping;
  stopping.emplace(daemon->stopping.subscribe());
  async::Selector loop_wait(async::on_recv(events_rx), async::on_recv(sessions_rx), async::on_recv(approvals_rx),
                            async::on_change(loop_carry), async::on_change(stopping));
  Sources sources{events_rx, sessions_rx, approvals_rx, loop_carry, stopping, loop_wait};
  HeldInput held;
  Pacing pacing{events_rx, held, loop_carry, stopping};
  // How the stream ends when the client did not leave by itself.
  std::optional<std::string> end_reason;
  bool graceful = false;
  bool carrying = false;
  bool behind = false;
  bool check_exiting = true;
  for (;;) {
    if (backlog->too_far_behind.load()) {
      behind = true;
      break;
    }
    if (check_exiting && client->exiting) {
      graceful = true;
      break;
    }
    if (stopping->get()) {
      end_reason = kServerExited;
      break;
    }
    check_exiting = true;
    // Looked at only between two messages: a command that runs finishes,
    // and its reply goes out before the writer hands its half over.
    if (carry && !client->exiting && carry_raised(*carry->state)) {
      carrying = true;
      break;
    }
    Turn turn;
    if (!held.events.empty()) {
      // Input held while a command waited comes before any that follows.
      turn = Turn(std::in_place_index<0>, std::move(held.events.front()));
      held.events.pop_front();
      if (held.events.empty()) held.bytes = 0;
    } else {
      turn = co_await sources.next();
    }
    if (auto* ev = std::get_if<0>(&turn)) {
      // The input ending is the client's own leaving, as a detach is.
      if (!*ev || std::holds_alternative<InputClosed>(**ev)) {
        end_reason = "";
        break;
      }
      if (auto* lag = std::get_if<PaneLagging>(&**ev)) {
        handle_pane_lagging(*client, lag->pane);
        continue;
      }
      if (auto* news = std::get_if<GroupNews>(&**ev)) {
        handle_group_news(*client, *news);
        continue;
      }
      if (std::holds_alternative<OutputDrained>(**ev)) {
        handle_output_drained(*client);
        continue;
      }
      if (std::holds_alternative<LineTooLong>(**ev)) {
        if (!client->exiting) refuse_long_line(*client);
        continue;
      }
      const std::string& text = std::get<Line>(**ev).text;
      if (client->exiting) {
        check_exiting = false;
        continue;
      }
      if (utf8::is_blank(text)) {
        // The client leaves at once: after "%exit" only the terminator.
        set_exit_reason(*client, "");
        emit_exit(*client);
        continue;
      }
      co_await run_command_line(*client, text, pacing);
    } else if (auto* got = std::get_if<1>(&turn)) {
      if (got->closed()) {
        end_reason = kServerExited;
        break;
      }
      if (got->lagged())
        sync_windows(*client);
      else
        apply_session_event(*client, got->value().first, got->value().second);
    } else if (auto* approval = std::get_if<2>(&turn)) {
      on_approval(*client, approvals_rx, std::move(*approval));
    }
  }

  if (carrying) {
    // A carried client gets no exit line and no string terminator: the
    // next process continues it.
    co_await carry_client(std::move(carry), std::move(client), held, events_rx, reader_rx, orders_tx, writer_rx);
    co_return;
  }
  // Not carried: an upgrade need not wait for this connection.
  carry.reset();

  if (behind) {
    // As tmux does with a client too far behind: what it has not read is
    // dropped, and once it reads again it is told why it was ended.
    cclog()->warn("cc {}: too far behind, ended", label);
    client->output.seal();
    (void)orders_tx.send(DropQueued{backlog->lines_queued.load()});
    // Nor is what it sent after the commands that wait.
    reader_cancel->emit(asio::cancellation_type::terminal);
    held.events.clear();
    while (events_rx.try_recv().value) {
    }
    end_reason = kTooFarBehind;
  }
  if (graceful) {
    if (client->wait_exit)
      co_await until_empty_line(events_rx, stopping, loop_carry);
    else
      // One more message may still come; it is not acted on.
      (void)co_await async::select(events_rx.recv(), async::sleep_for(kExitGrace));
    client->queue_line("\x1b\\");
  } else if (end_reason) {
    // Every end is announced, so the client's terminal leaves control mode.
    set_exit_reason(*client, *end_reason);
    emit_exit(*client);
    client->queue_line("\x1b\\");
  }

  detach_all_windows(*client);
  client.reset();
  reader_cancel->emit(asio::cancellation_type::terminal);
  std::optional<WriterRest> written;
  for (;;) {
    // The last lines of a client that is too far behind wait for it to read
    // them as long as the daemon serves, so that it learns why it was ended;
    // they are few. Any other client's writer gets 2 s.
    constexpr size_t kDrained = 0;
    auto won = co_await async::select(writer_rx.recv(), async::sleep_for(kWriterDrainLimit), carry_changed(loop_carry),
                                      carry_changed(stopping));
    if (won.index() == kDrained) {
      if (auto& got = std::get<kDrained>(won)) written = std::move(*got);
      break;
    }
    const bool serving = !stopping->get() && !(loop_carry && loop_carry->get());
    if (!behind || !serving) break;
  }
  if (written && written->half) co_await written->half->shutdown();
  cclog()->info("control-mode client closed");
}

}  // namespace mq::daemon::cc
