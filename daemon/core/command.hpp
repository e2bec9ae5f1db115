/*
 * Gives each subcommand a plain struct for its arguments and joins them in one variant, whose
 * active alternative tells which subcommand was chosen. Equality compares the alternative first
 * and then every field, so two commands can be compared whole. The order of the alternatives is
 * part of the contract, because command_name indexes its table with it.
 */
#pragma once
// The subcommands as values: what the command line parses into, what the
// client runs and, for `start`, what the daemon is started with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mq {

namespace cmd {
struct Start {
  std::optional<std::string> relay_url;
  std::optional<std::string> serve_web;
  std::optional<std::filesystem::path> web_dir;
  bool operator==(const Start&) const = default;
};
struct Ticket {
  bool read_only = false;
  std::string ttl;
  // Absent and empty stay distinct in an optional; a plain string such as ttl has only the empty
  // value for both.
  std::optional<std::string> url;
  std::optional<std::string> ai_proxy;
  bool operator==(const Ticket&) const = default;
};
struct Ls {
  bool operator==(const Ls&) const = default;
};
struct New {
  uint16_t cols = 120;
  uint16_t rows = 36;
  std::optional<std::string> cwd;
  // One element per argument, so an argument that contains spaces stays whole.
  std::vector<std::string> command;
  bool operator==(const New&) const = default;
};
struct ApprovalList {
  bool operator==(const ApprovalList&) const = default;
};
struct Approve {
  // Defaults to 0, so an id that was never set looks the same as an explicit 0.
  uint64_t id = 0;
  bool operator==(const Approve&) const = default;
};
// Same shape as Approve but a type of its own, so the variant keeps the two decisions apart even
// for equal ids.
struct Deny {
  uint64_t id = 0;
  bool operator==(const Deny&) const = default;
};
struct Attach {
  uint64_t id = 0;
  bool operator==(const Attach&) const = default;
};
struct Run {
  std::optional<std::string> cwd;
  bool bash = false;
  std::vector<std::string> command;
  bool operator==(const Run&) const = default;
};
struct Kill {
  uint64_t id = 0;
  bool operator==(const Kill&) const = default;
};
struct Rename {
  uint64_t id = 0;
  std::string title;
  bool operator==(const Rename&) const = default;
};
struct Cc {
  std::optional<std::string> name;
  // Nothing here ties the fields together: this can be true while name or hosts are filled too, so
  // the code that reads them settles the combination.
  bool all = false;
  std::optional<std::filesystem::path> config;
  std::vector<std::string> hosts;
  bool operator==(const Cc&) const = default;
};
struct Enroll {
  std::optional<std::string> pubkey;
  std::optional<std::string> id;
  bool read_only = false;
  // Already a number, unlike ttl below, which is still text.
  uint32_t ttl_days = 365;
  std::string relay;
  std::string ttl;
  bool json = false;
  bool operator==(const Enroll&) const = default;
};
struct RotateKey {
  bool yes = false;
  bool operator==(const RotateKey&) const = default;
};
struct SshProxy {
  std::string endpoint_id;
  bool operator==(const SshProxy&) const = default;
};
struct Upgrade {
  std::optional<std::filesystem::path> exe;
  bool operator==(const Upgrade&) const = default;
};
}  // namespace cmd

// One variant per subcommand, in the order the help lists them.
using Command = std::variant<cmd::Start, cmd::Ticket, cmd::Ls, cmd::New, cmd::ApprovalList, cmd::Approve,
                             cmd::Deny, cmd::Attach, cmd::Run, cmd::Kill, cmd::Rename, cmd::Cc, cmd::Enroll,
                             cmd::RotateKey, cmd::SshProxy, cmd::Upgrade>;

// The subcommand's name as typed on the command line ("rotate-key").
std::string_view command_name(const Command& command);

}  // namespace mq
