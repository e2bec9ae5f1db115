// A pipe's task: the TCP connection to the remote end, and the two
// directions between it and the viewer's request loop.
#include "daemon/viewer/pipes.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/cloexec.hpp"
#include "platform/async/select.hpp"
#include "platform/async/spawn.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using TcpSocket = asio::ip::tcp::socket;

awaitable<Result<std::shared_ptr<TcpSocket>>> connect_tcp(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec || found.empty()) co_return Error("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : found) {
    auto socket = std::make_shared<TcpSocket>(ex);
    async::open_cloexec(*socket, entry.endpoint().protocol(), last);
    if (last) continue;
    co_await socket->async_connect(entry.endpoint(), asio::redirect_error(use_awaitable, last));
    if (!last) co_return socket;
  }
  co_return Error(last.message());
}

// TCP to viewer: every read becomes one pipeData. Success when the remote
// end closed or the request loop has gone.
awaitable<Status> viewer_read_loop(std::shared_ptr<TcpSocket> socket, async::UnboundedSender<ViewerEvent> events,
                                   uint32_t pipe_id, std::shared_ptr<PipeBacklog> backlog,
                                   async::Receiver<int>& drained) {
  Bytes buf(kPipeReadBytes);
  for (;;) {
    // Hold the remote end back while the viewer is far behind.
    if (backlog->bytes.load() > kPipeBacklogHigh) {
      while (backlog->bytes.load() >= kPipeBacklogLow)
        if (!co_await drained.recv()) co_return ok();
    }
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      if (backlog->closed) co_return ok();
      backlog->bytes.fetch_add(n);
      if (!events.send(rep::PipeData{pipe_id, Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n))}))
        co_return ok();
      continue;
    }
    if (ec == asio::error::eof || !ec) co_return ok();
    co_return Error(ec.message());
  }
}

// Viewer to TCP: the queued data in order, then the end of our sending side.
awaitable<Status> pipe_write_loop(std::shared_ptr<TcpSocket> socket, async::Receiver<PipeItem>& items) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item || std::holds_alternative<pipe_item::Close>(*item)) {
      boost::system::error_code ec;
      socket->shutdown(TcpSocket::shutdown_send, ec);
      if (ec && ec != asio::error::not_connected) co_return Error(ec.message());
      co_return ok();
    }
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(std::get<pipe_item::Data>(*item).bytes),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Error(ec.message());
  }
}

// The read direction as a task of its own, so that it goes on while the
// write direction ends; its outcome comes back through `done`.
awaitable<void> pipe_reader_task(std::shared_ptr<TcpSocket> socket, async::UnboundedSender<ViewerEvent> events,
                                 uint32_t pipe_id, std::shared_ptr<PipeBacklog> backlog,
                                 async::Receiver<int> drained, async::UnboundedSender<Status> done) {
  (void)done.send(co_await viewer_read_loop(std::move(socket), std::move(events), pipe_id, std::move(backlog), drained));
}

}  // namespace

awaitable<void> pipe_task(std::string host, uint16_t port, uint32_t pipe_id, async::Receiver<PipeItem> items,
                          async::UnboundedSender<ViewerEvent> events, std::shared_ptr<PipeBacklog> backlog,
                          async::Receiver<int> drained) {
  auto closed = [&](std::optional<std::string> text) {
    backlog->closed = true;
    (void)events.send(rep::PipeClosed{pipe_id, std::move(text)});
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, kPipeConnectLimit);
  constexpr size_t kConnected = 0, kTimedOut = 1;
  auto won = co_await async::select(connect_tcp(host, port), limit.async_wait(use_awaitable));
  if (won.index() == kTimedOut) co_return closed(fmt::format("connect {}:{}: timed out", host, port));
  auto& connected = std::get<kConnected>(won);
  if (!connected) co_return closed(fmt::format("connect {}:{}: {}", host, port, connected.error().to_string()));
  auto socket = std::move(*connected);
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!events.send(rep::PipeOpened{pipe_id})) co_return;

  auto [done_tx, done_rx] = async::unbounded<Status>();
  async::spawn(co_await asio::this_coro::executor, "pipe_reader_task",
               pipe_reader_task(socket, events, pipe_id, backlog, std::move(drained), std::move(done_tx)));
  auto read_end = [&](const std::optional<Status>& read) -> std::optional<std::string> {
    if (read && !*read) return "read: " + read->error().to_string();
    return std::nullopt;
  };
  constexpr size_t kRemoteDone = 0, kViewerDone = 1;
  auto first = co_await async::select(done_rx.recv(), pipe_write_loop(socket, items));
  if (first.index() == kRemoteDone) {
    // The remote end has finished: what the viewer still sends is dropped.
    closed(read_end(std::get<kRemoteDone>(first)));
  } else if (auto& wrote = std::get<kViewerDone>(first); !wrote) {
    closed("write: " + wrote.error().to_string());
  } else {
    // The viewer has finished: the remote end's answer still comes, for a
    // while.
    asio::steady_timer drain(co_await asio::this_coro::executor, kPipeDrainLimit);
    auto last = co_await async::select(done_rx.recv(), drain.async_wait(use_awaitable));
    closed(last.index() == kRemoteDone ? read_end(std::get<kRemoteDone>(last)) : std::nullopt);
  }
  socket->close(ignored);
  backlog->drained.close();  // a reader waiting for the viewer ends too
}

}  // namespace mq::daemon
