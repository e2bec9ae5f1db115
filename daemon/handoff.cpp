#include "daemon/handoff.hpp"

#include <boost/asio/post.hpp>

#include "daemon/pty.hpp"
#include "platform/async/oneshot.hpp"

namespace mq::daemon {

HandoffState handoff_state(FrozenState frozen) {
  HandoffState state;
  state.sessions = std::move(frozen.sessions);
  state.session_extras = std::move(frozen.extras);
  state.session_sockets = std::move(frozen.sockets);
  state.next_session_id = frozen.next_id;
  return state;
}

// The descriptors are owned by the records, so dropping the state closes
// them all.
void release_handoff_state(HandoffState state) { (void)state; }

boost::asio::awaitable<Error> exec_on_launcher_task(boost::asio::any_io_executor blocking_pool,
                                                    std::function<Error()> exec_job) {
  // The answer is boxed: a one-shot carries its value inside a Result, which
  // cannot hold an Error as its value.
  struct Answer {
    Error error;
  };
  auto [tx, rx] = async::oneshot<Answer>();
  boost::asio::post(blocking_pool, [tx = std::move(tx), job = std::move(exec_job)]() mutable {
    try {
      (void)tx.send(Answer{run_on_launcher(std::move(job))});
    } catch (const std::exception& e) {
      // A launcher fault ends this request, not the pool thread.
      (void)tx.send(Answer{err("{}", e.what())});
    }
  });
  auto answer = co_await rx.recv();
  if (!answer) co_return err("the launcher thread answers");
  co_return std::move(answer->error);
}

}  // namespace mq::daemon
