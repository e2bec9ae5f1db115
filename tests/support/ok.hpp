#pragma once
// ASSERT_OK / EXPECT_OK: a Result or Status that should hold a value. On
// failure they print the whole error chain (and its kind), which
// ASSERT_TRUE(r.ok()) drops, so a failing run says why without a rerun.
// Extra context streams as with any assertion: ASSERT_OK(r) << c.name;
#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.hpp"

namespace mq::testing {

std::string describe(const Error& error);

template <typename R>
::testing::AssertionResult is_ok(const char* expression, const R& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed:\n" << describe(result.error());
}

}  // namespace mq::testing

#define EXPECT_OK(...) \
  GTEST_ASSERT_(::mq::testing::is_ok(#__VA_ARGS__, (__VA_ARGS__)), GTEST_NONFATAL_FAILURE_)
#define ASSERT_OK(...) \
  GTEST_ASSERT_(::mq::testing::is_ok(#__VA_ARGS__, (__VA_ARGS__)), GTEST_FATAL_FAILURE_)
