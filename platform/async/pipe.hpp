#pragma once
// In-memory byte pipes with a bounded buffer:
//
//   auto [a, b] = mq::async::duplex_pipe(1 << 20);
//   co_await a.writer.write_all(bytes);      // waits while b's side is full
//   size_t n = co_await b.reader.read_some(buf);  // 0: a shut down or gone
//   a.writer.write_all_blocking(bytes);      // the same on a plain thread
//
// One direction is a `PipeWriter` and a `PipeReader` over a shared buffer.
// Either may live on its own task or thread. Dropping (or shutting down) the
// writer makes the reader see the end once the buffer is drained; dropping
// the reader makes every later write fail and wakes a writer waiting for room.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/notifier.hpp"
#include "platform/async/recv.hpp"
#include "platform/base/error.hpp"

namespace mq::async {

namespace detail {

class PipeState {
 public:
  explicit PipeState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Copies what there is into `out`; 0 with `*ended` at the end, 0 with
  // `*epoch` set when the reader must wait.
  std::size_t take(std::span<uint8_t> out, bool* ended, std::uint64_t* epoch) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      if (bytes_.empty()) {
        *ended = writer_gone_;
        *epoch = readable_.epoch();
        return 0;
      }
      n = std::min(out.size(), bytes_.size());
      std::copy_n(bytes_.begin(), n, out.begin());
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    writable_.notify_all();
    return n;
  }

  // Queues as much of `in` as fits; fails once the reader is gone. When
  // nothing fits, `*epoch` is the room notifier's epoch to wait on.
  Result<std::size_t> put(std::span<const uint8_t> in, std::uint64_t* epoch) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      if (reader_gone_) return Error("the pipe's reader is gone");
      if (writer_gone_) return Error("the pipe was shut down");
      n = std::min(in.size(), capacity_ - bytes_.size());
      if (n == 0) {
        *epoch = writable_.epoch();
        return n;
      }
      bytes_.insert(bytes_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    }
    readable_.notify_all();
    return n;
  }

  void drop_writer() {
    {
      std::lock_guard lock(mutex_);
      writer_gone_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }
  void drop_reader() {
    {
      std::lock_guard lock(mutex_);
      reader_gone_ = true;
      bytes_.clear();
    }
    writable_.notify_all();
  }

  const Notifier& readable() const { return readable_; }
  const Notifier& writable() const { return writable_; }

 private:
  std::mutex mutex_;
  std::deque<uint8_t> bytes_;
  const std::size_t capacity_;
  bool writer_gone_ = false;
  bool reader_gone_ = false;
  Notifier readable_;
  Notifier writable_;
};

}  // namespace detail

class PipeReader;
class PipeWriter;
inline std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity);

class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~PipeReader() { close(); }

  // Reads no more: writers fail from now on.
  void close() {
    if (state_) {
      state_->drop_reader();
      state_.reset();
    }
  }

  // Up to `buf.size()` bytes, waiting for at least one; 0 at the end.
  boost::asio::awaitable<std::size_t> read_some(std::span<uint8_t> buf) {
    auto state = state_;
    if (!state) co_return 0;
    for (;;) {
      co_await detail::throw_if_cancelled();
      bool ended = false;
      std::uint64_t epoch = 0;
      if (buf.empty()) co_return 0;
      std::size_t n = state->take(buf, &ended, &epoch);
      if (n > 0 || ended) co_return n;
      co_await state->readable().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

 private:
  friend std::pair<PipeWriter, PipeReader> pipe(std::size_t);
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
      shutdown();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~PipeWriter() { shutdown(); }

  // Queues all of `bytes`, waiting for room; fails once the reader is gone.
  boost::asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) {
    auto state = state_;
    if (!state) co_return Error("the pipe was shut down");
    while (!bytes.empty()) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      auto n = MQ_CO_TRY(state->put(bytes, &epoch));
      if (n > 0) {
        bytes = bytes.subspan(n);
        continue;
      }
      co_await state->writable().async_wait(epoch, boost::asio::use_awaitable);
    }
    co_return ok();
  }

  // Queues as much of `bytes` as there is room for, waiting until there is
  // some; cancelled while it waits, it has queued nothing.
  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const uint8_t> bytes) {
    auto state = state_;
    if (!state) co_return Error("the pipe was shut down");
    for (;;) {
      co_await detail::throw_if_cancelled();
      std::uint64_t epoch = 0;
      auto n = state->put(bytes, &epoch);
      if (!n || *n > 0 || bytes.empty()) co_return n;
      co_await state->writable().async_wait(epoch, boost::asio::use_awaitable);
    }
  }

  // The same for a plain thread.
  Status write_all_blocking(std::span<const uint8_t> bytes) {
    if (!state_) return Error("the pipe was shut down");
    while (!bytes.empty()) {
      std::uint64_t epoch = 0;
      auto n = state_->put(bytes, &epoch);
      if (!n) return std::move(n).error();
      if (*n > 0)
        bytes = bytes.subspan(*n);
      else
        state_->writable().wait_blocking(epoch);
    }
    return ok();
  }

  // The reader sees the end once it has read what is queued.
  void shutdown() {
    if (state_) {
      state_->drop_writer();
      state_.reset();
    }
  }

 private:
  friend std::pair<PipeWriter, PipeReader> pipe(std::size_t);
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

// One direction holding at most `capacity` bytes.
inline std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity) {
  auto state = std::make_shared<detail::PipeState>(capacity);
  return {PipeWriter(state), PipeReader(state)};
}

// One end of a duplex pipe: what it reads and what it writes.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two ends joined by one pipe each way, each direction bounded to `capacity`.
inline std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t capacity) {
  auto [a_to_b, b_from_a] = pipe(capacity);
  auto [b_to_a, a_from_b] = pipe(capacity);
  return {PipeEnd{std::move(a_from_b), std::move(a_to_b)}, PipeEnd{std::move(b_from_a), std::move(b_to_a)}};
}

}  // namespace mq::async
