#include "daemon/session/session.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a child's exit waits for the end of its output.
constexpr auto kExitWait = 500ms;
// Sizes from the controlling viewer are applied at most this often; the
// latest one waits for its turn. Each resize reflows the whole history and
// signals the program: a viewer that sends them by the thousand would
// otherwise hold the session up for everyone.
constexpr auto kResizeInterval = 50ms;

std::shared_ptr<spdlog::logger> slog() { return log::get("marrowquilld::session"); }

std::string chain_text(const Error& e) { return e.to_string(); }

std::optional<std::string> cap_cwd(std::optional<std::string> cwd) {
  if (cwd) *cwd = cap_text(std::move(*cwd), kCwdMaxBytes);
  return cwd;
}

// A record that fits a hello, also one carried from elsewhere.
void cap_record(SessionInfo& info) {
  info.title = cap_title(std::move(info.title));
  info.command = cap_text(std::move(info.command), kCommandMaxBytes);
  info.cwd = cap_cwd(std::move(info.cwd));
  if (info.controller_name) info.controller_name = cap_text(std::move(*info.controller_name), kLabelMaxBytes);
}

std::string status_text(const std::optional<int32_t>& s) {
  return s ? fmt::format("status {}", *s) : std::string("status unknown");
}

std::string event_text(const SessionEvent& ev) {
  static constexpr const char* names[] = {"Created",           "Resized", "TitleChanged", "CwdChanged",
                                          "ControllerChanged", "Bell",    "Exited",       "Removed"};
  return names[ev.index()];
}

PtySink sink_of(MessageSender tx) {
  return [tx = std::move(tx)](PtyMessage m) {
    return std::visit([&](auto&& v) { return tx.send(SessionMessage(std::move(v))).ok(); }, std::move(m));
  };
}

// A reader on a fresh close-on-exec copy of the master; gives its wake pipe.
Result<Fd> start_reader(uint64_t id, int master, const MessageSender& tx, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<std::atomic<bool>> want_write, const SessionSetup& setup) {
  Fd copy = MQ_TRY_CTX(dup_cloexec(master), "pty reader");
  PtySink sink = sink_of(tx);
  if (setup.wrap_reader_sink) sink = setup.wrap_reader_sink(std::move(sink));
  return start_pty_reader(id, std::move(copy), std::move(sink), std::move(stop), std::move(want_write));
}

PtyMaster shared_master(Fd fd) {
  auto owner = std::make_shared<Fd>(std::move(fd));
  return PtyMaster{owner->get(), owner};
}

template <typename T>
void reply(const std::shared_ptr<async::OneshotSender<T>>& to, T value) {
  if (to) (void)to->send(std::move(value));
}

// The sessions whose program has ended have no thread of their own: these
// few threads serve them all. Started with the first such session; null when
// no thread could be started.
boost::asio::io_context* ended_sessions() {
  struct Pool {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    unsigned threads = 0;
  };
  static std::mutex mu;
  // Never destroyed: its threads run until the process ends.
  static Pool* pool = new Pool;
  std::lock_guard lock(mu);
  const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  while (pool->threads < wanted) {
    try {
      std::thread([] {
        name_thread("ended-sessions");
        pool->io.run();
      }).detach();
    } catch (const std::system_error&) {
      break;
    }
    ++pool->threads;
  }
  return pool->threads > 0 ? &pool->io : nullptr;
}

// Everything a session thread starts from.
struct InitialState {
  uint64_t id = 0;
  std::optional<async::Receiver<SessionMessage>> rx;
  std::optional<MessageSender> self;
  PtyMaster master;
  std::optional<async::WatchSender<SessionInfo>> live;
  std::optional<EventSender> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> want_write = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<InputBudget> input;
  pid_t pid = -1;
  ChildEnd ender;
  Fd wake;
  SessionSetup setup;
  // New sessions only: ready once Created is on the broadcast.
  std::shared_future<void> created_sent;
  // Restored sessions only: the terminal decoded from the snapshot. Their
  // pty's reader and child's waiter are started by the session's own thread.
  TerminalToCome restored;
  uint64_t output_offset = 0;
  std::optional<PendingExit> pending_exit;
  bool exit_recorded = false;
  bool pty_eof_seen = false;
  bool renamed = false;
};

class SessionActor {
 public:
  SessionActor(InitialState& s, std::unique_ptr<vt::Terminal> term)
      : id_(s.id),
        self_(std::move(*s.self)),
        master_(std::move(s.master)),
        live_(std::move(*s.live)),
        events_(std::move(*s.events)),
        stop_(std::move(s.stop)),
        want_write_(std::move(s.want_write)),
        input_budget_(std::move(s.input)),
        pid_(s.pid),
        ender_(std::move(s.ender)),
        wake_(std::move(s.wake)),
        setup_(std::move(s.setup)),
        codec_(setup_.codec),
        term_(std::move(term)),
        pending_exit_(s.pending_exit),
        output_offset_(s.output_offset),
        exit_recorded_(s.exit_recorded),
        pty_eof_seen_(s.pty_eof_seen),
        renamed_(s.renamed) {
    pending_ = install_callbacks(*term_, id_, master_);
    // The answers to the program's queries wait in line with its input.
    term_->set_pty_writer([this](std::string_view answer) { queue_answer(answer); });
  }

