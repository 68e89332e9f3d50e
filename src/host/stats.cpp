/*
 * Updates and reads the lock-free cost statistics: a running count and sum, the maximum of each
 * 10-second window together with the previous window's maximum, and the terrain cost histogram
 * with its 99th percentile. `cost_window` numbers windows from 1, so a stored window of 0 means
 * nothing was added yet.
 */
#include "host/stats.hpp"

namespace qm::host {

void CostStats::add(platform::Nanos cost, platform::Nanos since_origin) {
  const auto cost_ns = static_cast<std::uint64_t>(cost.count());
  count.fetch_add(1, std::memory_order_relaxed);
  sum.fetch_add(cost_ns, std::memory_order_relaxed);
  const std::uint64_t w = cost_window(since_origin);
  const std::uint64_t stored = window.load(std::memory_order_relaxed);
  if (w != stored) {
    // Moving into the next window carries its maximum over as the previous one. A jump of two or
    // more windows sets previous to 0, since the window in between saw nothing. With stored 5 and
    // w 6, previous becomes window 5's maximum.
    previous_max.store(stored + 1 == w ? window_max.load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
    window_max.store(0, std::memory_order_relaxed);
    window.store(w, std::memory_order_relaxed);
  }
  std::uint64_t seen = window_max.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum is
  // already at least this cost.
  while (seen < cost_ns && !window_max.compare_exchange_weak(seen, cost_ns, std::memory_order_relaxed)) {
  }
}

platform::Nanos CostStats::max_recent(platform::Nanos since_origin) const {
  const std::uint64_t w = cost_window(since_origin);
  const std::uint64_t stored = window.load(std::memory_order_relaxed);
  const std::uint64_t current = window_max.load(std::memory_order_relaxed);
  const auto as_nanos = [](std::uint64_t ns) { return platform::Nanos(static_cast<platform::Nanos::rep>(ns)); };
  if (stored == w) {
    const std::uint64_t previous = previous_max.load(std::memory_order_relaxed);
    return as_nanos(current > previous ? current : previous);
  }
  // When no add came since the clock moved one window on, the stored window's maximum is now the
  // previous window's, and the current window is still empty.
  if (stored != 0 && stored + 1 == w) return as_nanos(current);
  return platform::Nanos::zero();
}

double CostStats::mean_micros() const {
  const std::uint64_t n = count.load(std::memory_order_relaxed);
  if (n == 0) return 0.0;
  constexpr double kNanosPerMicro = std::nano::den / std::micro::den;
  return static_cast<double>(sum.load(std::memory_order_relaxed)) / static_cast<double>(n) / kNanosPerMicro;
}

void TerrainCostStats::add(platform::Nanos frame_cost, platform::Nanos since_origin) {
  histogram[terrain_cost_bucket(frame_cost)].fetch_add(1, std::memory_order_relaxed);
  cost.add(frame_cost, since_origin);
}

std::optional<platform::Nanos> TerrainCostStats::p99() const {
  std::array<std::uint64_t, kTerrainCostBuckets> counts;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kTerrainCostBuckets; ++i) {
    counts[i] = histogram[i].load(std::memory_order_relaxed);
    n += counts[i];
  }
  if (n == 0) return std::nullopt;
  // For n = 250 the rank is 250 − 2 = 248, the smallest count that covers at least 99 % of the
  // frames.
  const std::uint64_t rank = n - n / 100;  // min(n, ceil(n * 99 / 100))
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kTerrainCostBuckets; ++i) {
    running += counts[i];
    // Bucket i holds costs from i·10 µs up to (i+1)·10 µs, so the bucket's upper edge is returned.
    if (running >= rank) return static_cast<platform::Nanos::rep>(i + 1) * kTerrainCostStep;
  }
  return static_cast<platform::Nanos::rep>(kTerrainCostBuckets) * kTerrainCostStep;
}

}  // namespace qm::host
