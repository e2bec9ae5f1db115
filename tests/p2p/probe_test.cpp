// The relay server and the probe tool as real processes on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Built tools live in the build tree; without MQ_BINARY_DIR it is found from
// this executable's place in it (tests/p2p/).
std::string tool(const std::string& rel) {
  if (const char* dir = std::getenv("MQ_BINARY_DIR")) return std::string(dir) + "/" + rel;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / rel).string();
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// A child process with its standard input and output on pipes; killed when
// the test is done with it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send_and_close(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = write(stdin_, data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += std::size_t(n);
    }
    close(stdin_);
    stdin_ = -1;
  }
  // Reads until `stop` says enough, end of output or the deadline.
  std::string read(std::chrono::milliseconds limit, bool line_only) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (line_only && got.find('\n') != std::string::npos) break;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
    return got;
  }
  int wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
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
    auto out = d.read(15s, false);
    rc = d.wait_exit(10s);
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
  int rc = -1;
  dial("not-an-id", {"--no-relay"}, "", rc);
  EXPECT_EQ(rc, 2);
  for (const char* listen : {"nowhere", "127.0.0.1:1 2", "127.0.0.1:0x10", "127.0.0.1:+5", "127.0.0.1:", "127.0.0.1:65536"}) {
    SCOPED_TRACE(listen);
    Child relay({tool("platform/p2p/marrowquill-relay"), "--listen", listen});
    EXPECT_EQ(relay.wait_exit(5s), 2);
  }
}

}  // namespace