  // Serves the session on the calling thread. True when its program has
  // ended and its terminal is given back: the caller hands it on to
  // `serve_ended`, false when it has stopped.
  bool run(async::Receiver<SessionMessage>& rx) {
    slog()->info("session {} started", id_);
    // A pending exit is recorded once no message came for kExitWait.
    Clock::time_point exit_due = Clock::now() + kExitWait;
    for (;;) {
      if (exit_recorded_ && pty_eof_seen_ && give_back_terminal()) return true;
      std::optional<Clock::time_point> due;
      if (pending_exit_) due = exit_due;
      if (pending_resize_) due = due ? std::min(*due, next_resize_) : next_resize_;
      std::optional<SessionMessage> msg;
      if (due) {
        auto r = rx.recv_blocking_for(std::max(Clock::duration::zero(), *due - Clock::now()));
        if (r.empty()) {
          const auto now = Clock::now();
          if (pending_resize_ && now >= next_resize_) apply_pending_resize();
          if (pending_exit_ && now >= exit_due) {
            auto pe = std::exchange(pending_exit_, std::nullopt);
            record_exit(pe->status);
          }
          continue;
        }
        msg = std::move(r.value);
      } else {
        msg = rx.recv_blocking();
      }
      if (!msg) break;
      exit_due = Clock::now() + kExitWait;
      if (serve(std::move(*msg), rx)) break;
    }
    slog()->info("session {} stopped", id_);
    return false;
  }

