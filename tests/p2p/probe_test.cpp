// The relay server and the probe tool as real processes on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;

// Built tools live in the build tree; without MQ_BINARY_DIR it is found from
// this executable's place in it (tests/p2p/).
std::string tool(const std::string& rel) {
  if (const char* dir = std::getenv("MQ_BINARY_DIR")) return std::string(dir) + "/" + rel;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / rel).string();
}

// One HTTP request on a fresh connection; the status line of the answer,
// or "" when the connection ended without one.
std::string http_status(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string got;
  pollfd p{s.native_handle(), POLLIN, 0};
  while (got.find("\r\n") == std::string::npos && poll(&p, 1, 30000) == 1) {
    char buf[4096];
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  auto end = got.find("\r\n");
  return end == std::string::npos ? "" : got.substr(0, end);
}

std::string upgrade_request(const std::string& target, const std::string& extra_header = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra_header + "\r\n";
}

// The relay's user and system CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  for (int i = 3; i < 14; ++i) fields >> f;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// The probe or the relay as a child process on pipes.
class Child : public mq::testing::PipedChild {
 public:
  using PipedChild::PipedChild;
  void send_and_close(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = write(stdin_fd(), data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += std::size_t(n);
    }
    close_stdin();
  }
  // Reads until `stop` says enough, end of output or the deadline.
  std::string read(std::chrono::milliseconds limit, bool line_only) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (line_only && got.find('\n') != std::string::npos) break;
      pollfd p{stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      auto n = ::read(stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    return got;
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("p2p-probe-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dial(const std::string& target, const std::vector<std::string>& extra,
                   const std::string& input, int& rc) {
    std::vector<std::string> argv{tool("tools/p2p-probe"), "dial", target};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child d(argv);
    d.send_and_close(input);
    auto out = d.read(30s, false);
    rc = d.wait_exit(30s);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(ProbeTest, EchoesDirectAndThroughTheRelayOnly) {
  auto port = std::to_string(free_port());
  auto url = "http://127.0.0.1:" + port + "/";
  Child relay({tool("platform/p2p/marrowquill-relay"), "--listen", "127.0.0.1:" + port});
  Child listener({tool("tools/p2p-probe"), "listen", "--key-file", (dir_ / "key").string(), "--relay-url", url});
  auto line = listener.read(10s, true);
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  line.pop_back();
  ASSERT_NE(line.find("relay=" + url), std::string::npos) << line;
  ASSERT_NE(line.find("addr=127.0.0.1:"), std::string::npos) << line;
  auto id = line.substr(0, 64);

  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 8));
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> flags;
  } cases[] = {
      {"full address, direct", line, {"--no-relay"}},
      {"full address, relay only", line, {"--relay-url", url, "--no-direct"}},
      {"id alone through our relay", id, {"--relay-url", url, "--no-direct"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    auto out = dial(c.target, c.flags, data, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out == data) << out.size() << " bytes back";
  }

  // The key file keeps the endpoint id across restarts.
  Child again({tool("tools/p2p-probe"), "listen", "--key-file", (dir_ / "key").string(), "--no-relay"});
  auto line2 = again.read(10s, true);
  EXPECT_EQ(line2.substr(0, 64), id);
}

TEST_F(ProbeTest, ReportsBadInput) {
  const std::string id(64, 'a');
  for (std::string target : {std::string("not-an-id"), id + " addr=127.0.0.1:x", id + " addr=127.0.0.1:70000",
                             id + " addr=127.0.0.1:", id + " addr=127.0.0.1:+5", id + " addr=127.0.0.1:0x10",
                             id + " addr=nowhere:5"}) {
    SCOPED_TRACE(target);
    int rc = -1;
    dial(target, {"--no-relay"}, "", rc);
    EXPECT_EQ(rc, 2);
  }
  for (const char* listen : {"nowhere", "127.0.0.1:1 2", "127.0.0.1:0x10", "127.0.0.1:+5", "127.0.0.1:", "127.0.0.1:65536"}) {
    SCOPED_TRACE(listen);
    Child relay({tool("platform/p2p/marrowquill-relay"), "--listen", listen});
    EXPECT_EQ(relay.wait_exit(30s), 2);
  }
}

TEST_F(ProbeTest, RelayAnswersBadRequestsWithAStatus) {
  auto port = free_port();
  Child relay({tool("platform/p2p/marrowquill-relay"), "--listen", "127.0.0.1:" + std::to_string(port)});
  // Ready once it answers at all.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string first;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      first = http_status(port, upgrade_request("/relay"));
      break;
    } catch (const boost::system::system_error&) {
      usleep(20000);
    }
  }
  EXPECT_EQ(first, "HTTP/1.1 101 Switching Protocols");
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"upgrade on the relay path", upgrade_request("/relay"), "HTTP/1.1 101 Switching Protocols"},
      {"headers just under 8 KB", upgrade_request("/relay", "X-Pad: " + std::string(7000, 'p') + "\r\n"),
       "HTTP/1.1 101 Switching Protocols"},
      {"headers over 8 KB", upgrade_request("/relay", "X-Pad: " + std::string(9000, 'p') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"upgrade elsewhere", upgrade_request("/"), "HTTP/1.1 404 Not Found"},
      {"upgrade below the relay path", upgrade_request("/relay/x"), "HTTP/1.1 404 Not Found"},
      {"plain request on the relay path", "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"not http", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_status(port, c.request), c.status);
  }
}

// With its descriptors used up the relay waits for connections to end
// instead of retrying the accept in a busy loop, and serves again once
// they have.
TEST_F(ProbeTest, RelayOutOfDescriptorsPausesAccepting) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks open files of their own, which this
  // test leaves the relay none of; their reports would be about that.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  auto port = free_port();
  Child relay({"prlimit", "--nofile=24", tool("platform/p2p/marrowquill-relay"), "--listen",
               "127.0.0.1:" + std::to_string(port)});
  boost::asio::io_context io;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<boost::asio::ip::tcp::socket> hogs;
  while (std::chrono::steady_clock::now() < deadline) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) {
      hogs.push_back(std::move(s));
      break;
    }
    usleep(20000);
  }
  ASSERT_EQ(hogs.size(), 1u) << "the relay never listened";
  // Far more connections than the relay has descriptors; the kernel
  // completes them into the listen queue.
  while (hogs.size() < 60) {
    hogs.emplace_back(io);
    hogs.back().connect({boost::asio::ip::address_v4::loopback(), port});
  }
  usleep(500000);
  // A busy loop would burn most of a core over this time.
  double before = cpu_seconds(relay.pid());
  usleep(2000000);
  double used = cpu_seconds(relay.pid()) - before;
  EXPECT_LT(used, 0.3) << "the relay spun while out of descriptors";
  hogs.clear();
  std::string status;
  deadline = std::chrono::steady_clock::now() + 30s;
  while (status.empty() && std::chrono::steady_clock::now() < deadline) status = http_status(port, upgrade_request("/relay"));
  EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
}

}  // namespace
