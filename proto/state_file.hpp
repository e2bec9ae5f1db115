#pragma once
// The files of the state directory are the user's alone: what another user
// could have placed there, or could still change, is refused by name, and
// nothing there is ever opened through a symbolic link.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/base/error.hpp"

namespace mq {

// Refuses, as OpenSSH does for ~/.ssh, a path not owned by this user or
// writable by group or others; the error names the path.
Status check_private(const std::filesystem::path& path, const struct stat& st);

// Opens a file of the state directory with `flags` (O_RDONLY, O_WRONLY |
// O_APPEND, ...), never through a symbolic link, and only when
// check_private accepts it. With `create` a missing file is made (mode 0600)
// by this call alone; without it a missing file gives nothing.
Result<std::optional<int>> open_state_file(const std::filesystem::path& path, int flags, bool create = false);

}  // namespace mq
