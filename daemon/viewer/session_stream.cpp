// The session stream's two tasks: the writer serves the queue of one attach
// after another, each new attach a fresh snapshot, and the reader passes the
// viewer's keystrokes, size changes and control requests to the session.
// Both stop for an upgrade's carry and leave their half for the hand-over.
#include "daemon/viewer/session_stream.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/state/carry.hpp"
#include "daemon/viewer/framing.hpp"
#include "daemon/state/viewer_log.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/selector.hpp"
#include "platform/async/spawn.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// What the reader asks of the writer: a fresh picture (the viewer's
// requestSnapshot), or, with `refused`, that the viewer be told its input
// was not taken.
struct ReaderNote {
  std::optional<std::string> refused;
};

enum class WriterStep { Reattach, End, Carry };

// What the two halves of a carried session stream leave for the hand-over.
struct StreamHandOver {
  WriteHalfPtr writer;
  std::optional<std::pair<ReadHalfPtr, Bytes>> reader;
};

// What the session had already queued for this viewer when it froze for an
// upgrade: written before the stream is handed over, so that the next
// process's snapshot follows on from the last output the viewer received.
void take_queued_output(async::Receiver<ViewerItem>& queue, const ViewerEntry& entry, Bytes& buf) {
  for (;;) {
    auto t = queue.try_recv();
    if (!t.has_value()) return;
    if (auto* o = std::get_if<item::Output>(&*t.value)) {
      if (!queue_stream_frame(buf, stream::Output{o->offset, Bytes(o->bytes->begin(), o->bytes->end())})) return;
      entry.queued_bytes->fetch_sub(o->bytes->size());
    } else if (auto* f = std::get_if<item::FrameBytes>(&*t.value)) {
      buf.insert(buf.end(), f->bytes->begin(), f->bytes->end());
      entry.queued_bytes->fetch_sub(kFrameWeight);
    } else {
      return;  // a fresh snapshot: the next process sends its own
    }
  }
}

