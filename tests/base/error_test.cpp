/*
 * Checks what an error carries as it passes up through callers: its messages, with the newest
 * context outermost, its kind, and the system's reason for an errno. Small helpers fail on demand,
 * and the tests read the chain in whole or in part through message(), causes(), root(),
 * to_string() and report().
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include "tests/support/ok.hpp"

namespace mq {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return err("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // A failure leaves the function here with the context added, formatted from v; a success yields
  // the value, so 4 becomes x and 8 is returned.
  int x = MQ_TRY_CTX(parse_positive(v), "doubling {}", v);
  return x * 2;
}

Status open_missing() {
  // Set by hand so that from_errno() has a known reason to read; a call placed between the two
  // lines could overwrite it.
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

// A kind is what callers decide on: it goes up with the error through every
// context and the Result macros, and no printed text shows it.
TEST(Error, KindSurvivesContextAndLeavesTheTextAlone) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Failed);
  EXPECT_EQ(err("formatted {}", 1).kind(), ErrorKind::Failed);
  auto lower = []() -> Status { return Error("no session 7", ErrorKind::NotFound); };
  auto upper = [&]() -> Status {
    MQ_TRY_CTX(Result<int>(lower().error()), "attaching");
    return ok();
  };
  auto s = std::move(upper()).context("reconnecting");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorKind::NotFound));
  EXPECT_FALSE(s.error().is(ErrorKind::Failed));
  EXPECT_EQ(s.error().to_string(), "reconnecting: attaching: no session 7");
  EXPECT_EQ(s.error().report(), "Error: reconnecting\n\nCaused by:\n    attaching\n    no session 7\n");
  // Equality takes the kind into account: the texts match, but the second error has the default
  // Failed.
  EXPECT_NE(Error("same", ErrorKind::TooLarge), Error("same"));
}

TEST(Error, FromErrnoCarriesSystemReason) {
  auto s = open_missing();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "opening /nonexistent");
  EXPECT_EQ(s.error().root(), "No such file or directory (os error 2)");
}

TEST(Error, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  ASSERT_OK(r);
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace mq
