#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace mq {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return err("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  int x = MQ_TRY_CTX(parse_positive(v), "doubling {}", v);
  return x * 2;
}

Status open_missing() {
  errno = ENOENT;
  return Error::from_errno("opening /nonexistent");
}

TEST(Error, ContextChainsOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "doubling -1");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"value -1 is not positive"});
  EXPECT_EQ(r.error().to_string(), "doubling -1: value -1 is not positive");
  EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, ReportFormat) {
  Error e = Error("no such file").context("reading key").context("loading identity");
  EXPECT_EQ(e.report(), "Error: loading identity\n\nCaused by:\n    reading key\n    no such file\n");
  EXPECT_EQ(Error("alone").report(), "Error: alone\n");
}

TEST(Error, FromErrnoCarriesSystemReason) {
  auto s = open_missing();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "opening /nonexistent");
  EXPECT_EQ(s.error().root(), "No such file or directory (os error 2)");
}

TEST(Error, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  ASSERT_TRUE(r.ok());
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace mq
