#pragma once
// Module-wide statistics: what the host's two hooks cost, when the last HTTP request came, and the
// cost of the host's terrain work per frame. Every field is one atomic word, written with atomic
// adds, stores and compare-and-swap maxima, never behind a lock. Readers may see one update partly
// applied; the values are statistics and need no consistency across fields, so relaxed ordering
// is enough wherever it is written out (nothing else is published through them).
//
// Instants are time stamps (base/clock.hpp: nanoseconds since the clock origin plus 1, 0 = never)
// and durations nanoseconds, each an integer in its atomic; the functions take and give `Nanos`.
// The process has one block of each kind, in its context (routes/context.hpp), and hands it to
// whoever writes or reads it; tests make their own.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/time.hpp"

namespace qm::host {

// The span of one window of the cost maxima.
inline constexpr platform::Nanos kCostWindowSpan = 10s;

// The window a moment falls in, from its time since the clock origin: whole windows + 1 (so 1 for a
// moment not after the origin, and 0 never names a window).
inline std::uint64_t cost_window(platform::Nanos since_origin) {
  return since_origin <= platform::Nanos::zero() ? 1 : static_cast<std::uint64_t>(since_origin / kCostWindowSpan) + 1;
}

// A measured cost: count, sum and the maxima of the current and of the previous 10-second window.
struct CostStats {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::uint64_t> window{0};
  std::atomic<std::uint64_t> window_max{0};
  std::atomic<std::uint64_t> previous_max{0};

  // Adds a cost (not negative), measured at `since_origin` after the clock origin. Only one thread
  // writes a given block (the window rollover is three plain stores).
  void add(platform::Nanos cost, platform::Nanos since_origin);
  // The largest cost of the current and the previous window, seen at `since_origin`; 0 when both
  // lie further back.
  platform::Nanos max_recent(platform::Nanos since_origin) const;
  // sum / count in microseconds; 0 when nothing was measured.
  double mean_micros() const;
};

struct ModuleStats {
  std::atomic<std::uint64_t> mission_frames{0};
  std::atomic<std::uint64_t> last_mission_frame{0};  // stamp
  std::atomic<std::uint64_t> last_request{0};        // stamp
  std::atomic<double> host_time{0.0};
  CostStats hook_cost;
  std::atomic<std::uint64_t> export_frames{0};
  CostStats export_cost;
  std::atomic<std::uint64_t> last_export_frame{0};  // stamp
  std::atomic<std::uint64_t> mission_frames_at_export{0};
  std::atomic<std::uint64_t> mission_frames_at_change{0};
  std::atomic<std::uint64_t> export_frames_at_change{0};
  std::atomic<std::uint64_t> last_mission_change{0};  // stamp
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<bool> other_thread{false};
};

constexpr platform::Nanos kTerrainCostStep = 10us;         // the width of a bucket
constexpr std::size_t kTerrainCostBuckets = 501;  // the last holds 5 ms and more

// The bucket of a terrain cost: min(cost / 10 us, 500).
inline std::size_t terrain_cost_bucket(platform::Nanos cost) {
  const auto bucket = cost <= platform::Nanos::zero() ? 0 : static_cast<std::uint64_t>(cost / kTerrainCostStep);
  return bucket < kTerrainCostBuckets - 1 ? static_cast<std::size_t>(bucket) : kTerrainCostBuckets - 1;
}

struct TerrainCostStats {
  CostStats cost;  // count = the measured frames
  std::array<std::atomic<std::uint64_t>, kTerrainCostBuckets> histogram{};
  std::atomic<std::uint64_t> cold_points{0};
  std::atomic<std::uint64_t> cold_frames{0};
  std::atomic<std::uint64_t> sampling_frames{0};
  std::atomic<std::uint64_t> dry_frames{0};

  // Adds one frame's terrain cost (count, sum, histogram, window maximum).
  void add(platform::Nanos cost, platform::Nanos since_origin);
  // The 99th percentile, the upper edge of its bucket (5010 us past the last); none when no frame
  // was measured. The rank comes from the same copy of the buckets that is walked, so a concurrent
  // frame cannot push it past the end.
  std::optional<platform::Nanos> p99() const;
};

}  // namespace qm::host
