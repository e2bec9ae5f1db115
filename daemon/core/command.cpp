/*
 * Maps a command to its name by using the variant's index into a table.
 */
#include "daemon/core/command.hpp"

#include <iterator>

namespace mq {

std::string_view command_name(const Command& command) {
  // The assertion checks only the count, so each name must stand at its alternative's position.
  static constexpr std::string_view names[] = {"start", "ticket", "ls",   "new",    "approvals", "approve",
                                               "deny",  "attach", "run",  "kill",   "rename",    "cc",
                                               "enroll", "rotate-key", "ssh-proxy", "upgrade"};
  static_assert(std::size(names) == std::variant_size_v<Command>);
  return names[command.index()];
}

}  // namespace mq
