#include "daemon/cli/attach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "daemon/cc/prompt.hpp"
#include "daemon/cli/title_filter.hpp"
#include "daemon/core/fdutil.hpp"
#include "daemon/session/modal.hpp"
#include "daemon/session/overlay.hpp"
#include "daemon/session/snapshot.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/base/product.hpp"

namespace mq::local {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using daemon::Modal;
namespace cc = daemon::cc;
using LocalSocket = asio::local::stream_protocol::socket;

constexpr uint64_t kSnapshotReserveLimit = 64ull << 20;

std::optional<std::pair<uint16_t, uint16_t>> stdout_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::pair<uint16_t, uint16_t>{ws.ws_col, ws.ws_row};
}

namespace {

enum class Sink : uint8_t { kFile, kSocket };

// All of `bytes` into `fd`, which the runtime may have made non-blocking:
// while it is full, poll waits for room. A socket is written with send, so
// that a peer that went away is an error, not SIGPIPE. Errors: `what`.
Status write_whole(int fd, Sink sink, std::span<const uint8_t> bytes, const char* what) {
  while (!bytes.empty()) {
    ssize_t n = sink == Sink::kSocket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                      : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return Error::from_errno(what);
      continue;
    }
    if (n < 0) return Error::from_errno(what);
    bytes = bytes.subspan(std::size_t(n));
  }
  return ok();
}

}  // namespace

async::OneshotReceiver<Status> copy_stdin_to_socket(int socket, std::size_t chunk_bytes) {
  auto [done_tx, done_rx] = async::oneshot<Status>();
  auto own = daemon::dup_cloexec(socket);
  if (!own) {
    (void)done_tx.send(std::move(own).error().context("copying standard input"));
    return std::move(done_rx);
  }
  std::thread([done = std::move(done_tx), fd = std::move(*own), chunk_bytes]() mutable {
    Status outcome = ok();
    for_each_stdin_chunk(
        chunk_bytes,
        [&](std::span<const uint8_t> chunk) {
          // The end of input ends only the sending side: the replies to
          // what was sent still come back.
          if (chunk.empty()) {
            ::shutdown(fd.get(), SHUT_WR);
            return false;
          }
          outcome = write_whole(fd.get(), Sink::kSocket, chunk, "writing to the daemon");
          return outcome.ok();
        },
        [&](Error e) { outcome = std::move(e); });
    (void)done.send(std::move(outcome));
  }).detach();
  return std::move(done_rx);
}

std::string session_exited_message(uint64_t session, std::optional<int32_t> status) {
  if (!status) return "session ended";
  if (*status == 0) return "session exited";
  const std::string& product = product_name();
  return fmt::format("session {} exited with status {}; `{} attach {}` shows its last screen, `{} ls` its state",
                     session, *status, product, session, product);
}

namespace {

// ---- what the pump waits for, all on one channel ----

// Connections are numbered, so that whatever an earlier connection's readers
// still deliver after a re-attach is recognised and dropped.
struct StreamFrameMsg {
  uint64_t generation = 0;
  // Nothing: the stream ended. An error from the framing: the stream is
  // unusable (too large, not a message).
  std::optional<Result<InMessage>> frame;
};
struct EventMsg {
  uint64_t generation = 0;
  Result<Reply> reply;
};
// The events connection, made once the pump runs.
struct EventsMsg {
  uint64_t generation = 0;
  ControlClient client;
};
struct StdinMsg {
  Result<Bytes> data;  // empty: standard input ended
};
struct WinchMsg {};
struct PaintedMsg {
  std::string bytes;
};
struct SignalMsg {
  int signo = 0;
};
using PumpMsg = std::variant<StreamFrameMsg, EventMsg, EventsMsg, StdinMsg, WinchMsg, PaintedMsg, SignalMsg>;
using PumpSender = async::UnboundedSender<PumpMsg>;

// Reads standard input on a thread of its own with blocking reads: the
// descriptor is often shared with standard output and the shell, so it is
// never switched to non-blocking mode. An eventfd wakes the thread to stop.
class StdinReader {
 public:
  explicit StdinReader(PumpSender tx) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this, tx = std::move(tx)] { run(tx); });
  }
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;
  ~StdinReader() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

 private:
  void run(const PumpSender& tx) {
    Bytes buf(kAttachInputBytes);
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)tx.send(StdinMsg{Error::system()});
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)tx.send(StdinMsg{Error::system()});
        return;
      }
      (void)tx.send(StdinMsg{Bytes(buf.begin(), buf.begin() + n)});
      if (n == 0) return;
    }
  }

  int wake_;
  std::thread thread_;
};

// The terminal on standard input, opened again: a descriptor of its own,
// which the runtime may put into non-blocking mode without touching the
// one the shell shares. Nothing when it cannot be opened as the same
// terminal.
std::optional<int> reopen_stdin_terminal() {
  char name[256];
  if (::ttyname_r(STDIN_FILENO, name, sizeof name) != 0) return std::nullopt;
  int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat ours {}, theirs {};
  if (::fstat(fd, &ours) != 0 || ::fstat(STDIN_FILENO, &theirs) != 0 || ours.st_rdev != theirs.st_rdev) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Reads the terminal on the runtime: the thread that wakes for a key sends
// it on, with no other thread to hand it to.
awaitable<void> read_terminal(std::shared_ptr<asio::posix::stream_descriptor> tty, PumpSender tx) {
  Bytes buf(kAttachInputBytes);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await tty->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && ec != asio::error::eof) {
      (void)tx.send(StdinMsg{Error(ec.message())});
      co_return;
    }
    (void)tx.send(StdinMsg{Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n))});
    if (ec || n == 0) co_return;  // the empty chunk is the end of input
  }
}

