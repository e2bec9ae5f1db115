// Stands in for the daemon until it is part of the build: `start` then ends
// with a clear error instead of pretending to run. Delete this file in the
// change that adds the real `run_daemon`.
#include "daemon/cli.hpp"
#include "platform/base/product.hpp"

namespace mq {
boost::asio::awaitable<Status> run_daemon(DaemonArgs) {
  co_return err("`{} start` is not available in this build", product_name());
}
}  // namespace mq
