// What takes the daemon's own clock to happen: the hello deadline, a
// ticket's expiry and the reminder of a relay still waited for. Each case waits about five seconds, so each is a test of
// its own and they run side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proto/ticket.hpp"
#include "proto/token.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;

class Deadline : public ::testing::Test {
 protected:
  DaemonEnv env_;
};

// The deadline runs from the daemon's accept, which comes after the
// connect began: the time is counted from before it.
TEST_F(Deadline, ASilentViewerOfTheControlSocketIsDroppedWithoutAReply) {
  auto start = Clock::now();
  auto c = viewer::Connection::open_socket(env_.daemon().socket_path());
  ASSERT_OK(c);
  auto r = (*c)->next(kGuard);
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value()) << viewer::describe(**r);
  EXPECT_GE(Clock::now() - start, 4900ms);
  EXPECT_TRUE(env_.daemon().wait_log("viewer local: closed: hello timeout")) << env_.daemon().log();
}

TEST_F(Deadline, AnEndpointViewerWithAnUnfinishedHelloIsClosedWithBye) {
  auto start = Clock::now();
  auto c = env_.dial();
  // Part of a length prefix: the stream is open, no frame completes.
  ASSERT_OK(c->send_raw(Bytes{0x10, 0x00}));
  auto closed = c->closed(kGuard);
  ASSERT_TRUE(closed.has_value());
  EXPECT_GE(Clock::now() - start, 4900ms);
  EXPECT_EQ(closed->code, 0u) << closed->to_string();
  EXPECT_EQ(closed->reason, "bye");
  EXPECT_TRUE(env_.daemon().wait_log(": closed: hello timeout")) << env_.daemon().log();
}

// The deadline runs from the connection's accept: a peer that never opens
// a stream (ours is opened, but carries nothing, so the daemon never sees
// it) is closed all the same.
TEST_F(Deadline, AnEndpointPeerThatOpensNoStreamIsClosedWithBye) {
  auto start = Clock::now();
  auto c = env_.dial();
  auto closed = c->closed(kGuard);
  ASSERT_TRUE(closed.has_value()) << "still open after " << kGuard.count() << " ms";
  EXPECT_GE(Clock::now() - start, 4500ms);
  EXPECT_EQ(closed->code, 0u) << closed->to_string();
  EXPECT_EQ(closed->reason, "bye");
  EXPECT_TRUE(env_.daemon().wait_log(": no control stream: hello timeout")) << env_.daemon().log();
}

TEST_F(Deadline, AnExpiredTicketIsRefused) {
  // The shortest lifetime a ticket gets is five seconds.
  auto text = env_.mint_ticket(AccessMode::ReadWrite, 1);
  auto ticket = ticket_from_string(text);
  ASSERT_OK(ticket);
  ASSERT_TRUE(eventually([&] { return uint64_t(unix_now()) > ticket->expires; }, 10s));
  for (Auth a : {Auth(auth::TicketOnce{ticket->token}), Auth(auth::TicketExchange{ticket->token})}) {
    SCOPED_TRACE(a.index());
    auto conn = env_.dial(text);
    auto r = conn->call(viewer::hello(a));
    ASSERT_OK(r);
    EXPECT_EQ(viewer::describe(*r), viewer::describe(rep::Rejected{"ticket expired; mint a new one with `marrowquill ticket`"}));
  }
}

TEST(RelayWait, ADaemonWaitingForItsRelaySaysWhichAndBindsNoSocketYet) {
  TempDir dir("mq-wait");
  // A loopback port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  auto url = fmt::format("http://127.0.0.1:{}/", ntohs(sa.sin_port));

  Daemon d(dir.path() / "home", url);
  EXPECT_TRUE(eventually([&] {
    auto log = d.log();
    auto at = log.find("WARN");
    return at != std::string::npos && log.find(url, at) != std::string::npos;
  })) << d.log();
  EXPECT_TRUE(d.child().running());
  EXPECT_TRUE(d.out().empty()) << d.out();
  EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
}

}  // namespace
}  // namespace mq::testing
