#pragma once
// The join requests a prompt asks about, and the prompt's text. Shared by
// control-mode clients, which draw it over a pane, and by the attached
// terminal, which draws it over the local screen.

#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"

namespace mq::daemon::cc {

struct PromptQueue {
  std::vector<ApprovalInfo> requests;  // oldest first
  std::optional<std::string> notice;   // a sign-in the user has to make
};

struct RenderedPrompt {
  std::vector<std::string> lines;
  std::string sgr;
  bool operator==(const RenderedPrompt&) const = default;
};

// Queues a request unless one with its id is already queued.
bool push_prompt_request(PromptQueue& queue, ApprovalInfo info);
// Applies one approval event; true when the queue changed.
bool apply_approval_event(PromptQueue& queue, const ViewerEvent& event);
// The prompt for the oldest request, else for the notice, else nothing.
std::optional<RenderedPrompt> render_approval_prompt(const PromptQueue& queue);

}  // namespace mq::daemon::cc