  // Serves an ended session on a thread it shares with the others: only
  // commands come, and a resize that has to wait its turn.
  boost::asio::awaitable<void> serve_ended(async::Receiver<SessionMessage>& rx) {
    for (;;) {
      std::optional<SessionMessage> msg;
      if (pending_resize_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next_resize_ - Clock::now());
        constexpr size_t kMessage = 0, kResizeDue = 1;
        auto won = co_await async::select(rx.recv(), async::sleep_for(std::max(left, std::chrono::milliseconds(0))));
        if (won.index() == kResizeDue) {
          apply_pending_resize();
          continue;
        }
        msg = std::move(std::get<kMessage>(won));
      } else {
        msg = co_await rx.recv();
      }
      if (!msg) break;
      if (serve(std::move(*msg), rx)) break;
    }
    slog()->info("session {} stopped", id_);
  }

 private:
  // One message, the same way whichever thread serves the session. True
  // when the session stops. An ended session has no reader left to stop:
  // its freeze answers at once, and a kill of its ended program is done.
  bool serve(SessionMessage msg, async::Receiver<SessionMessage>& rx) {
    if (auto* c = std::get_if<SessionCommand>(&msg)) {
      if (std::holds_alternative<cmd::KillChild>(*c)) return kill_child();
      if (auto* f = std::get_if<cmd::Freeze>(c)) return freeze(rx, std::move(f->reply));
    }
    handle(std::move(msg));
    return killed_;
  }

  // ---- the live record and events ----

  template <typename F>
  void change(F&& f) {
    live_.modify(std::forward<F>(f));
  }

  void broadcast_event(const SessionEvent& ev) {
    events_.send(EventItem{id_, ev});
    Bytes frame;
    if (auto st = queue_stream_frame(frame, StreamFrame(stream::Event{ev})); !st) {
      slog()->warn("session {}: cannot encode {}: {}", id_, event_text(ev), st.error().to_string());
      return;
    }
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(frame));
    std::vector<uint64_t> lagging;
    for (auto& [vid, e] : viewers_)
      if (!queue_to_viewer(e, item::FrameBytes{shared}, kFrameWeight)) lagging.push_back(vid);
    drop_lagging(lagging);
  }

  void drop_lagging(const std::vector<uint64_t>& ids) {
    for (uint64_t vid : ids) {
      auto it = viewers_.find(vid);
      if (it == viewers_.end()) continue;
      it->second.dropped->store(true);
      // A viewer that has disconnected only had its detach still on the way.
      if (!it->second.queue || it->second.queue->is_closed())
        slog()->debug("session {}: viewer {} gone", id_, vid);
      else
        slog()->warn("session {}: viewer {} lagging, dropped for resync", id_, vid);
      viewers_.erase(it);
    }
  }

  // ---- messages ----

  void handle(SessionMessage msg) {
    std::visit(
        [&](auto&& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, PtyData>) {
            on_output(std::move(m.bytes));
          } else if constexpr (std::is_same_v<T, PtyEof>) {
            on_eof();
          } else if constexpr (std::is_same_v<T, PtyWritable>) {
            drain_input();
          } else if constexpr (std::is_same_v<T, ChildExited>) {
            if (ending_) {
              // Its process group is gone with it: the kill is done.
              finish_kill();
            } else if (pty_eof_seen_)
              record_exit(m.status);
            else
              pending_exit_ = PendingExit{m.status};
          } else if constexpr (std::is_same_v<T, ReaderStopped>) {
            // Only a reader that answered after its freeze gave up on it:
            // it has ended, so reading goes on with a new one.
            if (reader_stopping_) {
              reader_stopped();
              resume_reading();
            }
          } else {
            std::visit([&](auto&& c) { command(std::move(c)); }, std::move(m));
          }
        },
        std::move(msg));
  }

  void on_output(std::vector<uint8_t> bytes) {
    feed_output(*term_, bytes);
    const uint64_t offset = output_offset_;
    output_offset_ += bytes.size();
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    std::vector<uint64_t> lagging;
    for (auto& [vid, e] : viewers_)
      if (!queue_to_viewer(e, item::Output{offset, shared}, shared->size())) lagging.push_back(vid);
    drop_lagging(lagging);
    while (!pending_->empty()) {
      TerminalEvent ev = std::move(pending_->front());
      pending_->pop_front();
      if (auto* t = std::get_if<TitleChangedEvent>(&ev)) {
        // A name someone gave the session outlasts the program's titles,
        // which stay in the terminal (a pane's title in control mode).
        if (renamed_) continue;
        std::string title = cap_title(t->title);
        change([&](SessionInfo& i) { i.title = title; });
        broadcast_event(event::TitleChanged{title});
      } else if (auto* c = std::get_if<CwdChangedEvent>(&ev)) {
        auto cwd = cap_cwd(c->cwd);
        change([&](SessionInfo& i) { i.cwd = cwd; });
        broadcast_event(event::CwdChanged{cwd});
      } else {
        broadcast_event(event::Bell{});
      }
    }
  }

  void on_eof() {
    slog()->debug("session {}: pty eof", id_);
    pty_eof_seen_ = true;
    drop_input("its terminal has closed");
    reader_stopping_ = false;
    wake_.reset();
    if (pending_exit_) {
      auto pe = std::exchange(pending_exit_, std::nullopt);
      record_exit(pe->status);
    }
  }

  void command(cmd::AttachViewer c) { attach_viewer(std::move(c.entry)); }
  void command(cmd::Detach c) {
    viewers_.erase(c.viewer);
    if (controller_ == c.viewer) {
      controller_.reset();
      change([](SessionInfo& i) {
        i.controller.reset();
        i.controller_name.reset();
      });
      broadcast_event(event::ControllerChanged{});
    }
  }
  void command(cmd::Input c) {
    auto it = viewers_.find(c.viewer);
    if (exit_recorded_ || ending_ || !c.bytes || master_.fd < 0 || it == viewers_.end() || !it->second.may_write) {
      give_back_input(c.reserved);
      return;
    }
    if (controller_ != c.viewer) take_control(c.viewer);
    input_.push_back(QueuedInput{std::move(c.bytes), 0, c.reserved});
    drain_input();
  }
  void command(cmd::Resize c) {
    if (c.cols < 2 || c.rows < 1) return;
    if (controller_ == c.viewer) {
      request_resize(RequestedSize{c.cols, c.rows, c.pixel_width, c.pixel_height});
    } else if (auto it = viewers_.find(c.viewer); it != viewers_.end()) {
      it->second.requested_size = RequestedSize{c.cols, c.rows, c.pixel_width, c.pixel_height};
    }
  }
  void command(cmd::TakeControl c) {
    auto it = viewers_.find(c.viewer);
    if (it != viewers_.end() && it->second.may_write && controller_ != c.viewer) take_control(c.viewer);
  }
  void command(cmd::SetTitle c) {
    renamed_ = true;
    std::string title = cap_title(std::move(c.title));
    change([&](SessionInfo& i) {
      i.title = title;
      i.renamed = true;
    });
    broadcast_event(event::TitleChanged{title});
  }
  void command(cmd::CaptureText c) {
    reply(c.reply, c.range ? capture_pane_text(*term_, *c.range) : capture_text(*term_, c.extra_lines, c.alternate));
  }
  void command(cmd::PaneState c) {
    PaneState state = pane_state(*term_);
    state.pid = pid_ > 0 ? static_cast<uint32_t>(pid_) : 0;
    reply(c.reply, std::move(state));
  }
  void command(cmd::TakeSnapshot c) { reply(c.reply, snapshot_bytes()); }
  void command(cmd::ResumeReading) { resume_reading(); }
  void command(cmd::Freeze c) { reply(c.reply, Result<FrozenSession>(err("already freezing"))); }
  void command(cmd::KillChild) {}

  Result<std::vector<uint8_t>> snapshot_bytes() {
    // Room for about the last snapshot's size up front: a snapshot with a
    // long history runs to megabytes, and growing the buffer piece by piece
    // would copy it several times over.
    std::vector<uint8_t> out;
    out.reserve(snapshot_size_hint_ + snapshot_size_hint_ / 8);
    MQ_TRY(codec_.encode(*term_, [&](std::span<const uint8_t> piece) {
      out.insert(out.end(), piece.begin(), piece.end());
      return true;
    }));
    snapshot_size_hint_ = out.size();
    return out;
  }

  Result<SharedImage> snapshot_image() {
    if (codec_.image) return codec_.image(*term_);
    return image_of(MQ_TRY(snapshot_bytes()));
  }

  void attach_viewer(ViewerEntry entry) {
    entry.label = cap_text(std::move(entry.label), kLabelMaxBytes);
    auto snap = snapshot_image();
    if (!snap) {
      slog()->warn("session {}: snapshot failed: {}", id_, snap.error().to_string());
      return;
    }
    bool controlling = false;
    if (controller_) {
      controlling = *controller_ == entry.viewer_id;
    } else if (entry.may_write) {
      controller_ = entry.viewer_id;
      change([&](SessionInfo& i) {
        i.controller = entry.viewer_id;
        i.controller_name = entry.label;
      });
      controlling = true;
    }
    Bytes hello;
    stream::Hello h{id_, entry.attach_tag, controlling, SessionInfo(*live_.borrow())};
    if (auto st = queue_stream_frame(hello, StreamFrame(std::move(h))); st)
      (void)queue_to_viewer(entry, item::FrameBytes{std::make_shared<const std::vector<uint8_t>>(std::move(hello))},
                            kFrameWeight);
    else
      slog()->warn("session {}: cannot encode the hello: {}", id_, st.error().to_string());
    if (entry.queue)
      (void)entry.queue->send(item::InitialSnapshot{output_offset_, std::move(*snap), pending_input(*term_)});
    const uint64_t vid = entry.viewer_id;
    if (auto it = viewers_.find(vid); it != viewers_.end()) {
      entry.requested_size = it->second.requested_size;
      it->second = std::move(entry);
    } else {
      viewers_.emplace(vid, std::move(entry));
    }
    if (controlling) broadcast_event(event::ControllerChanged{vid, viewers_.at(vid).label});
    slog()->debug("session {}: viewer {} attached at offset {}", id_, vid, output_offset_);
  }

  void take_control(uint64_t vid) {
    auto it = viewers_.find(vid);
    if (it == viewers_.end()) return;
    auto req = std::exchange(it->second.requested_size, std::nullopt);
    std::string label = it->second.label;
    controller_ = vid;
    change([&](SessionInfo& i) {
      i.controller = vid;
      i.controller_name = label;
    });
    broadcast_event(event::ControllerChanged{vid, label});
    if (req) {
      // The new controller's size replaces one its predecessor left waiting.
      pending_resize_.reset();
      auto cur = SessionInfo(*live_.borrow());
      if (req->cols != cur.cols || req->rows != cur.rows) request_resize(*req);
    }
  }

  void request_resize(const RequestedSize& size) {
    const auto now = Clock::now();
    if (!pending_resize_ && now >= next_resize_) {
      next_resize_ = now + kResizeInterval;
      resize_terminal(size.cols, size.rows, size.pixel_width, size.pixel_height);
      return;
    }
    pending_resize_ = size;
  }

  void apply_pending_resize() {
    if (auto size = std::exchange(pending_resize_, std::nullopt)) {
      next_resize_ = Clock::now() + kResizeInterval;
      resize_terminal(size->cols, size->rows, size->pixel_width, size->pixel_height);
    }
  }

  void record_exit(std::optional<int32_t> status) {
    exit_recorded_ = true;
    pending_exit_.reset();
    change([&](SessionInfo& i) { i.exited = status.value_or(-1); });
    broadcast_event(event::Exited{status});
    slog()->info("session {} exited: {}", id_, status_text(status));
  }

  void resize_terminal(uint16_t cols, uint16_t rows, uint16_t pw, uint16_t ph) {
    cols = std::min(cols, kMaxTerminalCols);
    rows = std::min(rows, kMaxTerminalRows);
    // The emulator first: the program and the record are told the size it
    // really has, also when it kept the old one.
    if (int rc = term_->resize(cols, rows, pw / cols, ph / rows); rc != 0) {
      slog()->warn("session {}: terminal resize to {}x{} failed: {}", id_, cols, rows,
                   TerminalError::from_code(rc).text());
      cols = term_->cols();
      rows = term_->rows();
    }
    winsize ws{rows, cols, pw, ph};
    if (master_.fd >= 0) (void)::ioctl(master_.fd, TIOCSWINSZ, &ws);
    change([&](SessionInfo& i) {
      i.cols = cols;
      i.rows = rows;
    });
    broadcast_event(event::Resized{cols, rows});
  }

  // ---- the program's input ----

  struct QueuedInput {
    SharedBytes bytes;
    size_t written = 0;
    uint64_t reserved = 0;
  };

  void give_back_input(uint64_t reserved) {
    if (reserved > 0) input_budget_->queued.fetch_sub(reserved, std::memory_order_acq_rel);
  }

  // An answer the terminal gives the program: it counts against the same
  // budget as input, and has nobody to be refused to but the log.
  void queue_answer(std::string_view answer) {
    if (answer.empty() || ending_ || master_.fd < 0) return;
    const uint64_t before = input_budget_->queued.fetch_add(answer.size(), std::memory_order_acq_rel);
    if (before + answer.size() > kInputQueueMax) {
      give_back_input(answer.size());
      if (!input_budget_->refusing.exchange(true))
        slog()->warn("session {}: the program is not reading its input ({} bytes wait): answers to its queries are "
                     "dropped until it reads",
                     id_, before);
      return;
    }
    auto bytes = std::make_shared<const std::vector<uint8_t>>(answer.begin(), answer.end());
    input_.push_back(QueuedInput{std::move(bytes), 0, answer.size()});
    drain_input();
  }

  // Writes what the master takes now; the rest waits for the reader to see
  // it writable. Never blocks.
  void drain_input() {
    bool progressed = false;
    while (!input_.empty()) {
      QueuedInput& front = input_.front();
      const ssize_t n =
          ::write(master_.fd, front.bytes->data() + front.written, front.bytes->size() - front.written);
      if (n > 0) {
        progressed = true;
        front.written += static_cast<size_t>(n);
        if (front.written == front.bytes->size()) {
          give_back_input(front.reserved);
          input_.pop_front();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_until_writable();
        break;
      }
      drop_input(n < 0 ? fmt::format("writing to its terminal: {}", std::strerror(errno))
                       : std::string("its terminal takes nothing"));
      return;
    }
    if (progressed) input_budget_->refusing.store(false);
  }

  void wait_until_writable() {
    if (want_write_->exchange(true)) return;  // asked already; the reader answers that
    if (wake_.valid()) {
      ssize_t w = ::write(wake_.get(), "x", 1);
      (void)w;
    }
  }

  // Input that can no longer reach the program.
  void drop_input(std::string_view why) {
    if (input_.empty()) return;
    uint64_t bytes = 0;
    for (auto& queued : input_) {
      bytes += queued.bytes->size() - queued.written;
      give_back_input(queued.reserved);
    }
    input_.clear();
    slog()->info("session {}: {} bytes of input its program did not read are dropped: {}", id_, bytes, why);
  }

  // ---- ending ----

  // Asks the program to end: a hang-up, and SIGKILL to its process group
  // when it is still there after the grace period. The session stops once
  // the program is gone; true when it is already.
  bool kill_child() {
    ender_.end();
    if (!ender_.valid() || exit_recorded_ || pending_exit_) {
      // Nothing waits for a program that has ended or was never ours.
      if (!ender_.valid() && !exit_recorded_ && !pending_exit_ && pid_ > 0) ::kill(pid_, SIGHUP);
      finish_kill();
      return true;
    }
    ending_ = true;
    drop_input("the session is being killed");
    return false;
  }

  void finish_kill() {
    killed_ = true;
    broadcast_event(event::Removed{});
  }

  // The program and its output have ended: the record and the screen stay,
  // the pseudo-terminal goes. False when no thread would serve the session
  // then; it keeps its own.
  bool give_back_terminal() {
    if (!ended_sessions()) return false;
    term_->set_pty_writer([](std::string_view) {});
    drop_input("its program has ended");
    master_ = PtyMaster{};
    ender_ = ChildEnd{};
    slog()->debug("session {}: program ended, terminal closed", id_);
    return true;
  }

  void resume_reading() {
    // A reader that was asked to stop and has not yet answered may still be
    // running: its answer starts the new reader.
    if (reader_stopping_) return;
    stop_->store(false);
    if (pty_eof_seen_ || wake_.valid()) return;
    auto started = start_reader(id_, master_.fd, self_, stop_, want_write_, setup_);
    if (started)
      wake_ = std::move(*started);
    else
      slog()->warn("session {}: cannot read the PTY again: {}", id_, chain_text(started.error()));
  }

  // Returns true when the session must stop (killed while freezing).
  bool freeze(async::Receiver<SessionMessage>& rx, std::shared_ptr<async::OneshotSender<Result<FrozenSession>>> to) {
    if (wake_.valid()) {
      if (!reader_stopping_) {
        reader_stopping_ = true;
        stop_->store(true, std::memory_order_release);
        ssize_t w = ::write(wake_.get(), "x", 1);
        (void)w;
      }
      const auto deadline = Clock::now() + setup_.freeze_reader_wait;
      for (;;) {
        auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        auto r = rx.recv_blocking_for(left);
        if (!r.value) {
          // The reader may still be running, so no second reader starts
          // beside it. The flag stays set: it stops as soon as it looks, and
          // its late ReaderStopped starts the new one.
          reply(to, Result<FrozenSession>(err("the PTY reader did not stop in time")));
          return false;
        }
        SessionMessage& m = *r.value;
        if (std::holds_alternative<ReaderStopped>(m)) {
          reader_stopped();
          break;
        }
        if (std::holds_alternative<PtyEof>(m)) {
          on_eof();
          break;
        }
        if (auto* c = std::get_if<SessionCommand>(&m)) {
          if (std::holds_alternative<cmd::KillChild>(*c)) {
            // Nothing can reach this session any more once it is killed:
            // end it rather than serve forever.
            reply(to, Result<FrozenSession>(err("killed while freezing")));
            return kill_child();
          }
        }
        handle(std::move(m));
      }
    }
    reply(to, frozen());
    return false;
  }

  void reader_stopped() {
    reader_stopping_ = false;
    wake_.reset();
  }

  Result<FrozenSession> frozen() {
    // The next daemon gets the size the controller asked for last.
    apply_pending_resize();
    // Input still queued stays with this process: what the master takes
    // now goes, the rest is said, not lost unseen.
    drain_input();
    if (!input_.empty()) {
      uint64_t waiting = 0;
      for (const auto& queued : input_) waiting += queued.bytes->size() - queued.written;
      slog()->warn("session {}: {} bytes of input its program has not read are not carried if the upgrade goes ahead",
                   id_, waiting);
    }
    Fd mem = MQ_TRY(create_memfd(fmt::format("marrowquill-session-{}", id_)));
    bool write_failed = false;
    auto st = codec_.encode(*term_, [&](std::span<const uint8_t> piece) {
      while (!piece.empty()) {
        ssize_t n = ::write(mem.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_failed = true;
          return false;
        }
        piece = piece.subspan(static_cast<size_t>(n));
      }
      return true;
    });
    if (!st) return std::move(st).error().context("encoding the snapshot");
    // An ended session carries no terminal.
    Fd dup;
    if (master_.fd >= 0) {
      dup = MQ_TRY(dup_cloexec(master_.fd));
      MQ_TRY(set_cloexec(dup.get(), false));
    }
    MQ_TRY(set_cloexec(mem.get(), false));
    FrozenSession f;
    f.info = SessionInfo(*live_.borrow());
    f.id = id_;
    f.pid = static_cast<uint32_t>(pid_);
    f.master_fd = std::move(dup);
    f.snapshot_fd = std::move(mem);
    f.output_offset = output_offset_;
    f.pending_exit = pending_exit_;
    f.exit_recorded = exit_recorded_;
    f.pty_eof_seen = pty_eof_seen_;
    f.renamed = renamed_;
    return f;
  }

  uint64_t id_;
  MessageSender self_;
  PtyMaster master_;
  async::WatchSender<SessionInfo> live_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // Shared with the reader: set when input waits for the master to take it.
  std::shared_ptr<std::atomic<bool>> want_write_;
  std::shared_ptr<InputBudget> input_budget_;
  std::deque<QueuedInput> input_;
  pid_t pid_;
  ChildEnd ender_;
  Fd wake_;
  SessionSetup setup_;
  const SnapshotCodec& codec_;
  // The size of the last snapshot encoded, to size the next one's buffer.
  size_t snapshot_size_hint_ = 0;
  std::unique_ptr<vt::Terminal> term_;
  PendingEvents pending_;
  std::optional<PendingExit> pending_exit_;
  uint64_t output_offset_;
  bool exit_recorded_;
  bool pty_eof_seen_;
  // The title was given by a rename: the program no longer sets it.
  bool renamed_;
  // The reader was told to stop and has not said it has.
  bool reader_stopping_ = false;
  // Killed: waiting for the program and its process group to be gone.
  bool ending_ = false;
  bool killed_ = false;
  std::optional<uint64_t> controller_;
  std::map<uint64_t, ViewerEntry> viewers_;
  // The controller's latest size while it waits for `next_resize_`.
  std::optional<RequestedSize> pending_resize_;
  Clock::time_point next_resize_{};
};

