#pragma once
// Structured logging on spdlog: one logger per module, named by its target
// ("marrowquilld::daemon", "marrowquilld::session", ...). Lines go to standard
// error as "time LEVEL target: message". The filter comes from SPDLOG_LEVEL
// ("info", "marrowquilld::session=debug,warn", ...) where a target directive
// also covers every target below it ("marrowquilld" covers
// "marrowquilld::viewer"); without one the filter is "marrowquilld=info".
// Colours are off when NO_COLOR is non-empty or standard error is no terminal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace mq::log {

inline constexpr std::string_view kDefaultFilter = "marrowquilld=info";

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter text; unknown levels and empty entries are skipped.
std::vector<Directive> parse_filter(std::string_view text);
// Like the above; the items that do not parse are added to `rejected`.
std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>& rejected);
// The level a target gets under the directives: the longest matching target
// directive, else the bare level, else off.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

// Sets the filter (from SPDLOG_LEVEL, else the default) and the output format.
// Safe to call more than once; loggers made before are updated.
void init();
// Sets the given filter and the output format; colours only when `colour`
// is true (and standard error is a terminal).
void init(std::vector<Directive> directives, bool colour);
// Replaces the filter text, for tests and tools.
void set_filter(std::string_view text);

// The logger for a target, made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace mq::log
