#pragma once
// The addresses the build names (the web client's base, the relay `enroll`
// points SSH clients at) and which hosts a read-write link may name: only
// ones no other local user can take the daemon's place at.
#include <string>
#include <string_view>

namespace mq {

// The web client's base address that ticket links open.
std::string web_client_base();

// The relay `enroll` writes into ProxyJump stanzas when none is given: the
// host of the build's default relay, on the relay's SSH port.
std::string default_enroll_relay();

// The host of a URL ("[::1]" with its brackets).
std::string_view url_host(std::string_view url);
// A loopback, wildcard or "localhost" host: one any local user may listen
// on in the daemon's place.
bool is_local_host(std::string_view host);

}  // namespace mq
