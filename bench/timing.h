// Timing for the benchmarks: the best of several rounds, in milliseconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace velk::bench {

template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace velk::bench
