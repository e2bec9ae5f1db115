#include "daemon/cc/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/state/carry.hpp"
#include "daemon/session/handoff.hpp"
#include "platform/async/pending.hpp"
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

const std::shared_ptr<spdlog::logger>& cclog() {
  static const auto logger = log::get("marrowquilld::cc");
  return logger;
}

namespace {

Modal modal_of(ModalState state) {
  Modal m = Modal::passthrough();
  m.set(std::move(state));
  return m;
}

// What the pump for this entry starts with: the prompt overlay when one is
// drawn over the pane, else straight through.
ModalState live_modal(const WindowEntry& entry) {
  if (entry.overlay) return Modal::Overlay{entry.overlay->sender};
  return Modal::Passthrough{};
}

// One message from the session: false once the client's output is gone.
// `tail` holds the start of a UTF-8 character that the chunk before ended
// in, so that a character split between two writes arrives whole.
bool pump_item(uint64_t pane, ViewerItem item, Modal& modal, bool extended, const OutputQueue& output,
               std::atomic<uint64_t>& counter, std::string& tail) {
  if (auto* out = std::get_if<item::Output>(&item)) {
    if (!out->bytes) return true;
    counter.fetch_sub(out->bytes->size());
    auto shown = pass_output(modal, std::string(out->bytes->begin(), out->bytes->end()));
    if (!shown) return true;
    if (!tail.empty()) shown->insert(0, std::exchange(tail, {}));
    if (const std::size_t keep = utf8::incomplete_tail(*shown); keep > 0) {
      tail.assign(*shown, shown->size() - keep, keep);
      shown->resize(shown->size() - keep);
      if (shown->empty()) return true;
    }
    return format_output_line(pane, extended, *shown, output);
  }
  if (std::holds_alternative<item::FrameBytes>(item)) {
    counter.fetch_sub(kFrameWeight);
    return true;
  }
  // A repaint redraws the whole screen, the held-back character with it.
  tail.clear();
  auto& snap = std::get<item::InitialSnapshot>(item);
  auto bytes = snap.snapshot ? std::make_shared<const std::vector<uint8_t>>(flatten(*snap.snapshot)) : nullptr;
  auto painted = paint_snapshot(modal, std::move(bytes), snap.pending);
  return !painted || format_output_line(pane, extended, *painted, output);
}

// The pump of one pane: the session's messages to this client become output
// lines until the pump is stopped, the session drops the client or the
// client's output closes. A stop is looked at before every message, so a
// busy pane cannot delay its own stop.
awaitable<void> pane_pump(uint64_t pane, async::Receiver<std::monostate> stop, OutputQueue output,
                          async::Receiver<ViewerItem> queue, std::shared_ptr<std::atomic<uint64_t>> counter,
                          std::shared_ptr<std::atomic<bool>> lagged, ClientEventSender events, Modal modal,
                          bool extended) {
  std::string tail;
  constexpr size_t kStopped = 0, kQueued = 1;
  async::Selector wait(async::on_recv(stop), async::on_recv(queue));
  for (;;) {
    if (auto s = stop.try_recv(); !s.empty()) co_return;
    auto got = queue.try_recv();
    if (got.empty()) {
      auto won = co_await wait.next();
      if (won.index() == kStopped) co_return;
      // The loop may have stopped this pump while it waited to run again.
      if (auto s = stop.try_recv(); !s.empty()) co_return;
      auto& item = std::get<kQueued>(won);
      got.closed = !item;
      got.value = std::move(item);
    }
    if (!got.value) {
      // Everything the session had queued was received first.
      if (lagged->load()) (void)events.send(PaneLagging{pane});
      co_return;
    }
    if (!pump_item(pane, std::move(*got.value), modal, extended, output, *counter, tail)) co_return;
  }
}

void fire(std::optional<StopSender>& stop) {
  if (!stop) return;
  (void)stop->send(std::monostate{});
  stop.reset();
}

void remove_window(CcClient& client, uint64_t id) {
  client.windows.erase(id);
  client.queue_line(fmt::format("%window-close @{}", id));
  if (client.prompt_window == id) client.prompt_window.reset();
}

void choose_current_window(CcClient& client) {
  if (client.current_window && client.windows.contains(*client.current_window)) return;
  const auto gone = std::exchange(client.current_window, std::nullopt);
  if (!client.windows.empty()) client.current_window = client.windows.begin()->first;
  if (gone && client.member) client.member->group().window_gone(*gone, client.current_window);
}

// The current window the clients share, once this one has its windows:
// `preferred` (else the smallest window) when the group has none yet.
void adopt_shared_current(CcClient& client, std::optional<uint64_t> preferred) {
  std::optional<uint64_t> fallback;
  if (preferred && client.windows.contains(*preferred))
    fallback = preferred;
  else if (!client.windows.empty())
    fallback = client.windows.begin()->first;
  auto shared = client.member ? client.member->group().current_window_or(fallback) : fallback;
  client.current_window = shared && client.windows.contains(*shared) ? shared : fallback;
}

// Takes the client out of the group; the windows whose size it decided
// get the size of the clients that stay.
void leave_group(CcClient& client) {
  if (!client.member) return;
  const ControlGroup& group = client.member->group();
  std::vector<std::pair<uint64_t, std::optional<WindowSize>>> before;
  for (const auto& [id, entry] : client.windows) before.emplace_back(id, group.size_for(id));
  client.member.reset();
  std::vector<uint64_t> changed;
  for (const auto& [id, size] : before)
    if (auto now = group.size_for(id); now && now != size) changed.push_back(id);
  apply_group_sizes(client, changed);
}

}  // namespace

