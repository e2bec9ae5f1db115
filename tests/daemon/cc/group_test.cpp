// The clients of one daemon's control mode as a group: whose size a window
// takes, and who hears of a change of the current window.
#include "daemon/state/group.hpp"

#include <gtest/gtest.h>

using namespace mq::daemon::cc;

namespace {

// The latest client with a size for a window decides it, its size for that
// window before its size for all; a client without a size does not count,
// and when the deciding client leaves the one before it decides again.
TEST(ControlGroup, TheLatestClientWithASizeDecides) {
  auto group = std::make_shared<ControlGroup>();
  auto first = group->join(1, {});
  EXPECT_EQ(group->size_for(7), std::nullopt);
  first->set_client_size({80, 24});
  auto second = group->join(2, {});
  EXPECT_EQ(group->size_for(7), (WindowSize{80, 24}));  // no size yet: the first decides
  second->set_window_size(7, WindowSize{40, 10});
  EXPECT_EQ(group->size_for(7), (WindowSize{40, 10}));
  EXPECT_EQ(group->size_for(8), (WindowSize{80, 24}));
  EXPECT_EQ(group->size_for(std::nullopt), (WindowSize{80, 24}));
  first->set_client_size({100, 30});  // the earlier client asks again: window 7 stays
  EXPECT_EQ(group->size_for(7), (WindowSize{40, 10}));
  second->set_window_size(7, std::nullopt);
  EXPECT_EQ(group->size_for(7), (WindowSize{100, 30}));
  second->set_client_size({60, 20});
  EXPECT_EQ(group->size_for(7), (WindowSize{60, 20}));
  second.reset();
  EXPECT_EQ(group->size_for(7), (WindowSize{100, 30}));
  EXPECT_EQ(group->viewer_ids(), (std::vector<uint64_t>{1}));
}

// A change of the current window is news for every client, the one that
// made it too; choosing the current window again is none. A window that
// goes is replaced without news, every client choosing alike.
TEST(ControlGroup, EveryClientHearsOfANewCurrentWindow) {
  auto group = std::make_shared<ControlGroup>();
  std::vector<std::pair<int, uint64_t>> heard;
  auto listener = [&](int who) {
    return [&heard, who](GroupNews news) {
      if (auto* c = std::get_if<GroupNews::CurrentWindow>(&news.what)) heard.emplace_back(who, c->window);
      if (std::holds_alternative<GroupNews::Detach>(news.what)) heard.emplace_back(who, 0);
    };
  };
  auto a = group->join(1, listener(1));
  auto b = group->join(2, listener(2));
  EXPECT_EQ(group->current_window_or(3), 3u);
  EXPECT_EQ(group->current_window_or(5), 3u);
  EXPECT_FALSE(a->select_window(3));
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(a->select_window(4));
  EXPECT_EQ(heard, (std::vector<std::pair<int, uint64_t>>{{1, 4}, {2, 4}}));
  group->window_gone(3, 9);  // not the current one
  EXPECT_EQ(group->current_window(), 4u);
  group->window_gone(4, 5);
  EXPECT_EQ(group->current_window(), 5u);
  heard.clear();
  b->detach_others();
  EXPECT_EQ(heard, (std::vector<std::pair<int, uint64_t>>{{1, 0}}));
}

TEST(ControlGroup, FlagsReadAsTmuxListsThem) {
  EXPECT_EQ(client_flags_text({}), "attached,focused,control-mode,UTF-8");
  EXPECT_EQ(client_flags_text({true, 10, true}), "attached,focused,control-mode,wait-exit,pause-after=10,read-only,UTF-8");
}

}  // namespace