Result<std::unique_ptr<vt::Terminal>> session_terminal(InitialState& s, uint16_t cols, uint16_t rows) {
  std::unique_ptr<vt::Terminal> term;
  if (s.restored.valid()) {
    term = s.restored.get();
    if (!term) return err("no terminal for the carried session");
  } else {
    term = MQ_TRY(create_terminal(cols, rows));
  }
  MQ_TRY(set_terminal_limits(*term));
  return term;
}

// A restored session's pty reader and child waiter, started on its own
// thread: an upgrade starts every session at once, and three thread starts
// per session on one thread added up.
Status start_restored_helpers(InitialState& s) {
  if (!s.pending_exit && !s.exit_recorded) {
    Status watching = ok();
    if (is_own_child(s.pid)) {
      auto waiter = start_pty_waiter(s.id, s.pid, sink_of(*s.self), s.ender);
      if (!waiter) watching = std::move(waiter).error();
    } else {
      slog()->warn("session {}: its program (process {}) is no longer a child of this daemon; its end will be seen, "
                   "its exit status will not be known",
                   s.id, s.pid);
      watching = start_adopted_child_watcher(s.id, s.pid, sink_of(*s.self), s.ender);
    }
    if (!watching) {
      s.ender = ChildEnd{};  // nobody serves it
      return watching;
    }
  }
  if (!s.pty_eof_seen) s.wake = MQ_TRY(start_reader(s.id, s.master.fd, *s.self, s.stop, s.want_write, s.setup));
  return ok();
}

