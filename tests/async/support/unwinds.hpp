#pragma once
// The number of exceptions this process has raised so far (throws and
// rethrows alike), for tests that count them on paths that must not throw.

#include <cstdint>

namespace mq::async::test {
std::uint64_t exceptions_raised();
}  // namespace mq::async::test
