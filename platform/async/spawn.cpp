/*
 * Turns an exception that escaped a task into one log line: it is rethrown, and the first matching
 * handler picks level and text.
 */
#include "platform/async/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/base/log.hpp"

namespace mq::async {

void log_task_failure(std::string_view name, const std::exception_ptr& error) {
  static const auto logger = log::get("marrowquilld::task");
  try {
    // Needs a non-null pointer, which both `spawn` completions check; `system_error` must be
    // caught before its base `std::exception`.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted)
      logger->debug("task {} cancelled", name);
    else
      logger->warn("task {} failed: {}", name, e.what());
  } catch (const std::exception& e) {
    logger->warn("task {} failed: {}", name, e.what());
  } catch (...) {
    logger->warn("task {} failed with an exception that says nothing", name);
  }
}

}  // namespace mq::async
