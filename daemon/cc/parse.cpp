#include "daemon/cc/parse.hpp"

namespace mq::daemon::cc {

std::vector<std::vector<std::string>> tokenize_command_line(std::string_view) { return {}; }
std::vector<std::string> split_command_words(std::string_view) { return {}; }
std::optional<std::string> CommandArgs::value(char letter) const {
  auto it = values.find(letter);
  if (it == values.end()) return std::nullopt;
  return it->second;
}
CommandArgs parse_command_args(const std::vector<std::string>&, std::string_view) { return {}; }
std::optional<std::string> format_flag(const std::optional<std::string>& format, const CommandArgs& args) {
  if (format) return format;
  return args.value('F');
}
std::optional<uint64_t> CcTarget::pane_or_window() const { return std::nullopt; }
std::string CcTarget::debug() const { return {}; }
CcTarget parse_target(std::string_view text) { return CcTarget{CcTarget::Other{std::string(text)}}; }

}  // namespace mq::daemon::cc
