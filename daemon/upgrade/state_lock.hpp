#pragma once
// One daemon per state directory: the daemon holds an exclusive lock on a
// file there for its whole life, across in-place upgrades too.
#include <filesystem>
#include <string>

#include "platform/base/error.hpp"
#include "proto/identity.hpp"

namespace mq::daemon {

inline constexpr const char* kLockFile = "daemon.lock";

// The start of what a daemon says when it finds the lock held: another
// daemon that does not answer on the socket yet is on its way up.
std::string daemon_starting_text(const StateLocation& location);

// Takes the lock of `location`, or keeps the one this process inherited
// from the daemon it continues (`continuing`: a hand-over). Fails with the
// starting text when another daemon holds it (one that answers on its socket
// is found before). The descriptor stays open and close-on-exec until the
// process ends.
Status lock_state_dir(const StateLocation& location, bool continuing);

// The held lock's descriptor (-1 when none): an upgrade makes it
// inheritable just before its exec, so that the lock is never let go.
int held_state_lock();

}  // namespace mq::daemon

namespace mq {

// A plain connect to a control socket, closed at once without a byte
// written: 0 when a daemon accepts, else the error number.
int probe_control_socket(const std::filesystem::path& path);

}  // namespace mq
