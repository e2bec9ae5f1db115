// `marrowquill start` as a process: the banner, the files it makes, a second
// start, a stale socket, a bad relay URL and the orderly shutdown.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "proto/ticket.hpp"
#include "proto/token.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// A socket file that nothing listens on, as a crashed daemon leaves it.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

class DaemonStart : public ::testing::Test {
 protected:
  TempDir dir_{"mq-start"};
  Relay relay_{dir_.path()};
};

TEST_F(DaemonStart, PrintsTheBannerMakesPrivateFilesAndShutsDownOnSigterm) {
  Daemon d(dir_.path() / "home", relay_.url());
  ASSERT_TRUE(d.wait_ready()) << d.out() << d.log();

  auto lines = d.banner();
  ASSERT_EQ(lines.size(), 4u) << d.out();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(marrowquill daemon ready \(0\.0\.1 \([^()]+\)\))")))
      << lines[0];
  // The build's web client is on this machine and nothing serves it: no
  // link another local user could answer in the daemon's place.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ticket: marrowquill[a-z2-7]+)"))) << lines[1];
  EXPECT_EQ(lines[2],
            "(tickets expire after 10 minutes; browsers exchange them for a credential; `marrowquill ticket` "
            "mints more)");
  EXPECT_EQ(lines[3], "ssh: `marrowquill enroll` prints the scp command for a client");

  // The banner's ticket names only the relay it was given, is read-write
  // and lives ten minutes.
  auto t = ticket_from_string(d.ticket());
  ASSERT_OK(t);
  EXPECT_EQ(t->relay_urls, std::set<std::string>{relay_.url()});
  EXPECT_EQ(t->mode, wire::AccessMode::READ_WRITE);
  EXPECT_NEAR(double(t->expires), double(unix_now() + 600), 60);

  EXPECT_EQ(mode_of(d.home()), 0700u);
  EXPECT_EQ(mode_of(d.home() / "identity.key"), 0600u);
  EXPECT_EQ(mode_of(d.socket_path()), 0600u | 0u) << "socket mode";
  EXPECT_TRUE(d.wait_log("control socket " + d.socket_path())) << d.log();
  EXPECT_TRUE(d.wait_log("online via")) << d.log();

  // A second daemon on the same state directory is refused and leaves the
  // running one alone.
  {
    Daemon second(d.home(), relay_.url());
    EXPECT_EQ(second.child().wait_exit(), 1) << second.log();
    EXPECT_NE(second.log().find(fmt::format("a marrowquill daemon is already running on {} (socket {})",
                                            d.home().string(), d.socket_path())),
              std::string::npos)
        << second.log();
    EXPECT_TRUE(second.out().empty()) << second.out();
  }
  EXPECT_TRUE(std::filesystem::exists(d.socket_path()));

  d.child().signal(SIGTERM);
  EXPECT_EQ(d.child().wait_exit(), 0) << d.log();
  EXPECT_NE(d.log().find("shutting down"), std::string::npos) << d.log();
  EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
  // The cancellations a shutdown makes itself are no warnings.
  EXPECT_EQ(d.log().find("Operation canceled"), std::string::npos) << d.log();
}

// While the first daemon still waits for its home relay it has no socket
// yet, so only the state directory's lock can stop a second one.
TEST_F(DaemonStart, ASecondStartIsRefusedWhileTheFirstWaitsForItsRelay) {
  uint16_t port = free_port();
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto home = dir_.path() / "home";
  Daemon first(home, url);
  ASSERT_TRUE(first.wait_log("endpoint id")) << first.log();
  ASSERT_FALSE(std::filesystem::exists(first.socket_path()));

  // The first says soon which relay it waits for.
  EXPECT_TRUE(first.wait_log(fmt::format("waiting for a home relay: {}", url))) << first.log();

  // The second is told that one is on its way up, not that one runs.
  Daemon second(home, url);
  EXPECT_EQ(second.child().wait_exit(), 1) << second.log();
  EXPECT_NE(second.log().find(fmt::format("a marrowquill daemon is starting on {} and does not answer on {} yet",
                                          home.string(), first.socket_path())),
            std::string::npos)
      << second.log();

  // Once the relay is there, the first comes up and stays the only one.
  Relay late(dir_.path(), port);
  ASSERT_TRUE(first.wait_ready()) << first.log();
  auto c = viewer::Connection::open_socket(first.socket_path());
  ASSERT_OK(c);
  EXPECT_OK((*c)->say_hello(viewer::hello(auth::Local{})));
  EXPECT_TRUE(first.child().running());
}

TEST_F(DaemonStart, ReplacesAStaleSocket) {
  auto home = dir_.path() / "home";
  std::filesystem::create_directory(home, dir_.path());
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  ::umask(022);  // what a stale file would have had
  leave_stale_socket(home / "sock");
  ASSERT_NE(mode_of(home / "sock"), 0600u);

  Daemon d(home, relay_.url());
  ASSERT_TRUE(d.wait_ready()) << d.out() << d.log();
  EXPECT_EQ(mode_of(d.socket_path()), 0600u);
  auto c = viewer::Connection::open_socket(d.socket_path());
  ASSERT_OK(c);
  auto ok = (*c)->say_hello(viewer::hello(auth::Local{}));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->viewer_id, 1u) << "the first viewer of a fresh daemon";

  // An interrupt ends it as SIGTERM does.
  d.child().signal(SIGINT);
  EXPECT_EQ(d.child().wait_exit(), 0) << d.log();
  EXPECT_NE(d.log().find("shutting down"), std::string::npos) << d.log();
  EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
}

// Closing the terminal of a daemon in the foreground hangs it up.
TEST_F(DaemonStart, AHangUpShutsItDownAsSigtermDoes) {
  Daemon d(dir_.path() / "home", relay_.url());
  ASSERT_TRUE(d.wait_ready()) << d.out() << d.log();
  d.child().signal(SIGHUP);
  EXPECT_EQ(d.child().wait_exit(), 0) << d.log();
  EXPECT_NE(d.log().find("shutting down"), std::string::npos) << d.log();
  EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
}

TEST_F(DaemonStart, RefusesABadRelayUrlBeforeBindingTheSocket) {
  // Not a URL, a scheme relays are not reached with, a query.
  for (std::string url : {"not a url", "ftp://relay.example/", "http://127.0.0.1:3340/?x=1"}) {
    SCOPED_TRACE(url);
    auto home = dir_.path() / ("home-" + std::to_string(std::hash<std::string>()(url)));
    Daemon d(home, url);
    auto status = d.child().wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(d.log().find("relay url"), std::string::npos) << d.log();
    EXPECT_TRUE(d.out().empty()) << d.out();
    EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
  }
}

TEST_F(DaemonStart, AFailureAfterGoingOnlineIsReportedAtOnce) {
  // A state directory whose socket path cannot be a socket address: the
  // endpoint is online before the socket is bound.
  auto home = dir_.path() / std::string(120, 'h');
  Daemon d(home, relay_.url());
  auto status = d.child().wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running: " << d.log();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(d.log().find("online via"), std::string::npos) << d.log();
  EXPECT_NE(d.log().find("the path is too long for a socket"), std::string::npos) << d.log();
}

}  // namespace
}  // namespace mq::testing