boost::asio::awaitable<void> serve_ended(std::unique_ptr<SessionActor> actor, async::Receiver<SessionMessage> rx) {
  co_await actor->serve_ended(rx);
}

void session_thread(InitialState s, uint16_t cols, uint16_t rows) {
  name_thread(fmt::format("session-{}", s.id));
  // A new session's events must follow its Created, which the spawner sends
  // once this thread exists: a program that exits at once would otherwise be
  // seen to exit before it was created.
  if (s.created_sent.valid()) s.created_sent.wait();
  // Nobody can reach this session: its child must not run on unseen. The
  // child's waiter, where there is one, reaps it.
  auto abandon = [&](std::string_view what, const Error& why) {
    slog()->warn("session {}: {}: {}", s.id, what, chain_text(why));
    if (s.ender.valid())
      s.ender.end();
    else if (s.pid > 0 && !s.exit_recorded && !s.pending_exit)
      ::kill(s.pid, SIGHUP);
  };
  if (s.restored.valid()) {
    if (auto st = start_restored_helpers(s); !st) return abandon("cannot read its terminal", st.error());
  }
  auto term = session_terminal(s, cols, rows);
  if (!term) return abandon("terminal init failed", term.error());
  auto rx = std::move(*s.rx);
  auto actor = std::make_unique<SessionActor>(s, std::move(*term));
  if (actor->run(rx)) {
    namespace asio = boost::asio;
    async::spawn(asio::make_strand(*ended_sessions()), "serve_ended", serve_ended(std::move(actor), std::move(rx)));
  }
}

