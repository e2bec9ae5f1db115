#include "daemon/cc/mod.hpp"

namespace mq::daemon::cc {

// The client loop is not wired to any caller yet; the control-socket request
// loop still refuses `controlMode`.
boost::asio::awaitable<void> run_control_mode(std::shared_ptr<CarryHandle>, std::shared_ptr<const CarriedClientState>,
                                              Bytes, std::string, ReadHalfPtr, WriteHalfPtr, SharedState, uint64_t,
                                              AccessMode) {
  co_return;
}

}  // namespace mq::daemon::cc
