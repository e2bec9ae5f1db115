#include "daemon/cc/format.hpp"

namespace mq::daemon::cc {

std::string expand_format(std::string_view, const FormatContext&) { return {}; }
std::optional<std::string> option_value(std::string_view) { return std::nullopt; }
bool needs_pane_state(std::string_view) { return false; }
std::string digit_string(bool value) { return value ? "1" : "0"; }

}  // namespace mq::daemon::cc
