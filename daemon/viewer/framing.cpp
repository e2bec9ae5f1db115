// The frame reader and writer over the stream halves.
#include "daemon/viewer/framing.hpp"

#include <array>

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;

FramedReader::FramedReader(ReadHalfPtr half, Bytes buffered) : half_(std::move(half)) {
  if (!buffered.empty()) decoder_.feed(buffered);
}

awaitable<Result<std::optional<InMessage>>> FramedReader::read_frame() {
  using Out = Result<std::optional<InMessage>>;
  for (;;) {
    if (auto next = decoder_.next()) {
      if (!next->ok()) co_return Out(std::move(*next).error());
      co_return Out(std::optional<InMessage>(std::move(next->value())));
    }
    // A connection that has sent nothing yet holds no chunk: the first
    // read goes into a small buffer, and the chunk comes with the first
    // bytes. Idle connections that never say hello stay small.
    std::array<uint8_t, kFirstReadBytes> first;
    std::span<uint8_t> into = chunk_.empty() ? std::span<uint8_t>(first) : std::span<uint8_t>(chunk_);
    auto n = co_await half_->read_some(into);
    if (!n) co_return Out(std::move(n).error());
    if (*n == 0) co_return Out(std::optional<InMessage>());
    decoder_.feed(into.first(*n));
    if (chunk_.empty()) chunk_.resize(kReadChunkBytes);
  }
}

std::pair<ReadHalfPtr, Bytes> FramedReader::into_parts() && {
  return {std::move(half_), decoder_.take_buffered()};
}

awaitable<Status> FramedWriter::flush() {
  if (buf_.empty()) co_return ok();
  Bytes out = std::move(buf_);
  buf_.clear();
  co_return co_await half_->write_all(out);
}

}  // namespace mq::daemon