// ---- client state ----

CcClient::CcClient(std::string label_, SharedState daemon_, OutputQueue output_, ClientEventSender events_,
                   uint64_t viewer_id_, AccessMode access_, asio::any_io_executor executor_)
    : label(std::move(label_)),
      session_name(daemon_->hello_info.hostname),
      daemon(std::move(daemon_)),
      registry(daemon->registry),
      output(std::move(output_)),
      events(std::move(events_)),
      viewer_id(viewer_id_),
      access(access_),
      executor(std::move(executor_)) {
  member = daemon->control_group->join(viewer_id, [news = events](GroupNews n) { (void)news.send(std::move(n)); });
  member->set_flags(flags());
}

void set_exit_reason(CcClient& client, const std::string& reason) {
  if (client.exiting) return;
  client.exiting = true;
  client.exit_reason = reason;
}

void emit_exit(CcClient& client) {
  auto reason = std::exchange(client.exit_reason, std::nullopt);
  if (!reason) return;
  client.queue_line(reason->empty() ? std::string("%exit") : fmt::format("%exit {}", *reason));
  // Nothing but the string terminator follows "%exit": no pump or prompt
  // painter may queue pane output after it.
  client.output.seal();
  detach_all_windows(client);
}

std::optional<uint64_t> resolve_pane(const CcClient& client, const CommandArgs& args) {
  if (auto t = args.value('t'))
    if (auto id = parse_target(*t).pane_or_window()) return id;
  return client.current_window;
}

void add_window(CcClient& client, SessionInfo info, bool notify) {
  auto handle = client.registry->get_session(info.id);
  if (!handle) return;
  const uint64_t id = info.id;
  WindowEntry entry{std::move(info), std::nullopt, std::move(*handle), std::nullopt, product_name(), std::nullopt,
                    false};
  spawn_pane_pump(client, entry, Modal::Passthrough{});
  client.windows.insert_or_assign(id, std::move(entry));
  if (!client.current_window) {
    auto shared = client.member ? client.member->group().current_window_or(id) : std::optional<uint64_t>(id);
    client.current_window = shared && client.windows.contains(*shared) ? *shared : id;
  }
  if (notify) client.queue_line(fmt::format("%window-add @{}", id));
}

