#pragma once
// The benchmarks' clock: seconds since an instant, and the seconds one run of a piece of work takes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs `f` repeatedly for at least `least` seconds (and at least once); the seconds per run.
template <class F>
double per_run(F&& f, double least = 0.3) {
  std::size_t runs = 0;
  const auto t0 = Clock::now();
  do {
    f();
    ++runs;
  } while (seconds_since(t0) < least);
  return seconds_since(t0) / static_cast<double>(runs);
}

// The middle one of `values` (the upper middle of an even count).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The middle of `runs` runs of `f` (each repeated for at least `least` seconds), in nanoseconds
// for each of the `items` that one call of `f` handles.
template <class F>
double median_ns_per_item(F&& f, std::size_t items, int runs, double least = 0.05) {
  std::vector<double> each;
  for (int run = 0; run < runs; ++run) each.push_back(per_run(f, least) * 1e9 / static_cast<double>(items));
  return median(std::move(each));
}

}  // namespace qm::bench
