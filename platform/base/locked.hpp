#pragma once
// A value several threads reach, with the mutex that guards it: the only
// way to the value is a call that holds the lock for its length, so no
// caller can forget to take it or hold it past the use.
//
//   Locked<std::vector<Connection>> live;
//   live.with([&](auto& v) { v.push_back(conn); });
//   auto all = live.take();

#include <mutex>
#include <utility>

namespace mq {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Calls `f` with the value, the lock held. Keep it short, and wait for
  // nothing in it: every other user of the value waits meanwhile.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // A copy of the value as it is now.
  T copy() const {
    return with([](const T& v) { return v; });
  }
  // Replaces the value.
  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }
  // The value, taken out; a fresh one stays in its place.
  T take() {
    return with([](T& v) { return std::exchange(v, T{}); });
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace mq
