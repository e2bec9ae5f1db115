#pragma once
// What the SSH suites share: a network namespace of their own whose
// loopback carries a relay at the build's default relay address, and the
// enrolment of a client home with the real `enroll` output.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mq::testing {

// The port of the build's default relay when it is a plain loopback one.
std::optional<uint16_t> default_relay_port();

// Moves this process into a fresh network namespace with its loopback up.
bool enter_private_network();

// Moves this process into a mount namespace of its own whose /etc/hostname
// is a file of its own: what is written there is the host label of the
// next daemon started, so that several daemons of one machine enrol under
// labels of their own.
bool enter_private_hostname();

// Runs the script that `enroll PUBKEY_FILE --relay none` (and `more_args`)
// prints for the daemon of `daemon_home`, as the shell of a client whose
// home is `client_home`; its output (script and run) when it fails, else "".
std::string enrol_client_home(const std::filesystem::path& daemon_home, const std::string& pubkey_file,
                              const std::filesystem::path& client_home, int* status,
                              const std::string& more_args = "");

}  // namespace mq::testing
