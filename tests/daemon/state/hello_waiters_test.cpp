// Endpoint connections that have not said hello: each peer may keep a few
// waiting, and past the total the oldest waiting one is closed for the
// newest. Real connections between endpoints on loopback.
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "tests/p2p/endpoint_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::daemon {
namespace {

using namespace mq::p2p;
using namespace mq::p2p::test;

class HelloWaitersTest : public P2pTest {
 protected:
  struct Waiting {
    Connection dialler;  // the peer's end
    std::unique_ptr<HelloWaiters::Place> place;  // none: refused
  };
  // A connection from `from`, and the place its server end got.
  Waiting wait_from(Endpoint from) {
    auto c = run(from.connect(direct_addr(*server_), "marrowquill/0"));
    EXPECT_OK(c);
    auto in = run(server_->accept());
    EXPECT_OK(in);
    return {*c, waiters_->admit(*in)};
  }
  void expect_closed_with_bye(Connection c) {
    auto info = run(c.closed());
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application) << info.to_string();
    EXPECT_EQ(info.reason, "bye");
  }
  void SetUp() override { server_ = bind(options()); }
  // Handles kept here would keep the endpoints' threads alive.
  void TearDown() override {
    waiters_.reset();
    server_.reset();
    P2pTest::TearDown();
  }

  std::optional<Endpoint> server_;
  std::shared_ptr<HelloWaiters> waiters_ = std::make_shared<HelloWaiters>(2, 3);
};

TEST_F(HelloWaitersTest, APeerWaitsWithItsShareAndTheOldestMakesRoomForTheNewest) {
  auto a = bind(options()), b = bind(options()), c = bind(options());
  auto a1 = wait_from(a), a2 = wait_from(a), a3 = wait_from(a);
  ASSERT_TRUE(a1.place && a2.place);
  EXPECT_FALSE(a3.place) << "a third of one peer's";

  // The three places are taken: the newcomer closes the oldest, a's first,
  // and a may wait with another.
  auto b1 = wait_from(b), b2 = wait_from(b);
  ASSERT_TRUE(b1.place && b2.place);
  expect_closed_with_bye(a1.dialler);
  auto a4 = wait_from(a);
  ASSERT_TRUE(a4.place) << "a's closed connection still counted";
  expect_closed_with_bye(a2.dialler);

  // A place given back (the hello answered) makes room without closing
  // anyone; the next newcomer closes the oldest still waiting, b's second.
  b1.place.reset();
  auto c1 = wait_from(c), c2 = wait_from(c);
  ASSERT_TRUE(c1.place && c2.place);
  expect_closed_with_bye(b2.dialler);
  // The places of closed connections end without touching anyone else's.
  a1.place.reset();
  a2.place.reset();
  b2.place.reset();
  auto b3 = wait_from(b);
  EXPECT_TRUE(b3.place);
  expect_closed_with_bye(a4.dialler);
}

}  // namespace
}  // namespace mq::daemon
