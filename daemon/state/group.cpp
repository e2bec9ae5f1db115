/*
 * Keeps what the control clients have in common: one current window, and a record for each client
 * of its sizes, flags and news callback. A client enters through join and then acts through the
 * Member it gets back, whose destructor removes the record, while the group's own queries read
 * across all records. One mutex guards this state, and callbacks run only after it is released.
 * Records are keyed by an increasing id, so map order is join order, which decides whose size
 * wins.
 */
#include "daemon/state/group.hpp"

#include <fmt/format.h>

namespace mq::daemon::cc {

std::string client_flags_text(const ClientFlags& flags) {
  std::string text = "attached,focused,control-mode,";
  if (flags.wait_exit) text += "wait-exit,";
  if (flags.pause_after) text += fmt::format("pause-after={},", *flags.pause_after);
  if (flags.read_only) text += "read-only,";
  return text + "UTF-8";
}

// The Member's shared pointer keeps the group alive until this body has run, so the lock and the
// map are still valid here.
ControlGroup::Member::~Member() {
  std::lock_guard lock(group_->mu_);
  group_->clients_.erase(id_);
}

void ControlGroup::Member::set_client_size(WindowSize size) {
  std::lock_guard lock(group_->mu_);
  group_->clients_[id_].size = size;
}

void ControlGroup::Member::set_window_size(uint64_t window, std::optional<WindowSize> size) {
  std::lock_guard lock(group_->mu_);
  auto& sizes = group_->clients_[id_].window_sizes;
  if (size)
    sizes[window] = *size;
  else
    sizes.erase(window);
}

void ControlGroup::Member::set_flags(ClientFlags flags) {
  std::lock_guard lock(group_->mu_);
  group_->clients_[id_].flags = flags;
}

bool ControlGroup::Member::select_window(uint64_t window) {
  std::vector<Notify> to;
  {
    std::lock_guard lock(group_->mu_);
    if (group_->current_window_ == window) return false;
    group_->current_window_ = window;
    // Copies the callbacks, since the mutex is not recursive: one that called back into the group
    // under the lock would deadlock. A copied callback may therefore still run after its client
    // has left.
    for (const auto& [id, client] : group_->clients_) to.push_back(client.notify);
  }
  group_->tell(std::move(to), GroupNews{GroupNews::CurrentWindow{window}});
  return true;
}

void ControlGroup::Member::detach_others() {
  std::vector<Notify> to;
  {
    std::lock_guard lock(group_->mu_);
    for (const auto& [id, client] : group_->clients_)
      if (id != id_) to.push_back(client.notify);
  }
  group_->tell(std::move(to), GroupNews{GroupNews::Detach{}});
}

std::unique_ptr<ControlGroup::Member> ControlGroup::join(uint64_t viewer_id, Notify notify) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  clients_[id] = Client{viewer_id, std::move(notify), std::nullopt, {}, {}};
  return std::make_unique<Member>(shared_from_this(), id);
}

std::optional<WindowSize> ControlGroup::size_for(std::optional<uint64_t> window) const {
  std::lock_guard lock(mu_);
  // Walks from the newest client to the oldest. If client 0 has 80x24 for window 5 and client 1
  // has only 100x30 for all windows, window 5 gets 100x30, as the newer client is asked first.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    const Client& client = it->second;
    if (window)
      if (auto own = client.window_sizes.find(*window); own != client.window_sizes.end()) return own->second;
    if (client.size) return client.size;
  }
  return std::nullopt;
}

std::vector<uint64_t> ControlGroup::viewer_ids() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> ids;
  for (const auto& [id, client] : clients_) ids.push_back(client.viewer_id);
  return ids;
}

std::vector<ClientFlags> ControlGroup::flags() const {
  std::lock_guard lock(mu_);
  std::vector<ClientFlags> all;
  for (const auto& [id, client] : clients_) all.push_back(client.flags);
  return all;
}

std::optional<uint64_t> ControlGroup::current_window() const {
  std::lock_guard lock(mu_);
  return current_window_;
}

std::optional<uint64_t> ControlGroup::current_window_or(std::optional<uint64_t> fallback) {
  std::lock_guard lock(mu_);
  // Test and set share one lock, so when two clients arrive together, the first fallback given
  // stands for both.
  if (!current_window_) current_window_ = fallback;
  return current_window_;
}

void ControlGroup::window_gone(uint64_t window, std::optional<uint64_t> next) {
  std::lock_guard lock(mu_);
  if (current_window_ == window) current_window_ = next;
}

void ControlGroup::tell(std::vector<Notify> to, const GroupNews& news) {
  for (const auto& notify : to)
    if (notify) notify(news);
}

}  // namespace mq::daemon::cc