awaitable<void> forward_signals(std::shared_ptr<asio::signal_set> signals, PumpSender tx, bool winch) {
  for (;;) {
    boost::system::error_code ec;
    int signo = co_await signals->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (winch)
      (void)tx.send(WinchMsg{});
    else
      (void)tx.send(SignalMsg{signo});
  }
}

// A terminal as it starts: what the first paint takes the terminal's modes
// to be, and what the end of the attach goes back to.
daemon::TerminalModes fresh_terminal_modes() {
  daemon::TerminalModes fresh;
  fresh.autowrap = true;
  return fresh;
}

// Follows the modes that what was written to the terminal (the session's
// output, paints, a prompt's frames) left it in: a repaint starts from them,
// and the end of the attach knows the screen and origin mode to leave.
class TerminalTracker {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) step(c);
  }
  const daemon::TerminalModes& modes() const { return modes_; }
  bool alternate() const { return modes_.alternate_screen; }
  bool origin() const { return origin_; }

 private:
  enum class State { Ground, Escape, Csi };
  void step(char c) {
    switch (state_) {
      case State::Ground:
        if (c == '\x1b') state_ = State::Escape;
        return;
      case State::Escape:
        state_ = State::Ground;
        if (c == '[') {
          state_ = State::Csi;
          params_.clear();
          marker_ = 0;
          intermediate_ = 0;
        } else if (c == '=' || c == '>') {
          modes_.keypad = c == '=';
        } else if (c == 'c') {
          modes_ = fresh_terminal_modes();
          origin_ = false;
        } else if (c == '\x1b') {
          state_ = State::Escape;
        }
        return;
      case State::Csi:
        if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
          if (params_.size() < 64) params_ += c;
        } else if (c >= '<' && c <= '?' && params_.empty() && !marker_) {
          marker_ = c;
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediate_ = c;
        } else {
          if (c >= 0x40 && c <= 0x7E) dispatch(c);
          state_ = c == '\x1b' ? State::Escape : State::Ground;
        }
        return;
    }
  }
  void dispatch(char final) {
    if (!marker_ && intermediate_ == ' ' && final == 'q') {
      const int style = first_param();
      if (style < 0 || style > 6) return;
      modes_.cursor_style = uint8_t(style);
      if (style > 0) modes_.cursor_blink = style % 2 == 1;
      return;
    }
    if (intermediate_ || (final != 'h' && final != 'l') || (marker_ && marker_ != '?')) return;
    const bool on = final == 'h';
    std::string_view rest = params_;
    while (!rest.empty()) {
      auto end = rest.find(';');
      int n = 0;
      for (char d : rest.substr(0, end)) n = d >= '0' && d <= '9' ? std::min(n * 10 + (d - '0'), 100000) : n;
      if (marker_) {
        apply_dec(n, on);
      } else if (n == 4) {
        modes_.insert = on;
      } else if (n == 20) {
        modes_.newline = on;
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  int first_param() const {
    int n = 0;
    for (char d : params_) {
      if (d < '0' || d > '9') break;
      n = std::min(n * 10 + (d - '0'), 100000);
    }
    return n;
  }
  void apply_dec(int n, bool on) {
    using M = daemon::TerminalModes;
    static constexpr std::pair<int, bool M::*> kModes[] = {
        {1, &M::cursor_keys},        {5, &M::reverse_video},      {7, &M::autowrap},
        {9, &M::mouse_x10},          {12, &M::cursor_blink},      {45, &M::reverse_wrap},
        {47, &M::alternate_screen},  {66, &M::keypad},            {1000, &M::mouse_normal},
        {1002, &M::mouse_button},    {1003, &M::mouse_any},       {1004, &M::focus_events},
        {1005, &M::mouse_utf8},      {1006, &M::mouse_sgr},       {1007, &M::alternate_scroll},
        {1015, &M::mouse_urxvt},     {1016, &M::mouse_sgr_pixels}, {1047, &M::alternate_screen},
        {1049, &M::alternate_screen}, {2004, &M::bracketed_paste}, {2027, &M::grapheme_clusters},
    };
    if (n == 6) origin_ = on;
    for (const auto& [number, field] : kModes)
      if (number == n) modes_.*field = on;
  }
  State state_ = State::Ground;
  std::string params_;
  char marker_ = 0;
  char intermediate_ = 0;
  daemon::TerminalModes modes_ = fresh_terminal_modes();
  bool origin_ = false;
};

// Tells a terminal that shows itself. Every paint carries a mark of this
// attach's own, a string that terminals ignore; it comes back in the
// session's output only when what this terminal shows feeds the session: the
// terminal runs inside it, or inside another session that shows it. Left to
// run, such a loop paints every byte again as soon as it comes back.
class LoopMark {
 public:
  LoopMark() {
    std::random_device random;
    token_ = fmt::format("{}-loop-{:08x}{:08x}", product_name(), random(), random());
  }
  // An operating system command of a number no terminal uses.
  std::string sequence() const { return "\x1b]7771;" + token_ + "\x1b\\"; }
  // True once the mark has come back in the output seen so far (a mark cut
  // between two chunks included).
  bool returned_in(std::string_view output) {
    carried_ += output;
    const bool found = carried_.find(token_) != std::string::npos;
    if (carried_.size() >= token_.size()) carried_.erase(0, carried_.size() - (token_.size() - 1));
    return found;
  }

 private:
  std::string token_;
  std::string carried_;
};

// The local terminal's side, made once and kept across re-attaches.
struct TerminalIo {
  PumpSender tx;
  async::Receiver<PumpMsg> rx;
  std::shared_ptr<asio::signal_set> winch;
  std::shared_ptr<asio::signal_set> ends;
  std::unique_ptr<StdinReader> stdin_reader;  // when the terminal could not be opened again
  std::shared_ptr<asio::posix::stream_descriptor> tty;
  TerminalTracker screen;
  LoopMark loop_mark;
  // Keys typed while no session stream was there (between re-attaches),
  // sent as soon as the next one is.
  Bytes held_keys;

  TerminalIo(std::pair<PumpSender, async::Receiver<PumpMsg>> channel) :
      tx(std::move(channel.first)), rx(std::move(channel.second)) {}
  ~TerminalIo() {
    boost::system::error_code ec;
    if (winch) winch->cancel(ec);
    if (ends) ends->cancel(ec);
    stop_input();
  }
  void stop_input() {
    boost::system::error_code ec;
    if (tty) tty->close(ec);
    tty.reset();
    stdin_reader.reset();
  }
};

// Every write to the terminal is complete before the next thing happens.
Status write_stdout(std::string_view bytes) {
  return write_whole(STDOUT_FILENO, Sink::kFile,
                     std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "writing to the terminal");
}


// Puts every mode back to a fresh terminal's, and leaves the alternate
// screen when the session left the terminal on it. The modes shells and
// their programs rely on are written whatever the terminal seems to hold;
// the rest only where the session changed them.
std::string fresh_terminal_sequence(const TerminalTracker& terminal) {
  using M = daemon::TerminalModes;
  const M fresh = fresh_terminal_modes();
  const M every_one_changed = daemon::every_mode_changed(fresh);
  M from = terminal.modes();
  for (bool M::*field : {&M::insert, &M::cursor_keys, &M::keypad, &M::autowrap, &M::mouse_normal, &M::mouse_button,
                         &M::mouse_any, &M::mouse_utf8, &M::mouse_sgr, &M::bracketed_paste})
    from.*field = every_one_changed.*field;
  std::string out;
  daemon::dec_mode_sequence(from, fresh, out);
  if (terminal.alternate()) out += "\x1b[?1049l";
  return out;
}

// Scroll region, margins, tab stops and character sets back to a fresh
// terminal's, with the cursor where it was, so that what is printed next goes
// below the session's last line. The resets that home the cursor come
// between saving and restoring it; the restore brings back the pen, the
// character sets and origin mode as they were saved, so those are reset
// after it. Origin mode is left only when it was on: that homes the cursor,
// which then goes to the last row.
std::string fresh_layout_sequence(const TerminalTracker& terminal) {
  const auto size = stdout_size().value_or(std::pair<uint16_t, uint16_t>{80, 24});
  std::string out = "\x1b" "7";
  daemon::neutral_layout(out);
  out += "\x1b[3g";
  for (int x = 8; x < size.first; x += 8) out += fmt::format("\x1b[{}G\x1bH", x + 1);
  out += "\x1b" "8";
  if (terminal.origin()) out += fmt::format("\x1b[?6l\x1b[{};1H", size.second);
  out += "\x1b[0m";
  out += daemon::kNeutralCharsets;
  return out;
}

// The session stream's connection, shared by its reader task and the pump.
struct StreamConn {
  explicit StreamConn(LocalSocket s) : socket(std::move(s)), chunk(kReadChunkBytes) {}
  LocalSocket socket;
  Bytes chunk;
  FrameDecoder decoder;
};

awaitable<void> read_stream_frames(std::shared_ptr<StreamConn> conn, uint64_t generation, PumpSender tx) {
  for (;;) {
    if (auto next = conn->decoder.next()) {
      bool failed = !next->ok();
      (void)tx.send(StreamFrameMsg{generation, std::move(next)});
      if (failed) co_return;
      continue;
    }
    boost::system::error_code ec;
    std::size_t n =
        co_await conn->socket.async_read_some(asio::buffer(conn->chunk), asio::redirect_error(use_awaitable, ec));
    if (n > 0) conn->decoder.feed(std::span<const uint8_t>(conn->chunk.data(), n));
    if (ec || n == 0) {
      (void)tx.send(StreamFrameMsg{generation, std::nullopt});
      co_return;
    }
  }
}

awaitable<void> read_events(ControlClient client, uint64_t generation, PumpSender tx) {
  for (;;) {
    auto reply = co_await client.read_reply_frame();
    bool failed = !reply.ok();
    (void)tx.send(EventMsg{generation, std::move(reply)});
    if (failed) co_return;
  }
}

awaitable<Status> send_stream_input(StreamConn& conn, const StreamInput& input) {
  Bytes out;
  if (auto s = queue_stream_input(out, input); !s) co_return s;
  boost::system::error_code ec;
  co_await asio::async_write(conn.socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return ok();
}

// The connection for join-approval events and the answers to them, asked
// for the pending ones at once. Nothing when it cannot be set up, or when an
// explicit socket names a daemon the caller chose for the stream alone.
awaitable<std::optional<ControlClient>> connect_events(const StateLocation& location) {
  if (location.daemon_socket) co_return std::nullopt;
  const Request asks[] = {req::ListApprovals{}, req::GithubStatus{}};
  auto events = co_await ControlClient::connect(location, asks);
  if (!events) co_return std::nullopt;
  co_return std::move(*events);
}

// The first paint needs the stream alone: the events connection is made
// while the snapshot arrives and handed to the pump when it is ready.
awaitable<void> deliver_events(StateLocation location, uint64_t generation, PumpSender tx) {
  auto events = co_await connect_events(location);
  if (!events) co_return;
  ControlClient client = std::move(*events);
  if (auto sent = tx.send(EventsMsg{generation, client}); !sent) client.abort();
}

struct PumpEnd {
  enum Kind { Finished, Lost, Signalled } kind = Finished;
  std::string reason;
  int signo = 0;
};

PumpEnd finished(std::string reason) { return {PumpEnd::Finished, std::move(reason), 0}; }
// The one end of an attach that is a failure.
constexpr const char* kDaemonGone = "the daemon went away";
PumpEnd lost() { return {PumpEnd::Lost, {}, 0}; }

// A read of the terminal cut at the detach key: the keys before it, and
// whether it was there.
struct TypedKeys {
  Bytes keys;
  bool detach = false;
};
TypedKeys split_at_detach_key(const Bytes& data) {
  auto detach = std::find(data.begin(), data.end(), kDetachKey);
  return {Bytes(data.begin(), detach), detach != data.end()};
}

// What the session is sent of what was typed while no stream was there: a
// screenful of typing, more than anyone types ahead of a screen they cannot
// see; beyond it keys are dropped.
constexpr std::size_t kHeldKeysLimit = 64 << 10;

// Watches the terminal while no session stream is served: the detach key,
// the end of its input (it closed), a read error or a signal ends the
// attach at once. Other keys are held for the next stream; what the last
// stream's readers still deliver is dropped.
awaitable<Result<PumpEnd>> watch_terminal(TerminalIo& io) {
  for (;;) {
    auto msg = co_await io.rx.recv();
    if (!msg) co_return finished("stdin closed");
    if (auto* m = std::get_if<StdinMsg>(&*msg)) {
      if (!m->data) co_return std::move(m->data).error();
      if (m->data->empty()) co_return finished("stdin closed");
      TypedKeys typed = split_at_detach_key(*m->data);
      if (typed.detach) co_return finished("detached");
      const std::size_t room = kHeldKeysLimit - std::min(kHeldKeysLimit, io.held_keys.size());
      io.held_keys.insert(io.held_keys.end(), typed.keys.begin(),
                          typed.keys.begin() + std::ptrdiff_t(std::min(room, typed.keys.size())));
    } else if (auto* m = std::get_if<SignalMsg>(&*msg)) {
      co_return PumpEnd{PumpEnd::Signalled, {}, m->signo};
    } else if (auto* m = std::get_if<EventsMsg>(&*msg)) {
      m->client.abort();
    }
  }
}

class Pump {
 public:
  Pump(AttachConnection conn, TerminalIo& io, const StateLocation& location, uint64_t session, uint64_t generation) :
      io_(io), location_(location), session_(session), generation_(generation),
      stream_(std::make_shared<StreamConn>(std::move(conn.stream.socket))), events_(std::move(conn.events)) {
    stream_->decoder.feed(conn.stream.buffered);
  }

  awaitable<Result<PumpEnd>> run() {
    auto ex = co_await asio::this_coro::executor;
    async::spawn(ex, "read_stream_frames", read_stream_frames(stream_, generation_, io_.tx));
    if (events_)
      async::spawn(ex, "read_events", read_events(*events_, generation_, io_.tx));
    else
      async::spawn(ex, "deliver_events", deliver_events(location_, generation_, io_.tx));
    std::optional<Result<PumpEnd>> end;
    if (!io_.held_keys.empty() && !co_await send_keys(std::exchange(io_.held_keys, {}))) end = lost();
    if (!end) end = co_await loop();
    stop();
    co_return std::move(*end);
  }

 private:
  awaitable<Result<PumpEnd>> loop() {
    for (;;) {
      auto msg = co_await io_.rx.recv();
      if (!msg) co_return finished("stdin closed");
      std::optional<Result<PumpEnd>> end;
      if (auto* m = std::get_if<StreamFrameMsg>(&*msg)) {
        if (m->generation != generation_) continue;
        end = co_await on_stream_frame(std::move(m->frame));
      } else if (auto* m = std::get_if<EventMsg>(&*msg)) {
        if (m->generation != generation_ || !events_) continue;
        end = co_await on_event(std::move(m->reply));
      } else if (auto* m = std::get_if<EventsMsg>(&*msg)) {
        if (m->generation != generation_ || events_) {
          m->client.abort();
          continue;
        }
        events_ = std::move(m->client);
        async::spawn(co_await asio::this_coro::executor, "read_events", read_events(*events_, generation_, io_.tx));
      } else if (auto* m = std::get_if<StdinMsg>(&*msg)) {
        end = co_await on_stdin(std::move(m->data));
      } else if (std::holds_alternative<WinchMsg>(*msg)) {
        co_await on_winch();
      } else if (auto* m = std::get_if<PaintedMsg>(&*msg)) {
        MQ_CO_TRY_VOID(show(m->bytes));
      } else if (auto* m = std::get_if<SignalMsg>(&*msg)) {
        end = PumpEnd{PumpEnd::Signalled, {}, m->signo};
      }
      if (end) co_return std::move(*end);
    }
  }

  awaitable<std::optional<Result<PumpEnd>>> on_stream_frame(std::optional<Result<InMessage>> frame) {
    using Out = std::optional<Result<PumpEnd>>;
    if (!frame || !frame->ok()) co_return Out(lost());
    auto root = (**frame)->root<wire::SessionStreamFrame>();
    if (!root) co_return Out(std::move(root).error());
    auto decoded = read_stream_frame(*root);
    if (!decoded) co_return Out(std::move(decoded).error());
    if (!decoded->has_value()) co_return std::nullopt;
    StreamFrame& f = **decoded;

    if (auto* hello = std::get_if<stream::Hello>(&f)) {
      session_size_ = {hello->info.cols, hello->info.rows};
      exit_status_ = hello->info.exited;
      if (auto s = take_name(hello->info); !s) co_return Out(std::move(s).error());
    } else if (auto* begin = std::get_if<stream::SnapshotBegin>(&f)) {
      snapshot_.emplace();
      feed_.reset();
      painted_ = false;
      // A repaint needs the screens alone: they come first, and are painted
      // as soon as they are in, while the history still streams through
      // the feed, which holds the bytes itself until then. Anything else
      // takes the whole snapshot.
      if (modal_.is_repaint()) {
        feed_ = std::make_unique<daemon::SnapshotFeed>(begin->total_len);
      } else {
        // The announced length is trusted only so far: a wrong one must not
        // exhaust memory before a byte has arrived.
        snapshot_->reserve(std::size_t(std::min<uint64_t>(begin->total_len, kSnapshotReserveLimit)));
      }
    } else if (auto* chunk = std::get_if<stream::SnapshotChunk>(&f)) {
      if (snapshot_ && feed_) {
        if (auto s = feed_screens(chunk->data); !s) co_return Out(std::move(s).error());
      } else if (snapshot_) {
        snapshot_->insert(snapshot_->end(), chunk->data.begin(), chunk->data.end());
      }
    } else if (auto* snap_end = std::get_if<stream::SnapshotEnd>(&f)) {
      if (snapshot_) {
        // Ended before its screens were in: the whole decode names the fault.
        if (feed_ && !painted_) take_bytes_from_feed();
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*snapshot_));
        snapshot_.reset();
        std::string_view tail(reinterpret_cast<const char*>(snap_end->pending.data()), snap_end->pending.size());
        // The paint cancels whatever sequence the terminal was in; the
        // one the program had begun starts again with the pending bytes.
        titles_.reset();
        std::string kept_tail;
        if (renamed_) tail = kept_tail = titles_.filter(tail);
        std::optional<std::string> out;
        if (!painted_) {
          repaint_from_written();
          out = daemon::paint_snapshot(modal_, bytes, tail);
          if (out) *out = marked(std::move(*out));
        } else if (!modal_.is_overlay()) {
          out = std::string(tail);
          if (!feed_->complete())
            log::get("marrowquilld::attach")
                ->warn("the snapshot's history does not read back ({}); the screen was painted from its first part",
                       daemon::fault_name(feed_->failed() ? feed_->fault() : daemon::SnapshotFault::kEndOfStream));
        }
        // A prompt that started while the screens were being painted asked
        // for a fresh snapshot of its own; this one is not kept for it.
        feed_.reset();
        painted_ = false;
        if (out)
          if (auto s = show(*out); !s) co_return Out(std::move(s).error());
      }
      if (exit_status_) co_return Out(finished(session_exited_message(session_, exit_status_)));
    } else if (auto* output = std::get_if<stream::Output>(&f)) {
      std::string chunk(output->data.begin(), output->data.end());
      if (io_.loop_mark.returned_in(chunk))
        co_return Out(Error(fmt::format("what this terminal shows comes back as the output of session {}: the "
                                        "terminal runs inside that session, or inside one that shows it",
                                        session_),
                            ErrorKind::Refused));
      if (renamed_) chunk = titles_.filter(chunk);
      if (auto out = daemon::pass_output(modal_, std::move(chunk)))
        if (auto s = show(*out); !s) co_return Out(std::move(s).error());
    } else if (std::holds_alternative<stream::Resync>(f)) {
      // The next snapshot replaces the screen (after an upgrade or a lag).
      if (modal_.is_passthrough()) modal_.set(Modal::Repaint{});
    } else if (auto* ev = std::get_if<stream::Event>(&f)) {
      if (auto* resized = std::get_if<event::Resized>(&ev->event)) {
        session_size_ = {resized->cols, resized->rows};
        if (overlay_) (void)overlay_->sender.send(daemon::ResizeTerminal{resized->cols, resized->rows});
        auto local = stdout_size();
        if (!local || *local != *session_size_) {
          auto ask = fmt::format("\x1b[8;{};{}t", resized->rows, resized->cols);
          if (auto s = write_stdout(ask); !s) co_return Out(std::move(s).error());
        }
      } else if (auto* exited = std::get_if<event::Exited>(&ev->event)) {
        co_return Out(finished(session_exited_message(session_, exited->status)));
      } else if (std::holds_alternative<event::Removed>(ev->event)) {
        co_return Out(finished("session removed"));
      } else if (auto* retitled = std::get_if<event::TitleChanged>(&ev->event)) {
        if (auto s = co_await on_title_changed(retitled->title); !s) co_return Out(std::move(s).error());
      }
    }
    co_return std::nullopt;
  }

  // Feeds a chunk to the snapshot's reader and paints the screens once
  // they are in (a history that fails to read back after them is reported
  // at the end). A reader that fails before that hands its bytes back, and
  // the whole snapshot's decode names the fault.
  Status feed_screens(std::span<const uint8_t> chunk) {
    const int rc = feed_->feed(chunk);
    if (!painted_ && feed_->screens_ready()) {
      painted_ = true;
      std::unique_ptr<vt::Terminal> screens = feed_->take_screens();
      repaint_from_written();
      if (auto out = daemon::paint_screens(modal_, *screens)) return show(marked(std::move(*out)));
      return ok();
    }
    if (rc != vt::kOk && !painted_) take_bytes_from_feed();
    return ok();
  }

  // What was written to the terminal is known: a repaint starts from the
  // modes it left there, whatever the daemon's resync or a prompt recorded.
  void repaint_from_written() {
    if (modal_.is_repaint()) modal_.set(Modal::Repaint{io_.screen.modes()});
  }

  void take_bytes_from_feed() {
    *snapshot_ = feed_->take_front();
    feed_.reset();
  }

  awaitable<std::optional<Result<PumpEnd>>> on_event(Result<Reply> reply) {
    using Out = std::optional<Result<PumpEnd>>;
    if (reply) {
      if (auto* listed = std::get_if<rep::Sessions>(&*reply)) {
        for (const SessionInfo& info : listed->sessions)
          if (info.id == session_)
            if (auto s = take_name(info); !s) co_return Out(std::move(s).error());
        co_return std::nullopt;
      }
      auto event = as_viewer_event(*reply);
      if (!event) co_return std::nullopt;
      cc::apply_approval_event(prompts_, *event);
    } else {
      // No answer can reach the daemon any more: a prompt left on screen
      // would take the keyboard for nothing, so it goes.
      events_->abort();
      events_.reset();
      prompts_ = {};
    }
    if (!co_await update_prompt()) co_return Out(lost());
    co_return std::nullopt;
  }

  static std::optional<ViewerEvent> as_viewer_event(const Reply& reply) {
    if (auto* e = std::get_if<rep::ApprovalRequested>(&reply)) return ViewerEvent(*e);
    if (auto* e = std::get_if<rep::ApprovalResolved>(&reply)) return ViewerEvent(*e);
    if (auto* e = std::get_if<rep::Approvals>(&reply)) return ViewerEvent(*e);
    if (auto* e = std::get_if<rep::GithubLoginRequested>(&reply)) return ViewerEvent(*e);
    if (auto* e = std::get_if<rep::GithubLoginResolved>(&reply)) return ViewerEvent(*e);
    return std::nullopt;
  }

  // Shows, changes or removes the prompt; false when the stream could not
  // be asked for the fresh snapshot that a start or an end needs.
  awaitable<bool> update_prompt() {
    auto prompt = cc::render_approval_prompt(prompts_);
    if (prompt && !overlay_) {
      auto tx = io_.tx;
      daemon::OverlaySink sink = [tx](std::string frame) { return tx.send(PaintedMsg{std::move(frame)}).ok(); };
      auto started = daemon::start_overlay(std::move(sink), product_name(), prompt->lines, prompt->sgr);
      if (!started) co_return true;  // no thread for the overlay: go on without a prompt
      overlay_ = std::move(*started);
      shown_ = prompt;
      modal_.set(Modal::Overlay{overlay_->sender});
      co_return co_await ask_for_snapshot();
    }
    if (prompt && overlay_) {
      if (prompt != shown_) {
        (void)overlay_->sender.send(daemon::ShowPrompt{prompt->lines, prompt->sgr});
        shown_ = prompt;
      }
      co_return true;
    }
    if (!prompt && overlay_) {
      shown_.reset();
      auto modes = daemon::overlay_state(*overlay_);
      overlay_.reset();
      modal_.set(Modal::Repaint{modes});
      co_return co_await ask_for_snapshot();
    }
    co_return true;
  }

  awaitable<std::optional<Result<PumpEnd>>> on_stdin(Result<Bytes> data) {
    using Out = std::optional<Result<PumpEnd>>;
    if (!data) co_return Out(std::move(data).error());
    if (data->empty()) co_return Out(finished("stdin closed"));
    if (overlay_ && !prompts_.requests.empty()) {
      for (uint8_t b : *data) {
        if (b != 'y' && b != 'Y' && b != 'n' && b != 'N') continue;
        if (events_) {
          Request answer = req::Approve{prompts_.requests.front().id, b == 'y' || b == 'Y'};
          (void)co_await events_->send(answer);
        }
        break;
      }
      co_return std::nullopt;
    }
    TypedKeys typed = split_at_detach_key(*data);
    if (typed.detach && typed.keys.empty()) co_return Out(finished("detached"));
    auto sent = co_await send_keys(std::move(typed.keys));
    if (typed.detach) co_return Out(finished("detached"));
    if (!sent) co_return Out(lost());
    co_return std::nullopt;
  }

  awaitable<Status> send_keys(Bytes keys) {
    StreamInput input = stream::Input{std::move(keys)};
    co_return co_await send_stream_input(*stream_, input);
  }

  awaitable<void> on_winch() {
    auto local = stdout_size();
    if (!local) co_return;
    StreamInput resize = stream::Resize{local->first, local->second, 0, 0};
    (void)co_await send_stream_input(*stream_, resize);
    StreamInput take = stream::TakeControl{};
    if (!session_size_ || *session_size_ != *local) (void)co_await send_stream_input(*stream_, take);
  }

  // A session given a name shows it as the terminal's title in place of
  // its program's titles; one never named leaves the title to its program.
  Status take_name(const SessionInfo& info) {
    if (!info.renamed) return ok();
    if (!renamed_) titles_.reset();
    renamed_ = true;
    return show_name(info.title);
  }

  // The name goes out now, or once the program's string in progress ends.
  Status show_name(std::string_view name) {
    titles_.show_title(name);
    return write_stdout(titles_.filter({}));
  }

  // Once the session is named, every new title is a new name. Before, the
  // title may be the program's or a name just given: the record says which.
  awaitable<Status> on_title_changed(const std::string& title) {
    if (renamed_) co_return show_name(title);
    if (events_) (void)co_await events_->send(Request(req::ListSessions{}));
    co_return ok();
  }

  // A paint with the loop mark, after the cancel that ends whatever sequence
  // the terminal was in.
  std::string marked(std::string paint) const {
    const std::size_t at = !paint.empty() && paint.front() == '\x18' ? 1 : 0;
    paint.insert(at, io_.loop_mark.sequence());
    return paint;
  }

  // Writes the session's screen and output, following the screen it leaves.
  Status show(std::string_view bytes) {
    io_.screen.feed(bytes);
    return write_stdout(bytes);
  }

  // Asks for the full screen again (after a prompt starts or ends).
  awaitable<bool> ask_for_snapshot() {
    StreamInput resync = stream::RequestSnapshot{};
    co_return (co_await send_stream_input(*stream_, resync)).ok();
  }

  void stop() {
    overlay_.reset();
    modal_.set(Modal::Passthrough{});
    snapshot_.reset();
    feed_.reset();
    boost::system::error_code ec;
    stream_->socket.close(ec);
    if (events_) events_->abort();
  }

  TerminalIo& io_;
  StateLocation location_;
  uint64_t session_;
  uint64_t generation_;
  std::shared_ptr<StreamConn> stream_;
  std::optional<ControlClient> events_;
  std::optional<std::pair<uint16_t, uint16_t>> session_size_;
  std::optional<int32_t> exit_status_;
  std::optional<Bytes> snapshot_;
  std::unique_ptr<daemon::SnapshotFeed> feed_;
  // The screens of the snapshot being received were painted.
  bool painted_ = false;
  // The session was given a name: its program's titles are kept from the
  // terminal, whose title is the name.
  bool renamed_ = false;
  TitleFilter titles_;
  Modal modal_ = Modal::repaint(fresh_terminal_modes());
  std::optional<daemon::OverlayHandle> overlay_;
  std::optional<cc::RenderedPrompt> shown_;
  cc::PromptQueue prompts_;
};

// The session this process runs in, as the daemon that started the
// session's program named it in the environment it gave it.
std::optional<uint64_t> enclosing_session() {
  const char* named = std::getenv("MARROWQUILL_SESSION");
  if (!named) return std::nullopt;
  uint64_t id = 0;
  const char* end = named + std::strlen(named);
  auto [at, ec] = std::from_chars(named, end, id);
  if (ec != std::errc() || at != end) return std::nullopt;
  return id;
}

// A process's parent, from /proc; nothing once it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything; the state and the
  // parent follow the last closing one.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// Far more parents than any chain of shells has; the bound only keeps a
// process table that changes under the walk from holding it.
constexpr int kAncestorLimit = 256;

bool runs_beneath(pid_t ancestor) {
  std::optional<pid_t> pid = ::getppid();
  for (int depth = 0; pid && *pid > 1 && depth < kAncestorLimit; ++depth) {
    if (*pid == ancestor) return true;
    pid = parent_of(*pid);
  }
  return false;
}

// A terminal that runs inside the session it attaches to would paint the
// session into itself: every byte painted comes back as the session's
// output, to be painted again, for ever. The session's program, and so this
// process, descends from the daemon that runs it, which tells this daemon's
// session from another's of the same number.
Status refuse_attach_to_itself(const ControlClient& client, uint64_t session) {
  if (enclosing_session() != session) return ok();
  auto daemon = client.daemon_pid();
  if (!daemon || !runs_beneath(*daemon)) return ok();
  return Error(fmt::format("this terminal runs inside session {}: a session cannot be attached inside itself "
                           "(attach it from another terminal)",
                           session),
               ErrorKind::Refused);
}

// `created`, once known, is the session's creation time: a daemon that was
// restarted may have given the id to another session since, which must
// never be shown or typed into as if it were this one.
awaitable<Result<AttachConnection>> connect_attach(const StateLocation& location, uint64_t session,
                                                   std::optional<uint64_t>* created) {
  // A first attach takes whichever session has the id, so its request goes
  // out with the hello; a later one waits until the hello's list shows the
  // same session as before.
  const bool known = created && created->has_value();
  // Inside a session of that number, the daemon is looked at before it is
  // asked for anything.
  const bool after_hello = known || enclosing_session() == session;
  Request request = req::AttachInline{session, 1};
  std::span<const Request> with_hello;
  if (!after_hello) with_hello = std::span(&request, 1);
  MQ_CO_TRY_LET(auto client, co_await ControlClient::connect(location, with_hello));
  if (auto s = refuse_attach_to_itself(client, session); !s) {
    client.abort();
    co_return std::move(s).error();
  }
  if (created) {
    // Ids are never reused within one daemon, so what this connection lists
    // is the session it then attaches to.
    const auto& sessions = client.sessions_at_hello();
    auto same = std::find_if(sessions.begin(), sessions.end(), [&](const SessionInfo& s) { return s.id == session; });
    if (same == sessions.end() || (known && **created != same->created_unix_ms))
      co_return Error(fmt::format("no session {}", session), ErrorKind::NotFound);
    *created = same->created_unix_ms;
  }
  if (after_hello)
    MQ_CO_TRY_VOID(co_await client.send(request));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  if (!std::holds_alternative<rep::AttachInlineOk>(reply)) co_return reply_error(reply);
  auto stream = MQ_CO_TRY(std::move(client).into_stream());

  auto size = stdout_size().value_or(std::pair<uint16_t, uint16_t>{80, 24});
  StreamConn conn(std::move(stream.socket));
  StreamInput take = stream::TakeControl{};
  StreamInput resize = stream::Resize{size.first, size.second, 0, 0};
  MQ_CO_TRY_VOID(co_await send_stream_input(conn, take));
  if (auto s = co_await send_stream_input(conn, resize); !s)
    co_return std::move(s).error();
  co_return AttachConnection{ControlClient::Stream{std::move(conn.socket), std::move(stream.buffered)}, std::nullopt};
}

// Input still queued for the terminal was typed or pasted for the session:
// none of it may reach the shell once the terminal is given back. A paste
// that the terminal is still delivering keeps arriving after one flush, so
// input is read away until the terminal has been quiet for a moment.
void discard_pending_input() {
  const auto until = std::chrono::steady_clock::now() + kInputDrainLimit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, int(kInputQuiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(in.revents & POLLIN)) break;
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
  }
  (void)::tcflush(STDIN_FILENO, TCIFLUSH);
}

