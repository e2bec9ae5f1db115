/*
 * Checks the log filter in two steps: a filter text is parsed and asked for the level of a target,
 * then a filter set for the process is seen to change a logger already handed out.
 */
#include "platform/base/log.hpp"

#include <gtest/gtest.h>

namespace mq::log {
namespace {

using spdlog::level::level_enum;

// An entry covers its own name and what follows it after "::", so "marrowquilld" misses
// "marrowquillde". A bare level is the default for other targets, without one they are off, and a
// bare name means trace.
TEST(LogFilter, TargetsCoverTheirChildren) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum want;
  } cases[] = {
      {"marrowquilld=info", "marrowquilld::daemon", level_enum::info},
      {"marrowquilld=info", "marrowquilld", level_enum::info},
      {"marrowquilld=info", "marrowquillde", level_enum::off},
      {"marrowquilld=info", "other", level_enum::off},
      {"warn", "anything", level_enum::warn},
      {"warn,marrowquilld::session=debug", "marrowquilld::session", level_enum::debug},
      {"warn,marrowquilld::session=debug", "marrowquilld::viewer", level_enum::warn},
      {"marrowquilld=trace,marrowquilld::viewer=error", "marrowquilld::viewer", level_enum::err},
      {"marrowquilld=bogus", "marrowquilld::daemon", level_enum::off},
      {"marrowquilld", "marrowquilld::daemon", level_enum::trace},
      {" , marrowquilld=warning ,", "marrowquilld::x", level_enum::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_for(parse_filter(c.filter), c.target), c.want) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, LoggersFollowFilterChanges) {
  auto logger = get("marrowquilld::logtest");
  set_filter("marrowquilld=info");
  EXPECT_EQ(logger->level(), level_enum::info);
  set_filter("marrowquilld::logtest=debug");
  EXPECT_EQ(logger->level(), level_enum::debug);
  EXPECT_EQ(get("marrowquilld::logtest"), logger);
}

}  // namespace
}  // namespace mq::log
