// Handing a control-socket connection to the upgrade: the carry signal as
// a connection sees it, and the connection's record in the carried list.
#include "daemon/state/carry.hpp"

#include <mutex>

#include "daemon/core/fdutil.hpp"
#include "daemon/state/viewer_log.hpp"
#include "platform/async/sleep.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;

bool carry_raised(const DaemonState& state) { return *state.carry_signal.borrow(); }

awaitable<bool> carry_changed(CarryWatch& carry) {
  if (carry) {
    if (auto st = co_await carry->changed(); st) co_return carry->get();
    carry.reset();
  }
  co_return co_await async::never<bool>();
}

bool carry_viewer(std::shared_ptr<CarryHandle> handle, CarriedKind kind, Bytes unread, ReadHalfPtr reader,
                  WriteHalfPtr writer, const std::function<void()>& listed) {
  auto copy = dup_fd(handle->descriptor);
  if (!copy) {
    vlog()->warn("viewer {}: not carried: {}", handle->viewer_id, copy.error().to_string());
    return false;
  }
  CarriedViewer record;
  record.fd = Fd(*copy);
  record.access = handle->mode;
  record.kind = std::move(kind);
  record.viewer_id = handle->viewer_id;
  record.inside_session = handle->in_session;
  record.pending_input = std::move(unread);
  record.label = handle->name;
  auto kept = std::make_shared<Halves>(std::move(reader), std::move(writer));
  handle->state->carried.with(
      [&](auto& carried) { carried.push_back(DaemonState::Carried{std::move(record), std::move(kept)}); });
  if (listed) listed();
  // Only now: the upgrade stops waiting once the count is down, and by then
  // every connection counted is in the list.
  handle->guard.reset();
  return true;
}

}  // namespace mq::daemon