void spawn_pane_pump(CcClient& client, WindowEntry& entry, ModalState modal) {
  fire(entry.stop);
  auto [queue_tx, queue_rx] = async::unbounded<ViewerItem>();
  ViewerEntry viewer;
  viewer.label = client.label;
  viewer.queue.emplace(std::move(queue_tx));
  viewer.viewer_id = client.viewer_id;
  viewer.attach_tag = 0;
  viewer.may_write = !client.read_only();
  auto counter = viewer.queued_bytes;
  auto lagged = viewer.dropped;
  // A session that has ended drops the message and with it the queue: the
  // pump then ends at once.
  (void)send_command(entry.handle, cmd::AttachViewer{std::move(viewer)});
  entry.paused = false;
  auto [stop_tx, stop_rx] = async::unbounded<std::monostate>();
  entry.stop.emplace(std::move(stop_tx));
  async::spawn(client.executor, "pane_pump",
               pane_pump(entry.info.id, std::move(stop_rx), client.output, std::move(queue_rx), std::move(counter),
                         std::move(lagged), client.events, modal_of(std::move(modal)), client.pause_after.has_value()));
}

void resume_pane(CcClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end() || !it->second.paused) return;
  spawn_pane_pump(client, it->second, live_modal(it->second));
}

void pause_pane(CcClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end()) return;
  fire(it->second.stop);
  it->second.paused = true;
}

// What a pump that restarts after missing output starts with: the overlay
// takes the fresh snapshot as the pane's screen, anything else repaints it.
ModalState repainting_modal(const WindowEntry& entry) {
  if (entry.overlay) return Modal::Overlay{entry.overlay->sender};
  return Modal::Repaint{};
}

void handle_pane_lagging(CcClient& client, uint64_t pane) {
  auto it = client.windows.find(pane);
  if (it == client.windows.end() || it->second.paused) return;
  if (client.pause_after) {
    it->second.paused = true;
    fire(it->second.stop);
    client.queue_line(fmt::format("%pause %{}", pane));
    cclog()->warn("cc {}: pane %{} paused (client behind)", client.label, pane);
    return;
  }
  // The output between the drop and the new attachment is gone: the pane
  // is drawn again from the session's screen.
  spawn_pane_pump(client, it->second, repainting_modal(it->second));
}

void handle_output_drained(CcClient& client) {
  if (client.exiting) return;
  for (uint64_t pane : client.output.backlog()->take_owed()) {
    if (!client.pause_after) cclog()->warn("cc {}: pane %{} repainted (client behind)", client.label, pane);
    handle_pane_lagging(client, pane);
  }
}

void apply_group_sizes(CcClient& client, const std::vector<uint64_t>& windows) {
  const ControlGroup& group = *client.daemon->control_group;
  std::vector<uint64_t> viewers = group.viewer_ids();
  if (std::find(viewers.begin(), viewers.end(), client.viewer_id) == viewers.end()) viewers.push_back(client.viewer_id);
  for (uint64_t id : windows) {
    auto it = client.windows.find(id);
    auto size = group.size_for(id);
    if (it == client.windows.end() || !size) continue;
    for (uint64_t viewer : viewers)
      (void)send_command(it->second.handle, cmd::Resize{viewer, size->first, size->second, 0, 0});
  }
}

void select_current_window(CcClient& client, uint64_t window) {
  client.current_window = window;
  // The news comes back to this client too, after its reply, as in tmux.
  if (!client.member || !client.member->select_window(window)) update_prompt_pane(client);
}

void handle_group_news(CcClient& client, const GroupNews& news) {
  if (std::holds_alternative<GroupNews::Detach>(news.what)) {
    set_exit_reason(client, "");
    emit_exit(client);
    return;
  }
  if (client.exiting) return;
  const uint64_t window = std::get<GroupNews::CurrentWindow>(news.what).window;
  if (!client.windows.contains(window)) {
    // Another client's new window, whose creation this one has not seen yet.
    if (auto handle = client.registry->get_session(window)) add_window(client, session_info(*handle), true);
    if (!client.windows.contains(window)) return;
  }
  client.current_window = window;
  client.queue_line(fmt::format("%session-window-changed $0 @{}", window));
  update_prompt_pane(client);
}

void resize_all_windows(CcClient& client, uint16_t cols, uint16_t rows) {
  for (auto& [id, entry] : client.windows)
    (void)send_command(entry.handle, cmd::Resize{client.viewer_id, cols, rows, 0, 0});
}

