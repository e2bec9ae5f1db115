#pragma once
// The log target of everything a viewer connection does, from its handshake
// to its session streams, pipes and carrying: users filter on
// "marrowquilld::viewer".

#include <memory>

#include <spdlog/spdlog.h>

#include "platform/base/log.hpp"

namespace mq::daemon {

inline const std::shared_ptr<spdlog::logger>& vlog() {
  static const auto logger = log::get("marrowquilld::viewer");
  return logger;
}

}  // namespace mq::daemon
