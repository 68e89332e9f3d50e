// Cost statistics: 10-second window maxima read at controlled moments, the terrain histogram and its
// 99th percentile.
#include <gtest/gtest.h>

#include "host/stats.hpp"

namespace qm {
namespace {

constexpr platform::Nanos s(double seconds) { return platform::Nanos(static_cast<platform::Nanos::rep>(seconds * 1e9)); }

TEST(CostStats, WindowsFollowTheSecondsSinceTheOrigin) {
  EXPECT_EQ(host::cost_window(platform::Nanos::zero()), 1u);
  EXPECT_EQ(host::cost_window(s(9.999)), 1u);
  EXPECT_EQ(host::cost_window(s(10)), 2u);
  EXPECT_EQ(host::cost_window(s(25)), 3u);
  EXPECT_EQ(host::cost_window(s(31)), 4u);
  EXPECT_EQ(host::cost_window(s(55)), 6u);
}

TEST(CostStats, MaximaRollOverWithTheirWindows) {
  host::CostStats cost;
  cost.add(platform::Nanos(700), s(21));  // window 3
  cost.add(platform::Nanos(500), s(25));
  EXPECT_EQ(cost.window.load(), 3u);
  EXPECT_EQ(cost.window_max.load(), 700u);
  EXPECT_EQ(cost.max_recent(s(29)), platform::Nanos(700));  // read in the same window
  EXPECT_EQ(cost.max_recent(s(35)), platform::Nanos(700));  // read one window later
  EXPECT_EQ(cost.max_recent(s(41)), platform::Nanos::zero());    // two windows later

  cost.add(platform::Nanos(300), s(31));  // window 4 keeps window 3's maximum as the previous one
  EXPECT_EQ(cost.window.load(), 4u);
  EXPECT_EQ(cost.window_max.load(), 300u);
  EXPECT_EQ(cost.previous_max.load(), 700u);
  EXPECT_EQ(cost.max_recent(s(32)), platform::Nanos(700));  // larger of the two
  EXPECT_EQ(cost.max_recent(s(45)), platform::Nanos(300));  // only the stored window's own maximum

  cost.add(platform::Nanos(100), s(55));  // window 6: window 4 is not the one before it
  EXPECT_EQ(cost.window.load(), 6u);
  EXPECT_EQ(cost.previous_max.load(), 0u);
  EXPECT_EQ(cost.window_max.load(), 100u);
  EXPECT_EQ(cost.max_recent(s(55)), platform::Nanos(100));

  EXPECT_EQ(cost.count.load(), 4u);
  EXPECT_EQ(cost.sum.load(), 1600u);
  EXPECT_DOUBLE_EQ(cost.mean_micros(), 0.4);
}

TEST(CostStats, NothingMeasuredReadsZero) {
  host::CostStats cost;
  EXPECT_EQ(cost.mean_micros(), 0.0);
  EXPECT_EQ(cost.max_recent(platform::Nanos::zero()), platform::Nanos::zero());
  EXPECT_EQ(cost.max_recent(s(100)), platform::Nanos::zero());
}

TEST(TerrainCostStats, BucketsAreTenMicrosecondSteps) {
  EXPECT_EQ(host::terrain_cost_bucket(-1ns), 0u);
  EXPECT_EQ(host::terrain_cost_bucket(platform::Nanos::zero()), 0u);
  EXPECT_EQ(host::terrain_cost_bucket(10us - 1ns), 0u);
  EXPECT_EQ(host::terrain_cost_bucket(10us), 1u);
  EXPECT_EQ(host::terrain_cost_bucket(5ms - 1ns), 499u);
  EXPECT_EQ(host::terrain_cost_bucket(5ms), 500u);
  EXPECT_EQ(host::terrain_cost_bucket(s(7)), 500u);
  EXPECT_EQ(host::terrain_cost_bucket(platform::Nanos::max()), 500u);
}

TEST(TerrainCostStats, PercentileWalksTheBuckets) {
  struct Case {
    const char* what;
    std::vector<platform::Nanos> costs;
    std::optional<platform::Nanos> p99;
  };
  std::vector<Case> cases = {
      {"no frame", {}, std::nullopt},
      {"one frame of 15 us", {15us}, 20us},
      {"a frame beyond 5 ms", {s(7)}, 5010us},
      {"exactly 5 ms", {5ms}, 5010us},
  };
  // 100 frames: 99 of 5 us and one of 300 us: the rank is 99, in bucket 0.
  Case hundred{"100 frames", std::vector<platform::Nanos>(99, 5us), 10us};
  hundred.costs.push_back(300us);
  cases.push_back(hundred);
  // 101 frames: 99 fast, 2 slow: the rank is 100, in the slow frames' bucket.
  Case hundred_one{"101 frames", std::vector<platform::Nanos>(99, 5us), 310us};
  hundred_one.costs.push_back(300us);
  hundred_one.costs.push_back(300us);
  cases.push_back(hundred_one);

  for (const Case& c : cases) {
    host::TerrainCostStats stats;
    for (const platform::Nanos cost : c.costs) stats.add(cost, s(1));
    EXPECT_EQ(stats.p99(), c.p99) << c.what;
    EXPECT_EQ(stats.cost.count.load(), c.costs.size()) << c.what;
  }
}

TEST(TerrainCostStats, FramesCountedBeforeTheirBucketNeverPushThePercentilePastTheEnd) {
  // A reader may see the frame count of a frame whose bucket is not raised yet; the rank comes from
  // the buckets it walks, so it answers the frames it sees.
  host::TerrainCostStats stats;
  stats.add(15us, s(1));
  stats.cost.count.fetch_add(5);  // frames still being recorded
  EXPECT_EQ(stats.p99(), 20us);
}

}  // namespace
}  // namespace qm