// Writes the items of one attach's queue until the queue closes, the viewer
// asks for a fresh picture or the carry signal is raised. Frames gather in
// `buf` and go out once the queue holds nothing more (or the buffer is
// full), so a burst is one write.
awaitable<WriterStep> serve_viewer_queue(async::Receiver<ViewerItem>& queue, async::Receiver<ReaderNote>& resync,
                                         CarryWatch& carry, const ViewerEntry& entry, WriteHalf& half, Bytes& buf) {
  // Armed once for the whole attach: a wait for the next item spawns nothing.
  constexpr size_t kQueued = 0, kResync = 1, kCarryChanged = 2;
  async::Selector wait(async::on_recv(queue), async::on_recv(resync), async::on_change(carry));
  auto flush = [&]() -> awaitable<bool> {
    if (buf.empty()) co_return true;
    Bytes out = std::move(buf);
    buf.clear();
    co_return (co_await half.write_all(out)).ok();
  };
  for (;;) {
    // The carry goes first, then a viewer's request for a fresh picture:
    // output still queued is about to be replaced by the snapshot anyway.
    // The value, not the change: a change seen by a wait that lost its
    // race is not seen again.
    if (carry && carry->get()) {
      take_queued_output(queue, entry, buf);
      co_return WriterStep::Carry;
    }
    auto tell_refused = [&](const ReaderNote& note) {
      return queue_stream_frame(buf, stream::InputRefused{*note.refused});
    };
    if (auto r = resync.try_recv(); r.has_value()) {
      if (!r.value->refused) co_return WriterStep::Reattach;
      if (!tell_refused(*r.value)) co_return WriterStep::End;
      continue;
    } else if (r.closed) {
      co_return WriterStep::End;
    }
    // A viewer dropped for lagging gets a fresh snapshot next: what is still
    // queued for it would only hold it up further.
    if (entry.dropped->load()) co_return WriterStep::Reattach;

    std::optional<ViewerItem> item;
    if (auto t = queue.try_recv(); t.has_value()) {
      item = std::move(t.value);
    } else if (t.closed) {
      co_return entry.dropped->load() ? WriterStep::Reattach : WriterStep::End;
    } else {
      if (!co_await flush()) co_return WriterStep::End;
      auto won = co_await wait.next();
      if (won.index() == kCarryChanged) continue;  // looked at on the next turn
      // A reader that stopped for the carry closes the resync channel; the
      // carry, not the close, is what ends this stream then.
      if (won.index() == kResync && !std::get<kResync>(won) && carry && carry->get()) continue;
      if (won.index() == kResync) {
        auto& note = std::get<kResync>(won);
        if (!note) co_return WriterStep::End;
        if (!note->refused) co_return WriterStep::Reattach;
        if (!tell_refused(*note)) co_return WriterStep::End;
        continue;
      }
      auto& got = std::get<kQueued>(won);
      if (!got) co_return entry.dropped->load() ? WriterStep::Reattach : WriterStep::End;
      item = std::move(*got);
    }

    Status queued = ok();
    bool snapshot = false;
    if (auto* s = std::get_if<item::InitialSnapshot>(&*item)) {
      // Sent as it is read: the screens go out before the history is
      // hashed and copied, so the viewer can paint while it follows.
      std::vector<uint8_t> chunk;
      auto send_chunk = [&](std::span<const uint8_t> data) -> awaitable<bool> {
        if (auto st = queue_snapshot_chunk(buf, data); !st) {
          queued = std::move(st);
          co_return false;
        }
        co_return buf.size() < kSendBufferBytes || co_await flush();
      };
      queued = queue_stream_frame(buf, stream::SnapshotBegin{s->offset, s->snapshot->size()});
      auto reader = s->snapshot->read();
      bool sent = queued.ok();
      for (auto piece = reader->next(); sent && !piece.empty(); piece = reader->next()) {
        while (sent && !piece.empty()) {
          if (chunk.empty() && piece.size() >= kSnapshotChunkBytes) {
            sent = co_await send_chunk(piece.first(kSnapshotChunkBytes));
            piece = piece.subspan(kSnapshotChunkBytes);
            continue;
          }
          size_t n = std::min(piece.size(), kSnapshotChunkBytes - chunk.size());
          chunk.insert(chunk.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
          piece = piece.subspan(n);
          if (chunk.size() == kSnapshotChunkBytes) {
            sent = co_await send_chunk(chunk);
            chunk.clear();
          }
        }
      }
      if (sent && !chunk.empty()) sent = co_await send_chunk(chunk);
      if (sent) {
        auto pending = std::span(reinterpret_cast<const uint8_t*>(s->pending.data()), s->pending.size());
        queued = queue_snapshot_end(buf, pending);
      }
      if (queued && !sent) co_return WriterStep::End;
      snapshot = true;
    } else if (auto* o = std::get_if<item::Output>(&*item)) {
      queued = queue_stream_frame(buf, stream::Output{o->offset, Bytes(o->bytes->begin(), o->bytes->end())});
      entry.queued_bytes->fetch_sub(o->bytes->size());
    } else if (auto* f = std::get_if<item::FrameBytes>(&*item)) {
      buf.insert(buf.end(), f->bytes->begin(), f->bytes->end());
      entry.queued_bytes->fetch_sub(kFrameWeight);
    }
    if (!queued) {
      vlog()->warn("session stream of viewer {}: {}", entry.viewer_id, queued.error().to_string());
      co_return WriterStep::End;
    }
    if ((snapshot || buf.size() >= kSendBufferBytes) && !co_await flush()) co_return WriterStep::End;
  }
}

awaitable<void> session_stream_writer(SessionHandle session, uint64_t viewer_id, std::string name,
                                      WriteHalfPtr half, async::Receiver<ReaderNote> resync, CarryWatch carry,
                                      std::shared_ptr<StreamHandOver> handover, uint32_t stream_tag,
                                      bool may_write, bool resumed) {
  Bytes buf;
  buf.reserve(kSendBufferBytes);
  // The queue of the attach being replaced stays open until the new attach
  // is on its way, so the session never sees this viewer's queue closed and
  // takes it for a lagging one.
  std::optional<async::Receiver<ViewerItem>> previous;
  for (bool first = true;; first = false) {
    auto [tx, queue] = async::unbounded<ViewerItem>();
    ViewerEntry entry;
    entry.label = name;
    entry.queue.emplace(std::move(tx));
    entry.viewer_id = viewer_id;
    entry.attach_tag = stream_tag;
    entry.may_write = may_write;
    ViewerEntry mine = entry;
    mine.queue.reset();  // the session holds the only sender
    if (!send_command(session, cmd::AttachViewer{std::move(entry)})) break;
    previous.reset();
    // Queued ahead of everything the session answers to this attach.
    std::optional<std::string> reason;
    if (!first) reason = "fresh snapshot";
    else if (resumed) reason = "upgraded";
    if (reason && !queue_stream_frame(buf, stream::Resync{*reason})) break;
    auto step = co_await serve_viewer_queue(queue, resync, carry, mine, *half, buf);
    if (step == WriterStep::Carry) {
      // Whole frames only: the next process writes after what is here.
      if (buf.empty() || (co_await half->write_all(buf)).ok()) handover->writer = std::move(half);
      co_return;
    }
    if (step == WriterStep::End) break;
    previous.emplace(std::move(queue));
  }
  if (!buf.empty()) (void)co_await half->write_all(buf);
  co_await half->shutdown();
}

awaitable<void> session_stream_reader(SessionHandle session, uint64_t viewer_id, ReadHalfPtr half,
                                      Bytes buffered, async::UnboundedSender<ReaderNote> resync, CarryWatch carry,
                                      std::shared_ptr<StreamHandOver> handover) {
  FrameSource frames(std::move(half), std::move(buffered));
  constexpr size_t kFrame = 0, kCarryChanged = 1;
  async::Selector wait(frames.arm(), async::on_change(carry));
  for (;;) {
    if (carry && carry->get()) {
      handover->reader = co_await frames.stop_and_take();
      co_return;
    }
    auto won = co_await wait.next();
    if (won.index() == kCarryChanged) continue;
    auto frame = FrameSource::outcome(std::move(std::get<kFrame>(won)));
    if (!frame || !*frame) co_return;
    auto root = (**frame)->root<wire::SessionStreamInput>();
    if (!root) co_return;
    auto input = read_stream_input(*root);
    if (!input) co_return;
    if (!*input) continue;  // a variant this daemon has no use for
    bool delivered = std::visit(
        [&](auto& in) {
          using T = std::decay_t<decltype(in)>;
          if constexpr (std::is_same_v<T, stream::Input>) {
            // Input the program is not reading is refused (and logged once
            // a stall): the viewer is told and stays attached, and may
            // type again once the program reads.
            auto sent = send_input(session, std::make_shared<const std::vector<uint8_t>>(std::move(in.data)), viewer_id);
            if (sent) return true;
            if (sent.error().is(ErrorKind::Stopped)) return false;
            return resync.send(ReaderNote{sent.error().to_string()}).ok();
          } else if constexpr (std::is_same_v<T, stream::Resize>) {
            return send_command(session, cmd::Resize{viewer_id, in.cols, in.rows, in.pixel_width, in.pixel_height});
          } else if constexpr (std::is_same_v<T, stream::TakeControl>) {
            return send_command(session, cmd::TakeControl{viewer_id});
          } else {
            return resync.send(ReaderNote{}).ok();
          }
        },
        **input);
    if (!delivered) co_return;
  }
}

}  // namespace

