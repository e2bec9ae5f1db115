// The join prompt's queue and text, as control-mode clients and the attached
// terminal show them.
#include "daemon/cc/prompt.hpp"

#include <gtest/gtest.h>

namespace mq::daemon::cc {
namespace {

// By default session 3 asks to join session 1. The two names are the same in each request, so the
// rendered texts differ only by session number.
ApprovalInfo request(uint64_t id, uint64_t requester = 3, uint64_t target = 1) {
  return ApprovalInfo{id, requester, target, 0, "tests", "main"};
}

TEST(Prompt, ShowsTheOldestRequestAndHowManyMoreWait) {
  PromptQueue q;
  EXPECT_EQ(render_approval_prompt(q), std::nullopt);
  EXPECT_TRUE(apply_approval_event(q, rep::ApprovalRequested{request(7)}));
  // Other session numbers than the first request's, so the text shows which of the two is on
  // display.
  EXPECT_TRUE(apply_approval_event(q, rep::ApprovalRequested{request(9, 4, 2)}));

  // Two are queued and the oldest is shown, which leaves 2 - 1 = 1 waiting.
  RenderedPrompt two{{"Session 3 (tests) wants to join session 1 (main)'s sandbox.", "",
                      "Allow?  y = yes   n = no   (1 more waiting)"},
                     "0;30;43"};
  EXPECT_EQ(render_approval_prompt(q), two);

  // A resolution for an id that is not queued changes nothing.
  EXPECT_FALSE(apply_approval_event(q, rep::ApprovalResolved{42, true, "someone"}));
  EXPECT_TRUE(apply_approval_event(q, rep::ApprovalResolved{7, true, "alice"}));
  // With nothing behind it the request loses the whole suffix; it does not read "0 more waiting".
  RenderedPrompt one{{"Session 4 (tests) wants to join session 2 (main)'s sandbox.", "", "Allow?  y = yes   n = no"},
                     "0;30;43"};
  EXPECT_EQ(render_approval_prompt(q), one);
}

TEST(Prompt, ARequestAnnouncedTwiceIsQueuedOnce) {
  PromptQueue q;
  EXPECT_TRUE(apply_approval_event(q, rep::ApprovalRequested{request(5)}));
  // The result tells whether the queue changed, and a list holding only the known id 5 adds
  // nothing.
  EXPECT_FALSE(apply_approval_event(q, rep::Approvals{{request(5)}}));
  // One new id is enough for true: 5 keeps its place and 6 goes behind it.
  EXPECT_TRUE(apply_approval_event(q, rep::Approvals{{request(5), request(6)}}));
  ASSERT_EQ(q.requests.size(), 2u);
  EXPECT_EQ(q.requests[0].id, 5u);
  EXPECT_EQ(q.requests[1].id, 6u);
  // Requests missing from a full list stay queued.
  EXPECT_FALSE(apply_approval_event(q, rep::Approvals{}));
  EXPECT_EQ(q.requests.size(), 2u);
}

TEST(Prompt, TheSignInNoticeGivesWayToRequestsAndComesBack) {
  PromptQueue q;
  EXPECT_TRUE(apply_approval_event(q, rep::GithubLoginRequested{1, "https://example.test/device", "ABCD-1234"}));
  // The notice ends in 46 where a request ends in 43, so the sgr alone tells below which one is
  // shown.
  RenderedPrompt notice{{"A session needs GitHub: open https://example.test/device and enter ABCD-1234"}, "0;30;46"};
  EXPECT_EQ(render_approval_prompt(q), notice);

  apply_approval_event(q, rep::ApprovalRequested{request(8)});
  EXPECT_EQ(render_approval_prompt(q)->sgr, "0;30;43");
  // A refusal removes the request just as an approval does, and the notice held meanwhile shows
  // again.
  apply_approval_event(q, rep::ApprovalResolved{8, false, "bob"});
  EXPECT_EQ(render_approval_prompt(q), notice);

  EXPECT_TRUE(apply_approval_event(q, rep::GithubLoginResolved{true, ""}));
  // The first resolution already cleared the notice, so the second reports no change.
  EXPECT_FALSE(apply_approval_event(q, rep::GithubLoginResolved{true, ""}));
  EXPECT_EQ(render_approval_prompt(q), std::nullopt);
  // Events that are not about approvals change nothing.
  EXPECT_FALSE(apply_approval_event(q, rep::JoinGranted{3}));
}

}  // namespace
}  // namespace mq::daemon::cc
