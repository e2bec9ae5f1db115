#pragma once
// The main of the benchmarks that run the built daemon and relay as
// processes: the fixture finds them under the build tree this program runs
// from, and the endpoints' threads are finished before the process ends.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "tools/viewer_client.hpp"

namespace mq::bench {

// Points the fixture at the build tree this program runs from, unless the
// environment names one.
inline void find_built_programs() {
  if (std::getenv("MQ_BINARY_DIR")) return;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  ::setenv("MQ_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
}

}  // namespace mq::bench

#define MQ_DAEMON_BENCHMARK_MAIN()                                                    \
  int main(int argc, char** argv) {                                                   \
    mq::bench::find_built_programs();                                                 \
    benchmark::Initialize(&argc, argv);                                               \
    benchmark::RunSpecifiedBenchmarks();                                              \
    mq::viewer::finish_endpoints();                                                   \
    return 0;                                                                         \
  }
