#pragma once
// The mixed terminal output the session and stream benchmarks feed: plain
// lines, colours and truecolour, wide characters and reverse video, in
// turn, cut to exactly `total` bytes.

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace mq::bench {

inline void write_mixed_output(const std::string& path, std::size_t total) {
  std::ofstream out(path, std::ios::binary);
  std::size_t n = 0;
  for (uint64_t i = 0; n < total; ++i) {
    std::string line;
    switch (i % 4) {
      case 0: line = fmt::format("plain line {} the quick brown fox jumps over the lazy dog\n", i); break;
      case 1: line = fmt::format("\x1b[1;3{}mcoloured\x1b[0m \x1b[38;2;{};80;200mtruecolour\x1b[0m {}\n", i % 8, i % 256, i); break;
      case 2: line = fmt::format("wide \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 \xf0\x9f\x98\x80 text {}\n", i); break;
      default: line = fmt::format("\x1b[7mstatus\x1b[27m {:>40}\n", i); break;
    }
    if (n + line.size() > total) line.resize(total - n);
    out << line;
    n += line.size();
  }
}

}  // namespace mq::bench
