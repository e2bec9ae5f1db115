/*
 * Remembers keys until they expire, so that a key can be refused when it comes again. use and
 * share both go through record, which prunes, inserts, and settles a clash with an entry already
 * there; recorded and adopt carry live entries out of one store and into another. One mutex guards
 * the map and the next prune time, and prune relies on its caller holding it.
 */
#include "proto/replay.hpp"

#include <algorithm>

namespace mq {

namespace {
// The valid_until second itself still counts as live. A negative `now` expires nothing.
bool expired(uint64_t valid_until, int64_t now) {
  return now >= 0 && static_cast<uint64_t>(now) > valid_until;
}
// Pruning walks the whole map; once a second keeps that cheap.
constexpr int64_t kPruneEverySecs = 1;
}  // namespace

Status UsedOnce::use(std::span<const uint8_t> key, uint64_t valid_until, int64_t now) {
  return record(key, valid_until, now, true);
}

Status UsedOnce::share(std::span<const uint8_t> key, uint64_t valid_until, int64_t now) {
  return record(key, valid_until, now, false);
}

Status UsedOnce::record(std::span<const uint8_t> key, uint64_t valid_until, int64_t now, bool once) {
  std::lock_guard lock(mu_);
  if (now >= next_prune_) prune(now);
  std::string k(key.begin(), key.end());
  auto [it, inserted] = seen_.try_emplace(std::move(k), Entry{valid_until, once});
  if (inserted) return ok();
  // Between prunes a dead entry can still be in the map; it is overwritten as if absent.
  if (expired(it->second.valid_until, now)) {
    it->second = Entry{valid_until, once};
    return ok();
  }
  // Only share after share passes; a use on either side refuses.
  if (once || it->second.once) return Error(refusal_);
  it->second.valid_until = std::max(it->second.valid_until, valid_until);
  return ok();
}

std::vector<UsedOnce::Recorded> UsedOnce::recorded(int64_t now) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& [key, e] : seen_)
    if (!expired(e.valid_until, now)) out.push_back({key, e.valid_until, e.once});
  return out;
}

void UsedOnce::adopt(const std::vector<Recorded>& entries) {
  std::lock_guard lock(mu_);
  for (const auto& r : entries) {
    auto [it, inserted] = seen_.try_emplace(r.key, Entry{r.valid_until, r.once});
    if (inserted) continue;
    it->second.valid_until = std::max(it->second.valid_until, r.valid_until);
    // Merging keeps the stricter of the two: the later expiry, and single use if either had it.
    it->second.once = it->second.once || r.once;
  }
}

size_t UsedOnce::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void UsedOnce::prune(int64_t now) {
  std::erase_if(seen_, [now](const auto& e) { return expired(e.second.valid_until, now); });
  next_prune_ = now + kPruneEverySecs;
}

}  // namespace mq
