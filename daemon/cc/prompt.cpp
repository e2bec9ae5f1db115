/*
 * Keeps the join requests and the sign-in notice current from viewer events and turns them into
 * prompt text. Callers pass events to apply_approval_event, whose result says whether the queue
 * changed, and then render the front request. The queue has no lock of its own.
 */
#include "daemon/cc/prompt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/session/terminal_text.hpp"

namespace mq::daemon::cc {

bool push_prompt_request(PromptQueue& queue, ApprovalInfo info) {
  auto same = [&](const ApprovalInfo& queued) { return queued.id == info.id; };
  if (std::any_of(queue.requests.begin(), queue.requests.end(), same)) return false;
  queue.requests.push_back(std::move(info));
  return true;
}

bool apply_approval_event(PromptQueue& queue, const ViewerEvent& event) {
  if (auto* added = std::get_if<rep::ApprovalRequested>(&event)) return push_prompt_request(queue, added->info);
  if (auto* resolved = std::get_if<rep::ApprovalResolved>(&event)) {
    auto before = queue.requests.size();
    // The request may sit anywhere in the queue, so removing the front one brings the next oldest
    // into the prompt.
    std::erase_if(queue.requests, [&](const ApprovalInfo& a) { return a.id == resolved->id; });
    return queue.requests.size() != before;
  }
  if (auto* list = std::get_if<rep::Approvals>(&event)) {
    bool changed = false;
    // The push stands before the "||" so that it runs for each request; the other way round, the
    // first one added would stop the rest from being queued.
    for (const auto& a : list->approvals) changed = push_prompt_request(queue, a) || changed;
    return changed;
  }
  if (auto* login = std::get_if<rep::GithubLoginRequested>(&event)) {
    queue.notice = fmt::format("A session needs GitHub: open {} and enter {}", login->url, login->code);
    return true;
  }
  if (std::holds_alternative<rep::GithubLoginResolved>(event)) {
    bool had = queue.notice.has_value();
    queue.notice.reset();
    return had;
  }
  return false;
}

std::optional<RenderedPrompt> render_approval_prompt(const PromptQueue& queue) {
  if (!queue.requests.empty()) {
    const ApprovalInfo& front = queue.requests.front();
    // Excludes the request being shown: with three queued, the last line ends in "(2 more
    // waiting)".
    std::size_t waiting = queue.requests.size() - 1;
    std::string more = waiting > 0 ? fmt::format("   ({} more waiting)", waiting) : std::string();
    return RenderedPrompt{{fmt::format("Session {} ({}) wants to join session {} ({})'s sandbox.", front.requester,
                                       escape_controls(front.requester_name), front.target,
                                       escape_controls(front.target_name)),
                           "", fmt::format("Allow?  y = yes   n = no{}", more)},
                          "0;30;43"};
  }
  // Reached only with no request queued, so a notice stays hidden until the last request is
  // resolved.
  if (queue.notice) return RenderedPrompt{{*queue.notice}, "0;30;46"};
  return std::nullopt;
}

}  // namespace mq::daemon::cc