awaitable<void> session_stream(SessionHandle session, uint64_t viewer_id, std::string name, ReadHalfPtr reader,
                               Bytes buffered, WriteHalfPtr writer, AccessMode mode, uint32_t stream_tag,
                               bool resumed, std::shared_ptr<CarryHandle> carry) {
  auto ex = co_await asio::this_coro::executor;
  auto [resync_tx, resync_rx] = async::unbounded<ReaderNote>();
  CarryWatch writer_carry, reader_carry;
  if (carry) {
    writer_carry.emplace(carry->state->carry_signal.subscribe());
    reader_carry.emplace(carry->state->carry_signal.subscribe());
  }
  auto handover = std::make_shared<StreamHandOver>();
  // Either task's end is the stream's end; the other one ends by itself.
  auto [done_tx, done_rx] = async::unbounded<int>();
  auto report = [done = done_tx](std::exception_ptr) { (void)done.send(0); };
  async::spawn(ex, "session_stream_writer",
               session_stream_writer(session, viewer_id, std::move(name), std::move(writer), std::move(resync_rx),
                                     std::move(writer_carry), handover, stream_tag, mode == AccessMode::ReadWrite,
                                     resumed),
               report);
  async::spawn(ex, "session_stream_reader",
               session_stream_reader(session, viewer_id, std::move(reader), std::move(buffered),
                                     std::move(resync_tx), std::move(reader_carry), handover),
               report);
  (void)co_await done_rx.recv();
  if (carry && carry_raised(*carry->state)) {
    (void)co_await done_rx.recv();
    if (handover->writer && handover->reader) {
      auto [read_half, unread] = std::move(*handover->reader);
      (void)carry_viewer(std::move(carry), carried::SessionStream{session.id, stream_tag}, std::move(unread),
                         std::move(read_half), std::move(handover->writer));
      co_return;
    }
  }
  (void)send_command(session, cmd::Detach{viewer_id});
  vlog()->debug("session {}: viewer {} stream closed", session.id, viewer_id);
}

awaitable<void> open_session_stream(SessionHandle session, std::string label, std::string name, uint64_t viewer_id,
                                    StreamOpener opener, uint32_t stream_tag, AccessMode mode) {
  auto halves = co_await opener();
  if (!halves) {
    vlog()->warn("viewer {}: cannot open session stream: {}", label, halves.error().to_string());
    co_return;
  }
  co_await session_stream(std::move(session), viewer_id, std::move(name), std::move(halves->first), {},
                          std::move(halves->second), mode, stream_tag, false);
}

}  // namespace mq::daemon
