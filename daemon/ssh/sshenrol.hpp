#pragma once
// What enrols a client machine: the script it pastes (or the same facts as
// JSON) for a certificate issued here, and the scp command that fetches its
// files from an SSH relay for a ticket.

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/ssh/sshca.hpp"
#include "platform/base/error.hpp"

namespace mq::ssh {

// The text as one shell word: unchanged when it holds only characters the
// shell takes literally, else in single quotes.
std::string shell_word(std::string_view text);

// The paste-able script, or the bundle as JSON when `json`.
Result<std::string> enrolment_text(const EnrolmentBundle& bundle, bool json);
// Writes `enrolment_text` to standard output.
Status print_enrolment(const EnrolmentBundle& bundle, bool json);

struct ScpEnrolment {
  std::string command;
  std::string label;
  uint64_t expires_unix = 0;
};
// The command that fetches a client's files from the relay for `ticket`
// (its addresses left out, to keep it short).
Result<ScpEnrolment> scp_enrol_command(std::string_view ticket, std::string_view relay, std::string_view hostname);

}  // namespace mq::ssh
