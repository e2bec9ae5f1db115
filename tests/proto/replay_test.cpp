#include "proto/replay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/ok.hpp"

namespace mq {
namespace {

std::vector<uint8_t> key(uint8_t b) { return std::vector<uint8_t>(16, b); }

TEST(UsedOnce, SecondUseRefusedUntilExpiry) {
  UsedOnce used("already used");
  ASSERT_OK(used.use(key(1), 1000, 900));
  auto again = used.use(key(1), 1000, 950);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already used");
  EXPECT_FALSE(used.use(key(1), 1000, 1000).ok());  // still valid at its last second
  EXPECT_OK(used.use(key(2), 1000, 950));    // other keys are independent
}

TEST(UsedOnce, ExpiredEntriesArePruned) {
  UsedOnce used("already used");
  for (uint8_t i = 0; i < 50; ++i) ASSERT_OK(used.use(key(i), 100 + i, 0));
  EXPECT_EQ(used.size(), 50u);
  ASSERT_OK(used.use(key(200), 500, 125));
  // Everything valid only up to 124 is gone; 125..149 and the new one remain.
  EXPECT_EQ(used.size(), 26u);
}

TEST(UsedOnce, ConcurrentUsesAdmitExactlyOne) {
  UsedOnce used("already used");
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (used.use(key(static_cast<uint8_t>(i)), 10'000, 5).ok()) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 200);
}

// What one record hands to another: what is still valid, with a key that
// was only shared still open to sharing and closed to a single use.
TEST(UsedOnce, WhatIsRecordedCanBeTakenOverByAnotherRecord) {
  UsedOnce old_record("already used");
  ASSERT_OK(old_record.use(key(1), 1000, 900));
  ASSERT_OK(old_record.share(key(2), 1000, 900));
  ASSERT_OK(old_record.use(key(3), 950, 900));
  auto carried = old_record.recorded(960);
  EXPECT_EQ(carried.size(), 2u);  // key 3 expired at 950

  UsedOnce next("already used");
  next.adopt(carried);
  EXPECT_FALSE(next.use(key(1), 1000, 970).ok());
  EXPECT_FALSE(next.share(key(1), 1000, 970).ok());
  EXPECT_OK(next.share(key(2), 1000, 970));
  EXPECT_FALSE(next.use(key(2), 1000, 970).ok());
  EXPECT_OK(next.use(key(3), 950, 940));
}

}  // namespace
}  // namespace mq
