#pragma once
// Times of many runs of one thing, and their percentiles.

#include <algorithm>
#include <vector>

namespace mq::bench {

struct Times {
  std::vector<double> micros;
  double at(double q) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))];
  }
};

}  // namespace mq::bench
