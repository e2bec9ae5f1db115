// Pipes end to end: a real daemon relays viewers' TCP connections to a
// server of this test on loopback (the daemon built with that server as its
// one pipe destination).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

using viewer::Connection;

// A TCP server on loopback that serves each connection in one of a few
// ways, on a thread of its own.
class TcpServer {
 public:
  enum class Mode {
    Echo,       // writes back what it reads; closes after the client's end
    Linger,     // after the client's end answers "late" and stays open
    Flood,      // writes kFloodBytes of a counting pattern, then closes
  };
  static constexpr size_t kFloodBytes = 48u << 20;

  explicit TcpServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("test server");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t written() const { return written_.load(); }

 private:
  void run() {
    std::vector<std::thread> conns;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([this, c] { serve(c); });
    }
    for (auto& t : conns) t.join();
  }
  bool send_all(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      written_ += size_t(k);
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  void serve(int c) {
    char buf[65536];
    if (mode_ == Mode::Flood) {
      std::vector<char> chunk(65536);
      for (size_t at = 0; at < kFloodBytes && !stop_; at += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((at + i) % 251);
        if (!send_all(c, chunk.data(), chunk.size())) break;
      }
    } else {
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (mode_ == Mode::Echo) send_all(c, buf, size_t(n));
      }
      if (mode_ == Mode::Linger) {
        send_all(c, "late", 4);
        for (int i = 0; i < 100 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
    }
    ::close(c);
  }

  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

// A daemon whose one pipe destination is `host:port`.
std::unique_ptr<DaemonEnv> daemon_for(const std::string& host, uint16_t port) {
  return std::make_unique<DaemonEnv>(std::vector<std::string>{},
                                     std::vector<std::string>{built("tests/daemon/marrowquill-pipe-daemon"),
                                                              fmt::format("{}:{}", host, port)});
}

// What one pipe brought until its pipeClosed (and a ping after it, to see
// that nothing more follows).
struct PipeLog {
  bool opened_first = false;
  size_t opened = 0;
  std::string data;
  size_t data_frames = 0;
  std::vector<std::string> closed;
};

PipeLog follow_pipe(Connection& c, uint32_t id) {
  PipeLog log;
  bool first = true;
  for (;;) {
    auto r = c.next(kGuard);
    if (!r || !*r) {
      ADD_FAILURE() << "the pipe did not close";
      return log;
    }
    if (auto* o = std::get_if<rep::PipeOpened>(&**r); o && o->pipe_id == id) {
      log.opened_first = first;
      ++log.opened;
    } else if (auto* d = std::get_if<rep::PipeData>(&**r); d && d->pipe_id == id) {
      log.data.append(d->data.begin(), d->data.end());
      ++log.data_frames;
    } else if (auto* x = std::get_if<rep::PipeClosed>(&**r); x && x->pipe_id == id) {
      log.closed.push_back(x->error.value_or(""));
      break;
    } else {
      continue;
    }
    first = false;
  }
  // Exactly one pipeClosed: nothing of this pipe before the pong.
  auto after = c.exchange(req::Ping{1});
  EXPECT_OK(after);
  if (after) {
    for (auto& r : *after) EXPECT_FALSE(std::holds_alternative<rep::PipeClosed>(r)) << viewer::describe(r);
  }
  return log;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DaemonPipe, RelaysBothWaysWithDataSentBeforeTheOpen) {
  TcpServer server(TcpServer::Mode::Echo);
  auto env = daemon_for("127.0.0.1", server.port());
  auto v = env->remote(AccessMode::ReadWrite);
  // pipeData right behind pipeOpen waits for the connection.
  Bytes frames = viewer::encode(req::PipeOpen{1, "127.0.0.1", server.port()});
  for (Bytes b : {viewer::encode(req::PipeData{1, bytes_of("early ")}),
                  viewer::encode(req::PipeData{1, bytes_of("bird")}), viewer::encode(req::PipeClose{1})})
    frames.insert(frames.end(), b.begin(), b.end());
  ASSERT_OK(v->send_raw(frames));
  auto log = follow_pipe(*v, 1);
  EXPECT_TRUE(log.opened_first);
  EXPECT_EQ(log.opened, 1u);
  EXPECT_EQ(log.data, "early bird");
  EXPECT_EQ(log.closed, std::vector<std::string>{""});
}

TEST(DaemonPipe, AfterTheViewerClosesTheAnswerKeepsComingForFiveSeconds) {
  TcpServer server(TcpServer::Mode::Linger);
  auto env = daemon_for("127.0.0.1", server.port());
  auto v = env->remote(AccessMode::ReadWrite);
  ASSERT_OK(v->send(req::PipeOpen{4, "127.0.0.1", server.port()}));
  ASSERT_OK(v->send(req::PipeClose{4}));
  auto start = std::chrono::steady_clock::now();
  auto log = follow_pipe(*v, 4);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(log.data, "late");
  EXPECT_EQ(log.closed, std::vector<std::string>{""});
  EXPECT_GE(took, 4500ms);
}

TEST(DaemonPipe, RefusalsAndTheLimitOfEightPipes) {
  TcpServer server(TcpServer::Mode::Echo);
  auto env = daemon_for("127.0.0.1", server.port());
  auto v = env->remote(AccessMode::ReadWrite);
  std::string port = std::to_string(server.port());
  for (uint32_t id = 1; id <= 8; ++id) {
    ASSERT_OK(v->send(req::PipeOpen{id, "127.0.0.1", server.port()}));
    auto r = v->next(kGuard);
    ASSERT_TRUE(r.ok() && *r && std::holds_alternative<rep::PipeOpened>(**r)) << id;
  }
  struct Case {
    req::PipeOpen open;
    std::string want;
  } cases[] = {
      {{9, "127.0.0.1", server.port()}, "pipeClosed 9 \"too many pipes open\""},
      {{3, "127.0.0.1", server.port()}, "pipeClosed 3 \"pipe id in use\""},
      {{10, "localhost", server.port()}, "pipeClosed 10 \"localhost:" + port + " is not a destination this daemon relays to\""},
      {{11, "127.0.0.1", 443}, "pipeClosed 11 \"127.0.0.1:443 is not a destination this daemon relays to\""},
      {{12, "api.github.com", 443}, "pipeClosed 12 \"api.github.com:443 is not a destination this daemon relays to\""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(*v, c.open), c.want);

  // Once a pipe has closed, another may open.
  ASSERT_OK(v->send(req::PipeClose{2}));
  follow_pipe(*v, 2);
  ASSERT_OK(v->send(req::PipeOpen{9, "127.0.0.1", server.port()}));
  auto r = v->next(kGuard);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(viewer::describe(**r), "pipeOpened 9");

  auto reader = env->remote(AccessMode::ReadOnly);
  EXPECT_EQ(answer(*reader, req::PipeOpen{1, "127.0.0.1", server.port()}), "pipeClosed 1 \"read-only\"");
}

struct FailureCase {
  std::string host;
  std::string want;  // {port} stands for the port
};

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.host; }

class DaemonPipeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DaemonPipeFailure, ClosesWithTheConnectError) {
  const auto& c = GetParam();
  uint16_t port;
  {
    // A port that was free a moment ago, so nothing listens there.
    TcpServer gone(TcpServer::Mode::Echo);
    port = gone.port();
  }
  auto env = daemon_for(c.host, port);
  auto v = env->remote(AccessMode::ReadWrite);
  ASSERT_OK(v->send(req::PipeOpen{5, c.host, port}));
  auto log = follow_pipe(*v, 5);
  EXPECT_EQ(log.opened, 0u);
  std::string want = c.want;
  want.replace(want.find("{port}"), 6, std::to_string(port));
  EXPECT_EQ(log.closed, std::vector<std::string>{want});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DaemonPipeFailure,
    ::testing::Values(FailureCase{"127.0.0.1", "connect 127.0.0.1:{port}: Connection refused"},
                      FailureCase{"no..such-host",
                                  "connect no..such-host:{port}: could not resolve to any address"}));

TEST(DaemonPipe, ASlowViewerHoldsTheRemoteEndBack) {
  TcpServer server(TcpServer::Mode::Flood);
  auto env = daemon_for("127.0.0.1", server.port());
  // The control socket: what the viewer does not read stays unread.
  auto v = env->local("slow");
  ASSERT_OK(v->send(req::PipeOpen{1, "127.0.0.1", server.port()}));
  // The server's writes stop once the pipe stops reading.
  size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(300ms);
    size_t now = server.written();
    bool still = now > 0 && now == last;
    last = now;
    return still;
  }));
  EXPECT_LT(last, TcpServer::kFloodBytes / 2) << "the daemon read on while the viewer read nothing";

  // Reading resumes the flow; every byte arrives, in order.
  auto log = follow_pipe(*v, 1);
  ASSERT_EQ(log.data.size(), TcpServer::kFloodBytes);
  for (size_t i = 0; i < log.data.size(); i += 4093) ASSERT_EQ(log.data[i], char(i % 251)) << i;
  EXPECT_EQ(log.closed, std::vector<std::string>{""});
}

}  // namespace
}  // namespace mq::testing
