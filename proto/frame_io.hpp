#pragma once
// Frames over an asynchronous byte stream (a QUIC stream, a Unix socket, or
// either half of one): the reader and writer that every stream of the system
// uses. `Stream` is any Asio AsyncReadStream / AsyncWriteStream, held by
// value; pass a reference type to share one socket between a reading and a
// writing task.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace mq {

template <typename Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream stream) : stream_(std::forward<Stream>(stream)), chunk_(kReadChunkBytes) {}

  // The next frame's message; nothing when the stream ends (also in the
  // middle of a frame); a frame error or the stream's read error otherwise.
  boost::asio::awaitable<Result<std::optional<InMessage>>> read_frame() {
    using Out = Result<std::optional<InMessage>>;
    for (;;) {
      if (auto next = decoder_.next()) {
        if (!next->ok()) co_return Out(std::move(*next).error());
        co_return Out(std::optional<InMessage>(std::move(next->value())));
      }
      boost::system::error_code ec;
      size_t n = co_await stream_.async_read_some(boost::asio::buffer(chunk_),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (n > 0) decoder_.feed(std::span<const uint8_t>(chunk_.data(), n));
      if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return Out(std::optional<InMessage>());
      if (ec) co_return Out(Error(ec.message()));
    }
  }

  // Reads the next frame and decodes its root as `T`'s wire form.
  boost::asio::awaitable<Result<std::optional<Request>>> read_request() { return read_as<Request>(); }
  boost::asio::awaitable<Result<std::optional<Reply>>> read_reply() { return read_as<Reply>(); }

  // Where the stream stops carrying frames: the stream and the bytes that
  // arrived after the last frame read, which come before anything read from
  // the stream afterwards.
  std::pair<Stream, Bytes> into_parts() && {
    chunk_ = Bytes();
    return {std::forward<Stream>(stream_), decoder_.take_buffered()};
  }

  Stream& stream() { return stream_; }

 private:
  template <typename T>
  boost::asio::awaitable<Result<std::optional<T>>> read_as() {
    using Out = Result<std::optional<T>>;
    auto frame = co_await read_frame();
    if (!frame.ok()) co_return Out(std::move(frame).error());
    if (!frame->has_value()) co_return Out(std::optional<T>());
    InMessage& m = **frame;
    if constexpr (std::is_same_v<T, Request>) {
      auto root = m->root<wire::Request>();
      if (!root.ok()) co_return Out(std::move(root).error());
      auto r = mq::read_request(*root);
      if (!r.ok()) co_return Out(std::move(r).error());
      co_return Out(std::optional<T>(std::move(*r)));
    } else {
      auto root = m->root<wire::Reply>();
      if (!root.ok()) co_return Out(std::move(root).error());
      auto r = mq::read_reply(*root);
      if (!r.ok()) co_return Out(std::move(r).error());
      co_return Out(std::optional<T>(std::move(*r)));
    }
  }

  Stream stream_;
  Bytes chunk_;
  FrameDecoder decoder_;
};

template <typename Stream>
class FrameWriter {
 public:
  explicit FrameWriter(Stream stream) : stream_(std::forward<Stream>(stream)) { buf_.reserve(kSendBufferBytes); }

  // Queue one frame at the end of the send buffer; nothing is written yet.
  Status queue_frame(capnp::MessageBuilder& message) { return append_frame(buf_, message); }
  Status queue(const Request& r) { return queue_request(buf_, r); }
  Status queue(const Reply& r) { return queue_reply(buf_, r); }
  Status queue(const StreamFrame& f) { return queue_stream_frame(buf_, f); }
  Status queue(const StreamInput& i) { return queue_stream_input(buf_, i); }

  // Writes the whole send buffer, with as few writes as the stream takes.
  // On failure the unwritten rest stays queued.
  boost::asio::awaitable<Status> flush() {
    size_t done = 0;
    Status result;
    while (done < buf_.size()) {
      boost::system::error_code ec;
      size_t n = co_await stream_.async_write_some(boost::asio::buffer(buf_.data() + done, buf_.size() - done),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      done += n;
      if (ec) {
        result = Error(ec.message());
        break;
      }
      if (n == 0) {
        result = Error("write accepted zero bytes");
        break;
      }
    }
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(done));
    co_return result;
  }

  template <typename T>
  boost::asio::awaitable<Status> send(const T& message) {
    auto s = queue(message);
    if (!s.ok()) co_return s;
    co_return co_await flush();
  }

  boost::asio::awaitable<Status> send_frame(capnp::MessageBuilder& message) {
    auto s = queue_frame(message);
    if (!s.ok()) co_return s;
    co_return co_await flush();
  }

  Bytes& buffer() { return buf_; }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  Bytes buf_;
};

// The client's decision on a join request; no answer is awaited.
template <typename Stream>
boost::asio::awaitable<Status> send_approve(FrameWriter<Stream>& writer, uint64_t id, bool approved) {
  co_return co_await writer.send(Request(req::Approve{id, approved}));
}

// The attached terminal's new size; the pixel sizes are not known here.
template <typename Stream>
boost::asio::awaitable<Status> send_stream_resize(FrameWriter<Stream>& writer, uint16_t cols, uint16_t rows) {
  co_return co_await writer.send(StreamInput(stream::Resize{cols, rows, 0, 0}));
}

}  // namespace mq
