#pragma once
// A record of credentials that may be used only once: single-use tickets and
// passkey assertions. Each key is kept until the credential itself would be
// refused anyway, so the store only ever holds what could still be replayed.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"

namespace mq {

class UsedOnce {
 public:
  // `refusal` is the error text for a second use.
  explicit UsedOnce(std::string refusal) : refusal_(std::move(refusal)) {}

  // Records `key` as used; it stays recorded while `now` <= `valid_until`.
  // Fails with the refusal text when the key is already recorded and still
  // valid. Expired entries are pruned on the way.
  Status use(std::span<const uint8_t> key, uint64_t valid_until, int64_t now);
  // Records `key` for a use that may be repeated (a ticket exchanged for a
  // credential): refused only when `use` recorded it, and from then on
  // `use` refuses it too.
  Status share(std::span<const uint8_t> key, uint64_t valid_until, int64_t now);

  // One recorded key: `once` when `use` recorded it, not `share`.
  struct Recorded {
    std::string key;
    uint64_t valid_until = 0;
    bool once = false;
    bool operator==(const Recorded&) const = default;
  };
  // What is recorded and still valid at `now`, to carry to another daemon.
  std::vector<Recorded> recorded(int64_t now) const;
  // Takes over what another daemon recorded; a key recorded here already
  // keeps the stricter record.
  void adopt(const std::vector<Recorded>& entries);

  size_t size() const;

 private:
  struct Entry {
    uint64_t valid_until;
    bool once;
  };
  Status record(std::span<const uint8_t> key, uint64_t valid_until, int64_t now, bool once);
  void prune(int64_t now);

  std::string refusal_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> seen_;
  int64_t next_prune_ = 0;
};

}  // namespace mq
