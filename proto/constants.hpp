#pragma once
// What the daemon and its clients must agree on without sharing code: the
// version the daemon announces and the protocol's, the protocol names on its
// endpoint, the log line a starting client looks for, the bounds of a
// ticket's life and the limit of an upgrade's check.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace mq {

inline constexpr const char* kDaemonVersion = "0.0.1";
// The version of the messages on the control stream a hello names.
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr const char* kViewerAlpn = "marrowquill/0";
inline constexpr const char* kSshAlpn = "marrowquill-ssh/0";

// What the daemon's log says, followed by the relays, while it waits for a
// home relay; a client that started the daemon looks for it there.
inline constexpr std::string_view kRelayWaitLog = "waiting for a home relay: ";

// The lifetimes a ticket may have. Below the shortest, a link could not be
// opened in time; above the longest, one leaked link would grant access for
// days. The daemon holds every ticket to them, and `ticket` refuses others.
inline constexpr uint64_t kTicketMinSecs = 5;
inline constexpr uint64_t kTicketMaxSecs = 86'400;

// How long the daemon lets a new executable take to print its version; the
// `upgrade` client waits that long for the answer on top of its own limit.
inline constexpr std::chrono::seconds kVersionCheckLimit{20};

}  // namespace mq
