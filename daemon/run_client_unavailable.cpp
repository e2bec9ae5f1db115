// Stands in for the client commands until they are part of the build: each
// ends with a clear error instead of a silent success. Delete this file in
// the change that adds the real `run_client_command`.
#include "daemon/cli.hpp"
#include "platform/base/product.hpp"

namespace mq {
boost::asio::awaitable<Status> run_client_command(StateLocation, Command command) {
  co_return err("`{} {}` is not available in this build", product_name(), command_name(command));
}
}  // namespace mq