// Puts the terminal back: attributes, cursor, modes, screen and layout
// first, then the settings, with what was typed for the session thrown away.
void restore_terminal(const termios& saved, const TerminalTracker& terminal) {
  (void)write_stdout("\x1b[0m\x1b[?25h" + fresh_terminal_sequence(terminal) + fresh_layout_sequence(terminal));
  discard_pending_input();
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

awaitable<Result<AttachConnection>> reattach_after_pause(const StateLocation& location, uint64_t session,
                                                          std::optional<uint64_t>* created) {
  co_await async::sleep_for(kReattachPause);
  co_return co_await connect_attach(location, session, created);
}

awaitable<Result<PumpEnd>> attach_until_end(StateLocation location, uint64_t session, AttachConnection first,
                                             std::optional<uint64_t> created, TerminalIo& io) {
  uint64_t generation = 1;
  std::optional<AttachConnection> conn(std::move(first));
  for (;;) {
    Pump pump(std::move(*conn), io, location, session, generation);
    auto end = co_await pump.run();
    if (!end || end->kind != PumpEnd::Lost) co_return end;

    auto deadline = std::chrono::steady_clock::now() + kReattachLimit;
    conn.reset();
    while (!conn) {
      constexpr std::size_t kTerminalEnded = 0;
      auto won = co_await async::select(watch_terminal(io), reattach_after_pause(location, session, &created));
      if (won.index() == kTerminalEnded) co_return std::move(std::get<kTerminalEnded>(won));
      auto& next = std::get<1>(won);
      if (next) {
        conn.emplace(std::move(*next));
        // The terminal goes back to a fresh one's modes before the new
        // first paint.
        auto fresh = fresh_terminal_sequence(io.screen);
        io.screen.feed(fresh);
        (void)write_stdout(fresh);
        break;
      }
      // No such session any more, or nothing listens on the socket (the
      // daemon stopped): no attempt can succeed. Otherwise the socket is
      // still bound (an upgrade is under way), and the wait goes on.
      bool gone = next.error().is(ErrorKind::NotFound);
      if (gone || std::chrono::steady_clock::now() >= deadline) co_return finished(kDaemonGone);
    }
    ++generation;
  }
}

awaitable<Status> attach_on_strand(StateLocation location, uint64_t session) {
  if (!stdout_size()) co_return Error("`attach` needs a terminal");
  std::optional<uint64_t> created;
  MQ_CO_TRY_LET(auto conn, co_await connect_attach(location, session, &created));

  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    boost::system::error_code ec;
    conn.stream.socket.close(ec);
    if (conn.events) conn.events->abort();
    co_return Error("stdin is not a terminal");
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) co_return Error("cannot put the terminal into raw mode");

  auto ex = co_await asio::this_coro::executor;
  TerminalIo io(async::unbounded<PumpMsg>());
  boost::system::error_code ec;
  io.winch = std::make_shared<asio::signal_set>(ex);
  io.winch->add(SIGWINCH, ec);
  if (ec) {
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    co_return Error(ec.message());
  }
  // Signals that would end the process in raw mode end the attach first,
  // so that the terminal is given back.
  io.ends = std::make_shared<asio::signal_set>(ex);
  for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) io.ends->add(signo, ec);
  async::spawn(ex, "forward_signals", forward_signals(io.winch, io.tx, true));
  async::spawn(ex, "forward_signals", forward_signals(io.ends, io.tx, false));
  if (auto fd = reopen_stdin_terminal()) {
    io.tty = std::make_shared<asio::posix::stream_descriptor>(ex, *fd);
    async::spawn(ex, "read_terminal", read_terminal(io.tty, io.tx));
  } else {
    try {
      io.stdin_reader = std::make_unique<StdinReader>(io.tx);
    } catch (const std::exception& e) {
      restore_terminal(saved, io.screen);
      co_return Error(e.what());
    }
  }

  auto end = co_await attach_until_end(std::move(location), session, std::move(conn), created, io);
  io.stop_input();
  restore_terminal(saved, io.screen);
  if (!end) co_return std::move(end).error();
  if (end->kind == PumpEnd::Signalled) {
    // Ends the process the way the signal would have, terminal restored.
    io.ends->clear(ec);
    std::signal(end->signo, SIG_DFL);
    std::raise(end->signo);
    co_return err("ended by signal {}", end->signo);
  }
  std::fputs(fmt::format("\r\n[{}: {}]\n", product_name(), end->reason).c_str(), stderr);
  if (end->reason == kDaemonGone) co_return Error(end->reason).shown();
  co_return ok();
}

}  // namespace

awaitable<Result<AttachConnection>> open_attach_stream(const StateLocation& location, uint64_t session) {
  auto conn = co_await connect_attach(location, session, nullptr);
  if (conn) conn->events = co_await connect_events(location);
  co_return conn;
}

awaitable<Status> attach_terminal(StateLocation location, uint64_t session) {
  // One strand: the readers of the stream and of the events and the pump
  // share sockets, and the pool behind the client runs several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, attach_on_strand(std::move(location), session), use_awaitable);
}

}  // namespace mq::local
