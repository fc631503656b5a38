// Summary statistics of benchmark samples.
#ifndef QUORVEL_BENCH_BENCH_STATS_H_
#define QUORVEL_BENCH_BENCH_STATS_H_

#include <algorithm>
#include <cstddef>
#include <vector>

// The middle value of `values`, the mean of the two middle ones for an even
// count. `values` must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

#endif  // QUORVEL_BENCH_BENCH_STATS_H_
