#pragma once
// Helpers of the client subcommands, exposed for their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace mq {

// "10m", "2h", "90s", "1d" or bare seconds, as a number of seconds.
Result<uint64_t> parse_ttl(std::string_view text);
std::string percent_encode(std::string_view text);
// "&ai={}" with the value percent-encoded; empty for no value.
std::string ai_proxy_param(const std::optional<std::string>& value);
std::string trim_trailing_hashes(std::string text);
std::string default_web_base_url(const std::optional<std::string>& url);
// One row of `ls`: the first four columns padded to 4, 8, 7 and 10.
std::string format_session_line(const std::string& id, const std::string& state, const std::string& size,
                                 const std::string& ctrl, const std::string& title, const std::string& command);

}  // namespace mq
