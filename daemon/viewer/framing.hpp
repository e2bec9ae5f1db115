#pragma once
// Frames over the stream halves: a reader that keeps the bytes received past
// the last frame for whoever takes the stream over, a writer that gathers
// replies into one write, and the frame source that the handshake, the
// request loop and the session stream read through.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <capnp/message.h>

#include "daemon/core/stream_halves.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/selector.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

// Frames from a read half, with the bytes received past the last frame kept
// for whoever takes the stream over.
class FramedReader {
 public:
  // What the first read of a connection takes, before its chunk exists.
  static constexpr std::size_t kFirstReadBytes = 256;
  // `buffered`: bytes already received from the stream and not yet decoded.
  explicit FramedReader(ReadHalfPtr half, Bytes buffered = {});
  // The next frame; nothing when the stream ended between frames.
  boost::asio::awaitable<Result<std::optional<InMessage>>> read_frame();
  std::pair<ReadHalfPtr, Bytes> into_parts() &&;
  // Stops the stream under it (see ReadHalf::stop).
  void stop() { half_->stop(); }

 private:
  ReadHalfPtr half_;
  Bytes chunk_;
  FrameDecoder decoder_;
};

class FramedWriter {
 public:
  explicit FramedWriter(WriteHalfPtr half) : half_(std::move(half)) {}
  Status queue(const Reply& reply) { return queue_reply(buf_, reply); }
  boost::asio::awaitable<Status> flush();
  boost::asio::awaitable<void> shutdown() { co_await half_->shutdown(); }
  WriteHalfPtr into_half() && { return std::move(half_); }

 private:
  WriteHalfPtr half_;
  Bytes buf_;
};

// Frame reads survive the selects of the handshake and the loop: a losing
// branch stops waiting, never abandons a half-read frame.
class FrameSource {
 public:
  explicit FrameSource(ReadHalfPtr half, Bytes buffered = {})
      : reader_(std::make_shared<FramedReader>(std::move(half), std::move(buffered))),
        reads_([r = reader_]() { return r->read_frame(); }) {}

  boost::asio::awaitable<Result<std::optional<InMessage>>> next() { co_return outcome(co_await reads_.next()); }

  // The reads as an arm of an `async::Selector`; what it gives becomes
  // `next()`'s answer through `outcome`.
  auto arm() { return async::on_recv(reads_); }
  static Result<std::optional<InMessage>> outcome(std::optional<Result<std::optional<InMessage>>> got) {
    if (!got) return Error("the frame reader stopped");
    return std::move(*got);
  }

  bool idle() const { return reads_.idle(); }
  // The stream and the bytes past the last frame; only while no read runs.
  std::pair<ReadHalfPtr, Bytes> take() { return std::move(*reader_).into_parts(); }

  // Stops the stream for a hand-over and gives it back with every byte
  // received and not yet served: a frame that a read still running had
  // completed goes first, in its encoded form. Nothing when the stream had
  // ended or failed.
  boost::asio::awaitable<std::optional<std::pair<ReadHalfPtr, Bytes>>> stop_and_take() {
    reader_->stop();
    Bytes unserved;
    if (!reads_.idle()) {
      auto last = co_await reads_.next();
      if (!last) co_return std::nullopt;
      if (last->ok()) {
        if (!last->value()) co_return std::nullopt;  // the stream ended
        if (!append_received(unserved, *last->value())) co_return std::nullopt;
      } else if (!last->error().is(ErrorKind::Stopped)) {
        co_return std::nullopt;
      }
    }
    auto [half, rest] = take();
    unserved.insert(unserved.end(), rest.begin(), rest.end());
    co_return std::make_pair(std::move(half), std::move(unserved));
  }

 private:
  static bool append_received(Bytes& out, InMessage& message) {
    try {
      capnp::MallocMessageBuilder copy;
      copy.getRoot<capnp::AnyPointer>().set(message->reader().getRoot<capnp::AnyPointer>());
      return append_frame(out, copy).ok();
    } catch (const kj::Exception&) {
      return false;
    }
  }

  std::shared_ptr<FramedReader> reader_;
  async::Pending<Result<std::optional<InMessage>>> reads_;
};

}  // namespace mq::daemon
