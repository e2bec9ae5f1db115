#pragma once
// This machine's name as the daemon announces it and SSH certificates name it.
#include <filesystem>
#include <optional>
#include <string>

namespace mq {

// The host name in "/etc/hostname" (or the given file), trimmed; nothing
// when the file is missing or blank.
std::optional<std::string> hostname_in_file(const std::filesystem::path& file = "/etc/hostname");
// That host name, or "localhost".
std::string read_hostname(const std::filesystem::path& file = "/etc/hostname");

}  // namespace mq
