// Two calls measured in every iteration of a benchmark, back to back and in
// alternating order, so that a busy machine slows both alike and neither
// always runs on warm caches. The medians over the iterations, and the
// median of the paired difference, which the machine's noise moves far less
// than either time.
#ifndef VOSTREL_BENCH_PAIRED_H
#define VOSTREL_BENCH_PAIRED_H

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

struct PairedTimes {
  double first_us = 0.0;   // median time of `first`
  double second_us = 0.0;  // median time of `second`
  double extra_us = 0.0;   // median of second - first
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// `first` and `second` each make one call and return its time in
// microseconds.
template <typename First, typename Second>
PairedTimes RunPaired(benchmark::State& state, First first, Second second) {
  std::vector<double> a_us, b_us, extra_us;
  bool first_first = true;
  for (auto _ : state) {
    double a, b;
    if (first_first) {
      a = first();
      b = second();
    } else {
      b = second();
      a = first();
    }
    first_first = !first_first;
    a_us.push_back(a);
    b_us.push_back(b);
    extra_us.push_back(b - a);
  }
  return {Median(a_us), Median(b_us), Median(extra_us)};
}

#endif  // VOSTREL_BENCH_PAIRED_H
