#include "daemon/cc/keys.hpp"

namespace mq::daemon::cc {

std::string key_bytes(std::string_view word) { return std::string(word); }

}  // namespace mq::daemon::cc
