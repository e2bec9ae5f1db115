#pragma once
// Sockets that no child process inherits. Asio opens and accepts without
// close-on-exec; a program started meanwhile (a session, an upgrade's
// version check) would keep the socket open, and a peer would wait on a
// connection nobody serves. These open and accept with the flag set by the
// same call that makes the descriptor.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mq::async {

// Like `socket.open(protocol, ec)`, for sockets and acceptors.
template <typename Socket, typename Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Like `acceptor.async_accept(socket, ...)`, with accept4.
template <typename Acceptor, typename Socket>
boost::asio::awaitable<boost::system::error_code> accept_cloexec(Acceptor& acceptor, Socket& socket) {
  boost::system::error_code ec;
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto protocol = acceptor.local_endpoint(ec).protocol();
      if (!ec) socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return ec;
    }
    // A connection that went away before it was taken is not an error of
    // the listener.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      co_return boost::system::error_code(errno, boost::system::system_category());
    co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

}  // namespace mq::async
