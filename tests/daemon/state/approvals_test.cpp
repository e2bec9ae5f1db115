// Join requests waiting for a decision: the waiting task on a real runtime,
// decided, timed out, withdrawn or abandoned, with the announcements every
// listener sees and the answer its requester gets.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/state/approvals.hpp"
#include "daemon/daemon.hpp"
#include "daemon/session/session.hpp"
#include "daemon/viewer/viewer.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"
#include "tools/viewer_client.hpp"

namespace mq::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The cap on each wait below. A passing run moves on as soon as the event or count arrives, so
// only a failing one spends this time.
constexpr auto kGuard = 30s;

// One waiting join task for requester 3 ("shell") and target 5 ("build").
class Join {
 public:
  // The work guard keeps run() going after the join task has finished, so work posted later still
  // finds a running loop. It is built from io_, which therefore has to be declared before it.
  Join(std::shared_ptr<Approvals> approvals, std::chrono::milliseconds limit = kJoinDecisionLimit)
      : work_(asio::make_work_guard(io_)) {
    auto [tx, rx] = async::unbounded<ViewerEvent>();
    answers_.emplace(std::move(rx));
    // Spawned before the thread exists: the cancellation slot is wired up with nothing else
    // touching it, and the task then runs on thread_ alone.
    asio::co_spawn(io_,
                   wait_for_join_approval(std::move(approvals), std::move(tx), 3, "shell", 5, "build", {"make"}, 80,
                                          24, limit),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while the task still waits for a decision. The join must come
  // before the members go, because the thread uses them and destroying a joinable std::thread ends
  // the process.
  ~Join() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The requester's loop going away cancels the task.
  void cancel() {
    // A cancellation signal is not thread-safe, so it is emitted on the loop's thread, where the
    // task runs, and not on the caller's.
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }
  std::optional<ViewerEvent> answer() {
    auto got = answers_->recv_blocking_for(kGuard);
    return got.value;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::cancellation_signal cancel_;
  std::optional<async::Receiver<ViewerEvent>> answers_;
  std::thread thread_;
};

// Turns a receive that brought nothing into nullopt, so that a test can assert on it and stop
// instead of hanging.
std::optional<ViewerEvent> next_event(async::BroadcastReceiver<ViewerEvent>& rx) {
  auto got = rx.recv_blocking_for(kGuard);
  if (!got.has_value()) return std::nullopt;
  return got.value();
}

// Waits until the store holds `n` pending requests.
bool pending(const Approvals& a, size_t n) {
  // The store changes on another thread, hence the polling. The count must match exactly: with two
  // requests waiting, a call for one goes on until the deadline and returns false.
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (a.list_approvals().size() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One way for a request to end. `decide` brings it about from the test's thread while the task
// waits on its own; `approved` and `by` are what listeners must hear, `answer` what the requester
// must get.
struct Case {
  std::string name;
  std::chrono::milliseconds limit;
  std::function<void(Approvals&, Join&, uint64_t id)> decide;
  bool approved;
  std::string by;
  rep::Error answer;
};

TEST(Approvals, EveryEndOfARequestIsAnnouncedOnceAndAnswered) {
  const rep::Error refused{ErrorCode::Refused, "the join was not approved"};
  // An approved join ends in an error as well, since this daemon has no sandbox to offer; its
  // Failed code tells it from the Refused of the other rows. The timed out row decides nothing and
  // lets its 100 ms run out.
  const Case cases[] = {
      {"approved", kJoinDecisionLimit, [](Approvals& a, Join&, uint64_t id) { a.resolve_approval(id, true, "alice"); },
       true, "alice", rep::Error{ErrorCode::Failed, "this daemon does not sandbox sessions (that is wendlark)"}},
      {"denied", kJoinDecisionLimit, [](Approvals& a, Join&, uint64_t id) { a.resolve_approval(id, false, "bob"); },
       false, "bob", refused},
      {"timed out", 100ms, [](Approvals&, Join&, uint64_t) {}, false, "timeout", refused},
      {"requester removed", kJoinDecisionLimit,
       [](Approvals& a, Join&, uint64_t) {
         a.withdraw_session_approvals(5);  // the target: nothing changes
         // A failure here leaves only the lambda: the row goes on outside it, without the second
         // withdrawal.
         ASSERT_EQ(a.list_approvals().size(), 1u);
         a.withdraw_session_approvals(3);
       },
       false, "requester gone", refused},
  };
  auto approvals = std::make_shared<Approvals>();
  // Subscribed before the first join starts, so that no announcement goes by unheard. Store and
  // listener serve all the rows, so each row has to take both of its events or the next one reads
  // a stale one.
  auto listener = approvals->subscribe();
  uint64_t want_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Join join(approvals, c.limit);
    auto requested = next_event(listener);
    ASSERT_TRUE(requested && std::holds_alternative<rep::ApprovalRequested>(*requested));
    // A reference into `requested`, which must stay unchanged until the row ends; the later event
    // gets a variable of its own.
    const auto& info = std::get<rep::ApprovalRequested>(*requested).info;
    // Ids count on from 1, also after earlier requests were decided.
    EXPECT_EQ(info.id, want_id++);
    EXPECT_EQ(info.requester, 3u);
    EXPECT_EQ(info.target, 5u);
    EXPECT_EQ(info.requester_name, "shell");
    EXPECT_EQ(info.target_name, "build");
    ASSERT_TRUE(pending(*approvals, 1));

    c.decide(*approvals, join, info.id);
    auto resolved = next_event(listener);
    ASSERT_TRUE(resolved && std::holds_alternative<rep::ApprovalResolved>(*resolved));
    // Compared whole, so a wrong id, verdict or name fails: the second row, for instance, expects
    // {2, false, "bob"}.
    EXPECT_EQ(std::get<rep::ApprovalResolved>(*resolved), (rep::ApprovalResolved{info.id, c.approved, c.by}));
    auto answer = join.answer();
    ASSERT_TRUE(answer && std::holds_alternative<rep::Error>(*answer));
    EXPECT_EQ(std::get<rep::Error>(*answer), c.answer);
    // Decided once: a late decision finds nothing, and nothing more is said.
    EXPECT_FALSE(approvals->resolve_approval(info.id, true, "late"));
    EXPECT_TRUE(approvals->list_approvals().empty());
    EXPECT_TRUE(listener.try_recv().empty());
  }
}

TEST(Approvals, ARequesterThatGoesAwayWithdrawsItsRequest) {
  auto approvals = std::make_shared<Approvals>();
  auto listener = approvals->subscribe();
  Join join(approvals);
  auto requested = next_event(listener);
  ASSERT_TRUE(requested && std::holds_alternative<rep::ApprovalRequested>(*requested));
  ASSERT_TRUE(pending(*approvals, 1));
  // Cancelled only once the request is listed, so the task is interrupted in its wait and not
  // before it has begun. The requester is gone by then, so no answer is looked for.
  join.cancel();
  auto resolved = next_event(listener);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(std::get<rep::ApprovalResolved>(*resolved), (rep::ApprovalResolved{1, false, "requester gone"}));
  EXPECT_TRUE(approvals->list_approvals().empty());
}

// The daemon's request loop in this process, served on a control socket of
// its own, with the approvals store the test fills.
class ServedRequests {
 public:
  ServedRequests() {
    // Only the sending ends go into the state. The receivers end with this constructor, so nothing
    // here acts on an upgrade.
    auto [upgrades, upgrade_rx] = async::unbounded<UpgradeRequest>();
    auto [carry, carry_rx] = async::watch(false);
    state_ = std::make_shared<DaemonState>(std::move(upgrades), std::move(carry));
    state_->registry = std::make_shared<Registry>();
    state_->approvals = std::make_shared<Approvals>();
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(socket_path()));
    // Listening before the constructor returns lets a test connect at once: the connection queues
    // until the loop accepts it.
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop has no end of its own, so stop() breaks it off, and the thread is joined
  // before the state and sockets it uses are destroyed.
  ~ServedRequests() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Approvals& approvals() { return *state_->approvals; }
  std::string socket_path() const { return dir_.file("sock"); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      // Shared because the reading and the writing half both work on this one socket.
      auto socket = std::make_shared<LocalSocket>(co_await acceptor_.async_accept(asio::use_awaitable));
      ViewerConn conn;
      conn.label = "local";
      auto [r, w] = local_halves(socket);
      conn.reader = std::move(r);
      conn.writer = std::move(w);
      conn.opener = open_local_stream();
      conn.state = state_;
      // Each viewer gets a coroutine of its own, so the loop can accept the next one at once. The
      // lambda is handed over uncalled: co_spawn keeps it, and with it the captured connection,
      // until the coroutine ends.
      asio::co_spawn(io_, [conn = std::move(conn), socket]() mutable -> asio::awaitable<void> {
        (void)co_await serve_viewer(std::move(conn));
      }, asio::detached);
    }
  }

  // Declared first, so the directory is there before the socket is bound in it and goes last. io_
  // likewise comes before the guard and the acceptor built on it.
  testing::TempDir dir_{"mq-approvals"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::local::stream_protocol::acceptor acceptor_{io_};
  std::shared_ptr<DaemonState> state_;
  std::thread thread_;
};

// However many requests wait and however long the sessions' titles are,
// the list a viewer asks for fits one frame: names cut first, then as many
// requests as fit.
TEST(Approvals, TheListOfPendingRequestsAlwaysFitsOneFrame) {
  struct Case {
    const char* name;
    size_t requests;
    size_t name_bytes;
    bool all_listed;
  };
  // The first row is large through its names, the second through its count: 40,000 requests with
  // two names of 8 bytes make 640,000 bytes of names alone.
  for (const Case& c : {Case{"long titles", 300, kTitleMaxBytes, true},
                        Case{"more requests than one frame holds", 40'000, 8, false}}) {
    SCOPED_TRACE(c.name);
    ServedRequests daemon;
    // name_bytes must be at least 1, or the subtraction wraps. Eight gives "Rrrrrrrr"; the
    // different first letters make swapped names fail the prefix check below.
    const std::string requester = "R" + std::string(c.name_bytes - 1, 'r');
    const std::string target = "T" + std::string(c.name_bytes - 1, 't');
    // Put straight into the store with no join task behind them, so none times out or is withdrawn
    // while the test runs.
    for (size_t i = 0; i < c.requests; ++i) (void)daemon.approvals().add_approval(1, requester, 2, target);
    auto viewer = viewer::Connection::open_socket(daemon.socket_path());
    ASSERT_OK(viewer);
    auto hello = (*viewer)->say_hello(viewer::hello(auth::Local{}));
    ASSERT_OK(hello);
    auto reply = (*viewer)->call(req::ListApprovals{});
    ASSERT_OK(reply);
    auto* list = std::get_if<rep::Approvals>(&*reply);
    ASSERT_NE(list, nullptr) << viewer::describe(*reply);
    if (c.all_listed) {
      EXPECT_EQ(list->approvals.size(), c.requests);
    } else {
      // More than 10,000 of the 40,000 must come, so a reply that drops nearly everything to fit
      // does not pass.
      EXPECT_GT(list->approvals.size(), c.requests / 4);
      EXPECT_LT(list->approvals.size(), c.requests);
    }
    // Ids start at 1, so 0 lies below the first. The strict comparison also rules out a request
    // listed twice.
    uint64_t previous = 0;
    for (const auto& a : list->approvals) {
      EXPECT_GT(a.id, previous);  // the oldest requests are the ones kept
      previous = a.id;
      EXPECT_LE(a.requester_name.size(), kListTextMaxBytes);
      EXPECT_LE(a.target_name.size(), kListTextMaxBytes);
      EXPECT_TRUE(requester.starts_with(a.requester_name) && target.starts_with(a.target_name));
    }
    // The loop goes on.
    auto pong = (*viewer)->call(req::Ping{5});
    ASSERT_OK(pong);
    EXPECT_EQ(viewer::describe(*pong), "pong 5");
  }
}

}  // namespace
}  // namespace mq::daemon
