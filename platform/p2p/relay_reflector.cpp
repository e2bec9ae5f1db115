/*
 * Answers query datagrams over UDP with a reply built from the query's nonce and the address it
 * came from. start() creates the object and open() binds its socket, then spawns one coroutine
 * that serves until stop() closes the socket. That coroutine holds a shared reference, so the
 * object lives while it runs, even if the caller lets go.
 */
#include "platform/p2p/relay_reflector.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/p2p/holepunch.hpp"

namespace mq::p2p {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class Reflector final : public AddressReflector, public std::enable_shared_from_this<Reflector> {
 public:
  explicit Reflector(asio::io_context& io) : sock_(io) {}

  // Needs to be owned by a shared_ptr already, since shared_from_this() throws otherwise. A failed
  // bind returns before the coroutine is spawned, so nothing is left running.
  Status open(udp::endpoint at) {
    boost::system::error_code ec;
    sock_.open(at.protocol(), ec);
    if (!ec) sock_.bind(at, ec);
    if (ec) return err("udp {}:{}: {}", at.address().to_string(), at.port(), ec.message());
    asio::co_spawn(sock_.get_executor(), serve(shared_from_this()), asio::detached);
    return ok();
  }
  void stop() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Reflector> self) {
    std::array<std::uint8_t, 512> buf;
    while (self->sock_.is_open()) {
      udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await self->sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
      // The second test catches a stop() that came after a receive had completed but before the
      // coroutine resumed.
      if (ec == asio::error::operation_aborted || !self->sock_.is_open()) co_return;
      if (ec) continue;  // an ICMP error for an earlier answer
      std::span<const std::uint8_t> m(buf.data(), n);
      if (!holepunch::is_query(m)) continue;
      auto reply = holepunch::answer(holepunch::nonce_of(m), from);
      // Fire and forget: a full socket buffer loses the answer like the
      // network could, and the endpoint asks again.
      self->sock_.send_to(asio::buffer(reply), from, 0, ec);
    }
  }

  udp::socket sock_;
};

}  // namespace

Result<std::shared_ptr<AddressReflector>> AddressReflector::start(asio::io_context& io, udp::endpoint at) {
  auto r = std::make_shared<Reflector>(io);
  MQ_TRY(r->open(at));
  return std::shared_ptr<AddressReflector>(r);
}

}  // namespace mq::p2p