void detach_all_windows(CcClient& client) {
  // While it still controls a session, so that the new size is applied.
  leave_group(client);
  // The session lets the client go before its pump stops, so it does not
  // mistake the closed queue for a client that fell behind.
  for (auto& [id, entry] : client.windows) {
    (void)send_command(entry.handle, cmd::Detach{client.viewer_id});
    fire(entry.stop);
  }
}

void sync_windows(CcClient& client) {
  std::map<uint64_t, SessionInfo> sessions;
  for (auto& s : client.registry->list_sessions()) sessions.emplace(s.id, std::move(s));
  std::vector<uint64_t> gone;
  for (const auto& [id, entry] : client.windows)
    if (!sessions.contains(id)) gone.push_back(id);
  for (uint64_t id : gone) remove_window(client, id);
  for (auto& [id, info] : sessions) {
    if (auto it = client.windows.find(id); it != client.windows.end())
      it->second.info = std::move(info);
    else
      add_window(client, std::move(info), true);
  }
  choose_current_window(client);
  update_prompt_pane(client);
}

void update_prompt_pane(CcClient& client) {
  auto prompt = render_approval_prompt(client.prompt_queue);
  std::optional<uint64_t> target;
  if (prompt && !client.windows.empty()) {
    target = client.current_window && client.windows.contains(*client.current_window) ? *client.current_window
                                                                                        : client.windows.begin()->first;
  }
  if (client.prompt_window && client.prompt_window != target) {
    const uint64_t old = *client.prompt_window;
    client.prompt_window.reset();
    refresh_prompt_pane(client, old, std::nullopt);
  }
  if (target) {
    client.prompt_window = target;
    refresh_prompt_pane(client, *target, std::move(prompt));
  }
}

void refresh_prompt_pane(CcClient& client, uint64_t window, std::optional<RenderedPrompt> prompt) {
  auto it = client.windows.find(window);
  if (it == client.windows.end()) return;
  WindowEntry& entry = it->second;
  if (prompt && entry.overlay) {
    if (entry.prompt != prompt) {
      (void)entry.overlay->sender.send(ShowPrompt{prompt->lines, prompt->sgr});
      entry.prompt = std::move(prompt);
    }
    return;
  }
  if (prompt) {
    auto sink = make_output_sink(client.output, window, client.pause_after.has_value());
    auto overlay = start_overlay(std::move(sink), entry.overlay_title, prompt->lines, prompt->sgr);
    if (!overlay) {
      cclog()->warn("cc {}: cannot draw the prompt over pane %{}: {}", client.label, window,
                    overlay.error().to_string());
      return;
    }
    entry.overlay.emplace(std::move(*overlay));
    entry.prompt = std::move(prompt);
    spawn_pane_pump(client, entry, Modal::Overlay{entry.overlay->sender});
    return;
  }
  if (entry.overlay) {
    auto modes = overlay_state(*entry.overlay);
    entry.overlay.reset();
    entry.prompt.reset();
    spawn_pane_pump(client, entry, Modal::Repaint{modes});
  }
}

void forget_window(CcClient& client, uint64_t id) {
  if (!client.windows.contains(id)) return;
  remove_window(client, id);
  choose_current_window(client);
  update_prompt_pane(client);
}

