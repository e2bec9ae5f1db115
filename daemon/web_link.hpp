#pragma once
// Which web addresses a link with a read-write ticket may name: only ones
// no other local user can take the daemon's place at.
#include <string_view>

namespace mq::daemon {

// The host of a URL ("[::1]" with its brackets).
std::string_view url_host(std::string_view url);
// A loopback, wildcard or "localhost" host: one any local user may listen
// on in the daemon's place.
bool is_local_host(std::string_view host);

}  // namespace mq::daemon
