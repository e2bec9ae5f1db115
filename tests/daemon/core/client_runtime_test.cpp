// The runtime a client command runs on: every thread of it has ended when
// the command's result is back, so that nothing of it is still ending while
// the process exits and tears down the libraries those threads used.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "daemon/cli/cli.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/identity.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

int runtime_threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kRuntimeThreadName) ++n;
  }
  ::closedir(dir);
  return n;
}

// What OpenSSL does with its per-thread state, seen from here: a thread's
// own objects, destroyed as the thread ends, which takes its time on a busy
// machine.
std::atomic<int> marked{0}, mark_ended{0};
struct ThreadMark {
  bool armed = false;
  ~ThreadMark() {
    if (!armed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++mark_ended;
  }
};
thread_local ThreadMark mark;

boost::asio::awaitable<Status> make_a_key() {
  // OpenSSL keeps a random generator per thread that draws from it.
  auto key = p2p::SecretKey::generate();
  if (!mark.armed) {
    mark.armed = true;
    ++marked;
  }
  if (!key.valid()) co_return Error("no key");
  co_return ok();
}

TEST(ClientRuntime, ItsThreadsHaveEndedWhenTheResultIsBack) {
  for (int i = 0; i < 20; ++i) {
    Status status = block_on(make_a_key());
    ASSERT_OK(status);
    ASSERT_EQ(mark_ended.load(), marked.load()) << "round " << i;
  }
  Status failed = block_on([]() -> boost::asio::awaitable<Status> { co_return Error("refused"); }());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "refused");
}

TEST(ClientRuntime, AThreadStillBlockedIsLeftBehindAndTheResultStillComes) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one thread: a blocked one would hold the task too";
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  auto task = [](std::promise<void>& started, std::shared_future<void> released) -> boost::asio::awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [&started, released] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();  // another of the runtime's threads is now held
    co_return ok();
  };
  Status status = block_on(task(started, released));
  EXPECT_OK(status);
  EXPECT_EQ(runtime_threads(), 1);
  release.set_value();
  for (int i = 0; i < 500 && runtime_threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runtime_threads(), 0);
}

// A command's task may leave an endpoint call unfinished: the call runs on
// the endpoint's thread and resumes its caller on the command's runtime. It
// finishes later (here when the endpoint is closed after the command), and
// the runtime it resumes on must still be there when it does: freed under
// it, the call's end reads freed memory.
TEST(ClientRuntime, AnEndpointCallThatEndsAfterTheCommandFindsItsRuntime) {
  std::optional<p2p::Endpoint> endpoint;
  auto leave_a_call_waiting = [](std::optional<p2p::Endpoint>& endpoint) -> boost::asio::awaitable<Status> {
    p2p::BindOptions options;
    options.secret = p2p::SecretKey::generate();
    options.alpns = {"runtime-test/0"};
    options.relay_urls = std::vector<std::string>{};
    options.bind_address = {boost::asio::ip::address_v4::loopback(), 0};
    auto bound = co_await p2p::Endpoint::bind(std::move(options));
    if (!bound) co_return std::move(bound).error();
    endpoint = *bound;
    // Waits on the endpoint's thread until the address changes or the
    // endpoint closes: neither happens while the command runs.
    auto waiting = [](p2p::Endpoint e) -> boost::asio::awaitable<void> {
      (void)co_await e.address_changed(e.address().first);
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, waiting(*bound), boost::asio::detached);
    co_return ok();
  };
  Status status = block_on(leave_a_call_waiting(endpoint));
  ASSERT_OK(status);
  ASSERT_TRUE(endpoint);
  // The waiting call now ends on the endpoint's thread.
  Status closed = block_on([](p2p::Endpoint e) -> boost::asio::awaitable<Status> {
    co_await e.close();
    co_return ok();
  }(*endpoint));
  EXPECT_OK(closed);
}

}  // namespace
}  // namespace mq