Status start_session_thread(InitialState s, uint16_t cols, uint16_t rows) {
  try {
    std::thread([s = std::move(s), cols, rows]() mutable { session_thread(std::move(s), cols, rows); }).detach();
  } catch (const std::system_error& e) {
    return Error::system(e.code().value());
  }
  return ok();
}

}  // namespace

std::string cap_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  text.resize(utf8::floor_boundary(text, max));
  return text;
}

void log_shortened_list(std::string_view list, std::size_t kept, std::size_t all, std::string_view records) {
  slog()->warn("a {} holds {} of {} {}: no more fit one frame", list, kept, all, records);
}

Status queue_session_list(std::vector<SessionInfo> sessions,
                          const std::function<Status(std::vector<SessionInfo>)>& queue) {
  auto cut = [](SessionInfo& s, std::size_t max) {
    for (std::string* text : {&s.title, &s.command}) *text = cap_text(std::move(*text), max);
    for (auto* text : {&s.cwd, &s.controller_name, &s.profile})
      if (*text) **text = cap_text(std::move(**text), max);
  };
  return queue_list_in_one_frame(std::move(sessions), cut, queue, "session list", "sessions");
}

bool queue_to_viewer(ViewerEntry& entry, ViewerItem item, uint64_t weight) {
  uint64_t total = entry.queued_bytes->fetch_add(weight) + weight;
  if (total > kLagLimit) return false;
  if (!entry.queue || !entry.queue->send(std::move(item)).ok()) return false;
  return true;
}

