// A spawned task's failure is logged with its name, and a completion of the
// caller's own still gets the outcome.
#include "platform/async/spawn.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/base/log.hpp"

namespace mq::async {
namespace {

namespace asio = boost::asio;

// What the task target logs while it lives.
class TaskLog {
 public:
  TaskLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    log::set_filter("marrowquilld=debug");
    // Gives lines such as "warning task the thrower failed: the disk is on fire", the form the
    // test searches for.
    sink_->set_pattern("%l %v");
    log::get("marrowquilld::task")->sinks().push_back(sink_);
  }
  // Takes out only its own sink; left in the logger, it would write to a stream that is gone.
  ~TaskLog() {
    auto& sinks = log::get("marrowquilld::task")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log::set_filter(log::kDefaultFilter);
  }
  std::string text() const { return out_.str(); }

 private:
  // Must stay ahead of `sink_`: members are built in declaration order, and the sink is built on
  // this stream and writes to it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

asio::awaitable<void> throws(const char* what) {
  throw std::runtime_error(what);
  // Not reached, but it makes this a coroutine, so the throw happens when the task runs and not at
  // the call that creates it.
  co_return;
}

asio::awaitable<int> answers(int value) { co_return value; }

TEST(Spawn, AFailureIsLoggedWithTheTasksNameAndTheCallersCompletionStillRuns) {
  TaskLog log;
  asio::io_context io;
  spawn(io, "the thrower", throws("the disk is on fire"));
  std::exception_ptr seen;
  int value = 0;
  spawn(io, "the second thrower", throws("again"), [&](std::exception_ptr e) { seen = e; });
  spawn(io, "the answer", answers(42), [&](std::exception_ptr, int v) { value = v; });
  // Returns once the three tasks have ended, so the log and the captured variables are complete
  // when checked.
  io.run();
  EXPECT_NE(log.text().find("warning task the thrower failed: the disk is on fire"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("warning task the second thrower failed: again"), std::string::npos) << log.text();
  EXPECT_TRUE(seen);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(log.text().find("the answer"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace mq::async
