/*
 * Reads the system clock through one helper that truncates to the unit asked for; the unsigned
 * forms clamp negatives to 0.
 */
#include "platform/base/clock.hpp"

#include <algorithm>
#include <chrono>

namespace mq {

namespace {

template <typename Unit>
int64_t since_epoch() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }

// Clamped while still signed: -5 cast directly would become 18446744073709551611.
uint64_t unix_seconds_or_zero() { return static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds())); }

uint64_t unix_millis() {
  return static_cast<uint64_t>(std::max<int64_t>(0, since_epoch<std::chrono::milliseconds>()));
}

}  // namespace mq