SessionInfo session_info(const SessionHandle& handle) { return handle.shared.get(); }

bool send_command(const SessionHandle& handle, SessionCommand command) {
  return handle.sender.send(SessionMessage(std::move(command))).ok();
}

Status send_input(const SessionHandle& handle, SharedBytes bytes, uint64_t viewer) {
  if (!bytes || bytes->empty()) return ok();
  InputBudget& budget = *handle.input;
  const uint64_t size = bytes->size();
  const uint64_t before = budget.queued.fetch_add(size, std::memory_order_acq_rel);
  if (before + size > kInputQueueMax) {
    budget.queued.fetch_sub(size, std::memory_order_acq_rel);
    if (!budget.refusing.exchange(true))
      slog()->warn("session {}: the program is not reading its input ({} bytes wait): input is refused until it reads",
                   handle.id, before);
    return Error(fmt::format("session {} is not reading its input ({} bytes wait): {} bytes refused", handle.id,
                             before, size),
                 ErrorKind::Refused);
  }
  if (!send_command(handle, cmd::Input{std::move(bytes), viewer, size})) {
    budget.queued.fetch_sub(size, std::memory_order_acq_rel);
    return Error(fmt::format("session {} has ended", handle.id), ErrorKind::Stopped);
  }
  return ok();
}

