#pragma once
// Text from a session (its title, its command, a requester's name) as it
// may be shown on a terminal: the record keeps what was given, and what is
// shown has its control characters escaped.
#include "platform/base/escape.hpp"

namespace mq::daemon {

using mq::escape_controls;

}  // namespace mq::daemon