void apply_session_event(CcClient& client, uint64_t id, const SessionEvent& event) {
  auto it = client.windows.find(id);
  if (auto* created = std::get_if<event::Created>(&event)) {
    if (it == client.windows.end()) add_window(client, created->info, true);
    return;
  }
  if (it == client.windows.end()) return;
  WindowEntry& entry = it->second;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::Resized>) {
          entry.info.cols = ev.cols;
          entry.info.rows = ev.rows;
          if (entry.overlay) (void)entry.overlay->sender.send(ResizeTerminal{ev.cols, ev.rows});
          const std::string layout = layout_string(ev.cols, ev.rows, id);
          client.queue_line(
              fmt::format("%layout-change @{} {} {} {}", id, layout, layout, client.current_window == id ? "*" : ""));
        } else if constexpr (std::is_same_v<T, event::TitleChanged>) {
          entry.info.title = ev.title;
          client.queue_line(fmt::format("%window-renamed @{} {}", id, window_name_text(ev.title)));
        } else if constexpr (std::is_same_v<T, event::CwdChanged>) {
          entry.info.cwd = ev.cwd;
        } else if constexpr (std::is_same_v<T, event::ControllerChanged>) {
          entry.info.controller = ev.controller;
          entry.info.controller_name = ev.name;
        } else if constexpr (std::is_same_v<T, event::Exited>) {
          entry.info.exited = ev.status.value_or(-1);
        } else if constexpr (std::is_same_v<T, event::Removed>) {
          forget_window(client, id);
        }
      },
      event);
}

void send_start_block(CcClient& client) {
  const uint64_t t = unix_seconds_or_zero();
  const uint64_t n = client.command_counter++;
  client.queue_line(fmt::format("\x1bP1000p%begin {} {} 0", t, n));
  client.queue_line(fmt::format("%end {} {} 0", t, n));
  for (auto& info : client.registry->list_sessions()) add_window(client, std::move(info), false);
  adopt_shared_current(client, std::nullopt);
  client.queue_line(fmt::format("%session-changed $0 {}", octal_escape_controls(client.session_name)));
}

// ---- carrying a client across an upgrade ----

CarriedClientState collect_client_state(const CcClient& client) {
  CarriedClientState state;
  state.current_window = client.current_window;
  for (const auto& [id, entry] : client.windows) state.windows.push_back({id, entry.paused});
  {
    // The daemon carries them too; each client's copy is for a previous
    // executable that kept them per client.
    auto options = client.daemon->control_mode_options.copy();
    for (const auto& [name, value] : client.own_options) options.insert_or_assign(name, value);
    state.user_options.assign(options.begin(), options.end());
  }
  for (const auto& [key, value] : client.pane_options) state.pane_options.push_back({key.first, key.second, value});
  state.session_name = client.session_name;
  state.pause_after = client.pause_after;
  state.command_counter = client.command_counter;
  if (client.client_size) state.client_size = CarriedClientState::Size{client.client_size->first, client.client_size->second};
  return state;
}

void restore_client_state(CcClient& client, const CarriedClientState& carried) {
  // From a previous executable that kept them per client: what the daemon
  // does not know yet. A read-only client keeps what differs from the
  // daemon's as its own.
  client.daemon->control_mode_options.with([&](auto& options) {
    for (const auto& [name, value] : carried.user_options) {
      if (!client.read_only()) {
        options.insert({name, value});
      } else if (auto it = options.find(name); it == options.end() || it->second != value) {
        client.own_options.insert_or_assign(name, value);
      }
    }
  });
  client.pane_options.clear();
  for (const auto& o : carried.pane_options) client.pane_options[{o.pane_id, o.name}] = o.value;
  client.pause_after = carried.pause_after;
  client.session_name = carried.session_name;
  client.client_size.reset();
  if (carried.client_size) client.client_size = std::make_pair(carried.client_size->cols, carried.client_size->rows);
  client.command_counter = carried.command_counter == 0 ? 1 : carried.command_counter;

  for (const auto& w : carried.windows) {
    auto handle = client.registry->get_session(w.id);
    if (!handle) {
      client.queue_line(fmt::format("%window-close @{}", w.id));
      continue;
    }
    WindowEntry entry{session_info(*handle), std::nullopt, std::move(*handle), std::nullopt, product_name(),
                      std::nullopt, false};
    // The client may have missed output while the daemon was replaced: a
    // live pane starts with one whole repaint of its screen.
    if (!w.paused)
      spawn_pane_pump(client, entry, Modal::Repaint{});
    else
      entry.paused = true;
    client.windows.insert_or_assign(w.id, std::move(entry));
  }
  adopt_shared_current(client, carried.current_window);
  if (client.client_size) client.member->set_client_size(*client.client_size);
  client.member->set_flags(client.flags());
  sync_windows(client);
}

}  // namespace mq::daemon::cc