Result<SessionHandle> spawn_session(SpawnRequest req, EventSender events, SessionSetup setup,
                                    const std::function<void(const SessionHandle&)>& before_created) {
  req.cols = std::min(req.cols, kMaxTerminalCols);
  req.rows = std::min(req.rows, kMaxTerminalRows);
  PreparedSpawn prepared = prepare_spawn(req, current_environment());
  SpawnedChild child = MQ_TRY(spawn_child(prepared.command, req.cols, req.rows));

  SessionInfo info;
  info.id = req.id;
  info.title = prepared.title;
  info.command = prepared.command_text;
  info.cwd = req.cwd;
  info.cols = req.cols;
  info.rows = req.rows;
  info.created_unix_ms = unix_millis();
  info.sandbox = req.sandbox;
  info.profile = req.profile;
  cap_record(info);

  auto [live, shared] = async::watch(info);
  auto [tx, rx] = async::unbounded<SessionMessage>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto want_write = std::make_shared<std::atomic<bool>>(false);
  // The child runs: from here on a failure ends it, and its waiter reaps it.
  auto ender = start_pty_waiter(req.id, child.pid, sink_of(tx));
  if (!ender) {
    end_child_now(child.pid);
    return std::move(ender).error();
  }
  auto wake = start_reader(req.id, child.master.get(), tx, stop, want_write, setup);
  if (!wake) {
    ender->end();
    return std::move(wake).error();
  }

  InitialState s;
  s.id = req.id;
  s.rx = std::move(rx);
  s.self = tx;
  s.master = shared_master(std::move(child.master));
  s.live = std::move(live);
  s.events = events;
  s.stop = stop;
  s.want_write = want_write;
  auto input = std::make_shared<InputBudget>();
  s.input = input;
  s.pid = child.pid;
  s.ender = *ender;
  s.wake = std::move(*wake);
  s.setup = std::move(setup);
  std::promise<void> created;
  s.created_sent = created.get_future().share();
  if (auto st = start_session_thread(std::move(s), req.cols, req.rows); !st) {
    ender->end();
    return std::move(st).error();
  }

  SessionHandle handle{std::move(tx), std::move(shared), req.id, std::move(input), *ender};
  if (before_created) before_created(handle);
  events.send(EventItem{req.id, event::Created{info}});
  created.set_value();
  return handle;
}

struct RestoredSession::Pending {
  InitialState state;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

RestoredSession::RestoredSession(SessionHandle handle, std::unique_ptr<Pending> pending, pid_t pid, bool reaped)
    : handle_(std::move(handle)), pending_(std::move(pending)), pid_(pid), child_reaped_(reaped) {}
RestoredSession::RestoredSession(RestoredSession&&) noexcept = default;
RestoredSession& RestoredSession::operator=(RestoredSession&&) noexcept = default;
RestoredSession::~RestoredSession() = default;

Result<RestoredSession> RestoredSession::prepare(FrozenSession f, TerminalToCome terminal, EventSender events,
                                                 SessionSetup setup) {
  if (!terminal.valid()) return err("no terminal for the carried session");
  if (f.master_fd.valid()) {
    MQ_TRY(set_cloexec(f.master_fd.get(), true));
    // An older daemon may have left it blocking.
    MQ_TRY(set_nonblocking(f.master_fd.get()));
  }
  // Made before its waiter, which the session's own thread starts: a kill
  // reaches the program from the first moment the session is listed.
  ChildEnd ender;
  if (!f.pending_exit && !f.exit_recorded) ender = MQ_TRY(ChildEnd::create());
  f.snapshot_fd.reset();

  SessionInfo info = f.info;
  // A daemon from before the record said so carried the choice beside it.
  info.renamed = info.renamed || f.renamed;
  info.controller.reset();
  info.controller_name.reset();
  cap_record(info);
  auto [live, shared] = async::watch(info);
  auto [tx, rx] = async::unbounded<SessionMessage>();
  auto pending = std::make_unique<Pending>();
  pending->cols = info.cols;
  pending->rows = info.rows;
  InitialState& s = pending->state;
  s.id = f.id;
  s.rx = std::move(rx);
  s.self = tx;
  s.master = shared_master(std::move(f.master_fd));
  s.live = std::move(live);
  s.events = std::move(events);
  s.stop = std::make_shared<std::atomic<bool>>(false);
  s.pid = static_cast<pid_t>(f.pid);
  s.ender = ender;
  s.input = std::make_shared<InputBudget>();
  s.setup = std::move(setup);
  s.restored = std::move(terminal);
  s.output_offset = f.output_offset;
  s.pending_exit = f.pending_exit;
  s.exit_recorded = f.exit_recorded;
  s.pty_eof_seen = f.pty_eof_seen;
  s.renamed = info.renamed;
  return RestoredSession(SessionHandle{std::move(tx), std::move(shared), f.id, s.input, std::move(ender)},
                         std::move(pending), s.pid, f.pending_exit || f.exit_recorded);
}

Status RestoredSession::start() {
  if (!pending_) return err("session {} already started", handle_.id);
  auto pending = std::move(pending_);
  return start_session_thread(std::move(pending->state), pending->cols, pending->rows);
}

}  // namespace mq::daemon
