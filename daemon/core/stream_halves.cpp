// The stream halves over their two transports, a control-socket connection
// and a QUIC stream, and the openers of further streams to a viewer's peer.
#include "daemon/core/stream_halves.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Reads wait for the socket to become readable and only then take bytes,
// so that a stopped read has taken nothing: the connection can be handed to
// the next process with every byte still in the socket or in our buffers.
class LocalRead final : public ReadHalf {
 public:
  explicit LocalRead(std::shared_ptr<LocalSocket> s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_->non_blocking(true, ec);
  }
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    // Everything the read uses is held by the coroutine itself: the half
    // may be dropped while a wait is pending (its connection ended on the
    // writing side), and the wait then completes into a frame that must not
    // reach back into it.
    auto socket = s_;
    auto stop = stop_;
    auto stopped = stopped_;
    for (;;) {
      if (*stopped) co_return Error(kReadStopped, ErrorKind::Stopped);
      boost::system::error_code ec;
      std::size_t n = socket->read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (n > 0) co_return n;
      if (ec == asio::error::eof) co_return std::size_t(0);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return Error(ec.message());
      co_await socket->async_wait(LocalSocket::wait_read,
                                  asio::bind_cancellation_slot(stop->slot(), asio::redirect_error(use_awaitable, ec)));
      if (ec == asio::error::operation_aborted) co_return Error(kReadStopped, ErrorKind::Stopped);
      if (ec) co_return Error(ec.message());
    }
  }
  void stop() override {
    *stopped_ = true;
    stop_->emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<LocalSocket> s_;
  std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

// Bytes already taken from a stream, then the stream itself.
class PrefixRead final : public ReadHalf {
 public:
  PrefixRead(Bytes first, ReadHalfPtr rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    if (offset_ < first_.size()) {
      std::size_t n = std::min(buf.size(), first_.size() - offset_);
      std::copy_n(first_.begin() + std::ptrdiff_t(offset_), n, buf.begin());
      offset_ += n;
      co_return n;
    }
    co_return co_await rest_->read_some(buf);
  }
  void stop() override { rest_->stop(); }

 private:
  Bytes first_;
  std::size_t offset_ = 0;
  ReadHalfPtr rest_;
};

class LocalWrite final : public WriteHalf {
 public:
  explicit LocalWrite(std::shared_ptr<LocalSocket> s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_->non_blocking(true, ec);
  }
  awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(*s_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    co_return ok();
  }
  // Takes bytes only once the socket has room, as the reads do, so that a
  // cancelled wait has written nothing.
  awaitable<Result<std::size_t>> write_some(std::span<const uint8_t> bytes) override {
    auto socket = s_;
    for (;;) {
      auto n = write_now(bytes);
      if (!n || *n > 0 || bytes.empty()) co_return n;
      boost::system::error_code ec;
      co_await socket->async_wait(LocalSocket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return Error(ec.message());
    }
  }
  Result<std::size_t> write_now(std::span<const uint8_t> bytes) override {
    boost::system::error_code ec;
    std::size_t n = s_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (n > 0 || bytes.empty()) return n;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Error(ec.message());
    return std::size_t{0};
  }
  awaitable<void> shutdown() override {
    boost::system::error_code ec;
    s_->shutdown(LocalSocket::shutdown_send, ec);
    co_return;
  }

 private:
  std::shared_ptr<LocalSocket> s_;
};

class QuicRead final : public ReadHalf {
 public:
  explicit QuicRead(p2p::RecvStream s) : s_(std::move(s)) {}
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    co_return co_await s_.read(std::as_writable_bytes(buf));
  }

 private:
  p2p::RecvStream s_;
};

class QuicWrite final : public WriteHalf {
 public:
  explicit QuicWrite(p2p::SendStream s) : s_(std::move(s)) {}
  awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
    co_return co_await s_.write(std::as_bytes(bytes));
  }
  awaitable<void> shutdown() override { (void)co_await s_.finish(); }

 private:
  p2p::SendStream s_;
};

}  // namespace

awaitable<Result<std::size_t>> WriteHalf::write_some(std::span<const uint8_t> bytes) {
  MQ_CO_TRY_VOID(co_await write_all(bytes));
  co_return bytes.size();
}

Halves local_halves(std::shared_ptr<LocalSocket> socket) {
  return {std::make_unique<LocalRead>(socket), std::make_unique<LocalWrite>(socket)};
}

ReadHalfPtr with_prefix(Bytes first, ReadHalfPtr rest) {
  if (first.empty()) return rest;
  return std::make_unique<PrefixRead>(std::move(first), std::move(rest));
}

Halves quic_halves(p2p::BiStream stream) {
  return {std::make_unique<QuicRead>(std::move(stream.recv)), std::make_unique<QuicWrite>(std::move(stream.send))};
}

async::Pending<Result<p2p::BiStream>> incoming_streams(p2p::Connection conn) {
  return async::Pending<Result<p2p::BiStream>>([conn] {
    return [](p2p::Connection c) -> awaitable<Result<p2p::BiStream>> { co_return co_await c.accept_bi(); }(conn);
  });
}

StreamOpener open_endpoint_stream(p2p::Connection conn) {
  return [conn]() -> awaitable<Result<Halves>> {
    auto stream = co_await p2p::Connection(conn).open_bi();
    if (!stream) co_return std::move(stream).error().context("open_bi");
    co_return quic_halves(std::move(*stream));
  };
}

StreamOpener open_local_stream() {
  return []() -> awaitable<Result<Halves>> { co_return Error(kLocalControlOnly); };
}

}  // namespace mq::daemon
