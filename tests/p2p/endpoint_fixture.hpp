#pragma once
// What the endpoint suites share: a fixture that runs the test's coroutines
// with a limit and binds endpoints on loopback, and a relay on a thread.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_server.hpp"
#include "tests/support/ok.hpp"

namespace mq::p2p::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::vector<std::string> kAlpns = {"marrowquill/0", "marrowquill-ssh/0"};

// Bytes in a pattern that shows any byte lost, doubled or moved.
inline std::string patterned(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131) ^ (i >> 9));
  return data;
}

// Runs coroutines of the test on one io_context, never longer than a limit.
class P2pTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> op, std::chrono::milliseconds limit = 15s,
        std::source_location where = std::source_location::current()) {
    if constexpr (std::is_void_v<T>) {
      run([](Task<void> op) -> Task<bool> {
        co_await std::move(op);
        co_return true;
      }(std::move(op)), limit, where);
    } else {
      return run_value(std::move(op), limit, where);
    }
  }
  template <typename T>
  T run_value(Task<T> op, std::chrono::milliseconds limit, std::source_location where) {
    auto wrapped = [](Task<T> op) -> Task<std::optional<T>> { co_return co_await std::move(op); };
    auto fut = asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future);
    io_.restart();
    // The answer may come from an endpoint thread while nothing is queued
    // here: keep the context from running out of work meanwhile.
    auto work = asio::make_work_guard(io_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(50ms);
    if (fut.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "timed out at line " << where.line();
      std::abort();  // a coroutine still refers to this frame
    }
    return std::move(*fut.get());
  }

  BindOptions options(bool direct = true, std::optional<std::vector<std::string>> relays = std::vector<std::string>{}) {
    BindOptions o;
    o.secret = SecretKey::generate();
    o.alpns = kAlpns;
    o.relay_urls = std::move(relays);
    o.direct = direct;
    o.bind_address = {asio::ip::address_v4::loopback(), 0};
    o.dial_timeout = 5s;
    return o;
  }

  Endpoint bind(BindOptions o) {
    auto ep = run(Endpoint::bind(std::move(o)));
    EXPECT_OK(ep);
    endpoints_.push_back(*ep);
    return *ep;
  }

  void TearDown() override {
    for (auto& ep : endpoints_) run(ep.close(0ms));
    endpoints_.clear();
    // A closed endpoint whose handles are gone lets its thread end soon,
    // whatever it was doing (a relay retry, a handshake).
    EXPECT_TRUE(wait_for_endpoint_threads(10s));
  }

  static Task<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Echoes every stream of every accepted connection.
  void serve_echo(Endpoint ep) {
    asio::co_spawn(io_, [](Endpoint ep) -> Task<void> {
      for (;;) {
        auto c = co_await ep.accept();
        if (!c) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, [](Connection c) -> Task<void> {
          for (;;) {
            auto s = co_await c.accept_bi();
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, [](BiStream s) -> Task<void> {
              auto all = co_await s.recv.read_to_end(1 << 24);
              if (!all) co_return;
              (void)co_await s.send.write(*all);
              (void)co_await s.send.finish();
            }(*s), asio::detached);
          }
        }(*c), asio::detached);
      }
    }(ep), asio::detached);
  }

  static Task<mq::Result<std::string>> round_trip(Connection c, std::string text) {
    auto s = co_await c.open_bi();
    if (!s) co_return s.error();
    if (auto st = co_await s->send.write(text); !st) co_return st.error();
    if (auto st = co_await s->send.finish(); !st) co_return st.error();
    co_return co_await s->recv.read_to_end(1 << 24);
  }

  // Sends `size` patterned bytes on one stream of `c` to an echo and
  // expects every one back in order.
  void expect_whole_round_trip(Connection c, std::size_t size) {
    std::string data = patterned(size);
    auto back = run(round_trip(c, data), 60s);
    ASSERT_OK(back);
    EXPECT_TRUE(*back == data);
  }

  EndpointAddr direct_addr(const Endpoint& ep) {
    auto a = ep.address().second;
    a.relay_urls.clear();
    return a;
  }

  asio::io_context io_;
  std::vector<Endpoint> endpoints_;
};

// A relay on its own thread, which a test can stop and start again on the
// same port.
class RelayThread {
 public:
  explicit RelayThread(std::uint16_t port = 0, std::optional<RelayTls> tls = std::nullopt) : tls_(tls) {
    start(port);
  }
  ~RelayThread() { stop(); }
  void start(std::uint16_t port) {
    io_ = std::make_unique<asio::io_context>(1);
    auto s = RelayServer::start(*io_, {asio::ip::address_v4::loopback(), port}, tls_);
    EXPECT_OK(s);
    server_ = *s;
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { io_->run(); });
  }
  void stop() {
    if (!server_) return;
    asio::post(*io_, [this] {
      server_->stop();
      io_->stop();
    });
    thread_.join();
    server_.reset();
    io_.reset();
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<RelayServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::optional<RelayTls> tls_;
};

}  // namespace mq::p2p::test
