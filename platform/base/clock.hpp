#pragma once
// The wall clock as Unix time, for times that are kept or sent (creation
// times, expiries, time stamps of replies). Intervals are measured on the
// steady clock instead.

#include <cstdint>

namespace mq {

// Whole seconds since 1970; negative when the clock is set before 1970.
int64_t unix_seconds();
// The same, but 0 when the clock is set before 1970, for times kept
// unsigned.
uint64_t unix_seconds_or_zero();
// Whole milliseconds since 1970, 0 when the clock is set before 1970.
uint64_t unix_millis();

}  // namespace mq
