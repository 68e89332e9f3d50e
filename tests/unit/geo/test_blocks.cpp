// The blocks projection: quadratic block fits against a Lambert conformal conic map converted by
// PROJ, the block set of a region, the fit cache with batched asks, and the evaluation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/fault.hpp"
#include "platform/time.hpp"
#include "geo/blocks.hpp"
#include "host/height_queue.hpp"
#include "geo/projection.hpp"
#include "bounded_wait.hpp"
#include "fake_host.hpp"
#include "proj_host.hpp"
#include "test_projection_proj.hpp"

using namespace qm;
using qm_test::Point2;

namespace {

const char* const kLambert = test::kLambertMap;

// A host converting map points to geographic ones with PROJ, recording every batch.
test::ProjHost proj_host() { return test::ProjHost(host::PointKind::map_to_geographic); }

host::TheatreRef theatre(const char* name) { return std::make_shared<const std::string>(name); }

geo::Region region_of_spans(std::map<std::int32_t, std::vector<geo::RowSpan>> columns) {
  geo::Region region;
  region.columns = std::move(columns);
  return region;
}

}  // namespace

TEST(FitBlockSurface, ReproducesExactQuadratics) {
  const std::array<double, 6> cases[] = {
      {1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {44.123456, 0.0712, -0.0031, 1.5e-6, -2.25e-6, 3.0e-7},
      {-120.5, -0.09, 0.08, -0.001, 0.002, -0.003},
  };
  for (const auto& c : cases) {
    std::array<double, 9> values{};
    for (std::size_t i = 0; i < 9; ++i) {
      const double s = geo::kBlockSamples[i][0], t = geo::kBlockSamples[i][1];
      values[i] = c[0] + c[1] * s + c[2] * t + c[3] * s * s + c[4] * s * t + c[5] * t * t;
    }
    const auto fit = geo::fit_block_surface(geo::block_design(), values);
    ASSERT_TRUE(fit.ok());
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR((*fit)[j], c[j], 1e-12 * (1.0 + std::fabs(c[0]))) << j;
  }
  geo::BlockDesign flat{};
  for (auto& row : flat) row = {1.0, 0.5, 0.5, 0.25, 0.25, 0.25};
  EXPECT_EQ(geo::fit_block_surface(flat, {}).error(), "a pivot falls below 1e-12") << "a singular design fails";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::array<std::array<double, 2>, 9> samples{};
  EXPECT_TRUE(geo::fit_block({0, 0}, samples).ok());
  samples[4][1] = nan;
  EXPECT_EQ(geo::fit_block({0, 0}, samples).error(), "a sample is not finite");
}

TEST(EvaluateBlocks, BlockLocalCoordinates) {
  geo::BlockFitMap fits;
  // latitude = u, longitude = v in every block.
  for (geo::BlockKey key : {geo::BlockKey{-1, 0}, geo::BlockKey{0, 0}, geo::BlockKey{1, 0}, geo::BlockKey{0, -1}})
    fits[key] = geo::BlockFit{{0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, key};
  struct Case {
    double x, z;
    std::optional<std::pair<double, double>> uv;
  };
  const Case cases[] = {
      {-1.0, 0.0, std::pair{0.999875, 0.0}},
      {8000.0, 4000.0, std::pair{0.0, 0.5}},  // on the boundary: the block to the right
      {7999.0, 0.0, std::pair{0.999875, 0.0}},
      {100.0, -8000.0, std::pair{0.0125, 0.0}},
      {100.0, 8000.0, std::nullopt},          // block (0, 1) has no fit
      {16000.0, 0.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), 0.0, std::pair{std::numeric_limits<double>::quiet_NaN(), 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = tm_inverse(geo::MapConversion::of_blocks(&fits), c.x, c.z);
    ASSERT_EQ(got.has_value(), c.uv.has_value()) << c.x << "," << c.z;
    if (!got) continue;
    if (std::isnan(c.uv->first)) {
      EXPECT_TRUE(std::isnan(got->first));  // NaN lands in block 0 and stays NaN
      continue;
    }
    EXPECT_NEAR(got->first, c.uv->first, 1e-12) << c.x;
    EXPECT_NEAR(got->second, c.uv->second, 1e-12) << c.z;
  }
  EXPECT_FALSE(geo::evaluate_blocks(nullptr, 1.0, 1.0).has_value());
  EXPECT_EQ(geo::block_of(1e300, -1e300), (geo::BlockKey{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}));
}

TEST(RegionBlocks, TheBlocksOfTheCellsWithTheirNeighbours) {
  const auto keys = [](std::vector<std::pair<int, int>> v) {
    std::vector<geo::BlockKey> k;
    for (auto [x, z] : v) k.push_back({x, z});
    return k;
  };
  EXPECT_EQ(region_blocks(region_of_spans({{3, {{5, 9}}}, {124, {{0, 124}}}})),
            keys({{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}));
  EXPECT_EQ(region_blocks(region_of_spans({{0, {{120, 125}}}})),
            keys({{-1, -1}, {-1, 0}, {-1, 1}, {-1, 2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {1, -1}, {1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(region_blocks(region_of_spans({{-1, {{-1, -1}}}})),
            keys({{-2, -2}, {-2, -1}, {-2, 0}, {-1, -2}, {-1, -1}, {-1, 0}, {0, -2}, {0, -1}, {0, 0}}));
  EXPECT_TRUE(region_blocks(geo::Region{}).empty());
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const auto edge = region_blocks(region_of_spans({{big, {{big, big}}}}));
  EXPECT_FALSE(edge.empty());  // no overflow at the ends of the cell range
}

TEST(BlockFits, ReproduceTheHostConversionsOfALambertMap) {
  geo::BlockFitCache cache;
  test::ProjHost host = proj_host();
  const std::vector<geo::BlockKey> keys{{-3, 2}, {0, 0}, {5, -7}, {-1, -1}};
  const auto fits = block_fits(theatre("Marsh"), keys, std::chrono::seconds(10), host.converter(), cache);
  ASSERT_TRUE(fits.ok());
  ASSERT_EQ(fits->size(), 4u);
  const auto conversion = geo::MapConversion::of_blocks(&*fits);
  for (const geo::BlockKey& key : keys) {
    // At the block's nine points the fit gives back the host's conversions.
    std::vector<Point2> samples, inside;
    for (const auto& [s, t] : geo::kBlockSamples) samples.push_back({(key.bx + s) * 8000.0, (key.bz + t) * 8000.0});
    const auto at_samples = qm_test::proj_from_map(kLambert, samples);
    double sample_residual = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
      // (Sample points on the far edges belong to the next block; evaluate them with this block's fit.)
      const auto& fit = fits->at(key);
      const double u = geo::kBlockSamples[i][0], v = geo::kBlockSamples[i][1];
      const double lat = fit.lat[0] + fit.lat[1] * u + fit.lat[2] * v + fit.lat[3] * u * u + fit.lat[4] * u * v + fit.lat[5] * v * v;
      const double lon = fit.lon[0] + fit.lon[1] * u + fit.lon[2] * v + fit.lon[3] * u * u + fit.lon[4] * u * v + fit.lon[5] * v * v;
      sample_residual = std::max(sample_residual, qm_test::ground_metres(lat, lat - at_samples[i][0], lon - at_samples[i][1]));
    }
    EXPECT_LT(sample_residual, 0.005) << "metres at the samples of block " << key.bx << "," << key.bz;
    // Inside the block the evaluation stays within that residual of PROJ (with a margin).
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) inside.push_back({(key.bx + (i + 0.37) / 16.0) * 8000.0, (key.bz + (j + 0.61) / 16.0) * 8000.0});
    const auto reference = qm_test::proj_from_map(kLambert, inside);
    double worst = 0.0;
    for (std::size_t i = 0; i < inside.size(); ++i) {
      const auto ll = tm_inverse(conversion, inside[i][0], inside[i][1]);
      ASSERT_TRUE(ll.has_value());
      worst = std::max(worst, qm_test::ground_metres(ll->first, ll->first - reference[i][0], ll->second - reference[i][1]));
    }
    EXPECT_LT(worst, 1.5 * sample_residual) << "block " << key.bx << "," << key.bz;
  }
}

TEST(BlockFits, CachedPerTheatreAndAskedOnce) {
  geo::BlockFitCache cache;
  test::ProjHost host = proj_host();
  const std::vector<geo::BlockKey> keys{{1, 1}, {0, 0}, {1, 1}};
  ASSERT_TRUE(block_fits(theatre("Marsh"), keys, std::chrono::seconds(1), host.converter(), cache).ok());
  ASSERT_EQ(host.asked.size(), 1u);
  EXPECT_EQ(host.asked[0].size(), 18u) << "duplicates asked once";
  EXPECT_EQ(host.asked[0][0], (std::array<double, 2>{0.0, 0.0})) << "missing blocks in ascending order";
  EXPECT_EQ(host.asked[0][1], (std::array<double, 2>{0.0, 4000.0}));
  EXPECT_EQ(host.asked[0][3], (std::array<double, 2>{4000.0, 0.0}));
  const auto again = block_fits(theatre("Marsh"), keys, std::chrono::seconds(1), host.converter(), cache);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(host.asked.size(), 1u) << "the second call needs no conversion";
  ASSERT_TRUE(block_fits(theatre("Fen"), keys, std::chrono::seconds(1), host.converter(), cache).ok());
  EXPECT_EQ(host.asked.size(), 2u) << "another theatre has its own fits";
  EXPECT_TRUE(block_fits(theatre("Fen"), {}, std::chrono::seconds(1), host.converter(), cache)->empty());
}

TEST(BlockFits, ABlockWithoutAUsablePairGetsNoFit) {
  geo::BlockFitCache cache;
  test::ProjHost host = proj_host();
  host.no_pair.insert({12000.0, 4000.0});  // the middle sample of block (1, 0)
  const auto fits =
      block_fits(theatre("Marsh"), {{0, 0}, {1, 0}, {2, 0}}, std::chrono::seconds(1), host.converter(), cache);
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(fits->contains({0, 0}));
  EXPECT_FALSE(fits->contains({1, 0}));
  EXPECT_TRUE(fits->contains({2, 0}));
  EXPECT_FALSE(tm_inverse(geo::MapConversion::of_blocks(&*fits), 9000.0, 100.0).has_value());
}

TEST(BlockFits, UnansweredBatchesKeepWhatArrivedAndRetryTheRest) {
  geo::BlockFitCache cache;
  test::ProjHost host = proj_host();
  host.unanswered = [](std::size_t i, std::size_t size) { return i >= size / 2; };  // half of every batch
  std::vector<geo::BlockKey> keys;
  for (int i = 0; i < 10; ++i) keys.push_back({i, 0});
  EXPECT_FALSE(block_fits(theatre("Marsh"), keys, std::chrono::seconds(1), host.converter(), cache).ok());
  ASSERT_EQ(host.asked.size(), 1u);
  host.unanswered = nullptr;
  const auto fits = block_fits(theatre("Marsh"), keys, std::chrono::seconds(1), host.converter(), cache);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 10u);
  ASSERT_EQ(host.asked.size(), 2u);
  EXPECT_EQ(host.asked[1].size(), 9u * 5) << "only the blocks still missing are asked again";
}

// More blocks than one conversion batch can hold: asked in batches within the queue's limit; a
// batch that times out keeps the batches before it.
TEST(BlockFits, ManyBlocksGoInBatchesWithinTheQueueLimit) {
  geo::BlockFitCache cache;
  std::vector<geo::BlockKey> keys;
  for (int i = 0; i < 6000; ++i) keys.push_back({i % 100 - 50, i / 100 - 30});
  std::size_t calls = 0, points = 0;
  std::size_t fail_at = 2;  // the third batch times out
  const host::ConvertPoints synthetic = [&](const std::vector<std::array<double, 2>>& batch, host::PointKind,
                                      const host::TheatreRef&, std::chrono::nanoseconds) {
    EXPECT_LE(batch.size(), host::kConversionQueueLimit);
    host::Conversions out;
    for (const auto& p : batch) {
      host::ConversionResult r = std::array{40.0 + p[0] * 1e-5, 30.0 + p[1] * 1e-5};
      if (calls == fail_at) {
        r = platform::failure(host::Unconverted::unanswered);
        out.some_unanswered = true;
      }
      out.results.push_back(r);
    }
    ++calls;
    points += batch.size();
    return out;
  };
  ASSERT_LT(3 * geo::kBlocksPerBatch, 6000u);
  EXPECT_FALSE(block_fits(theatre("Marsh"), keys, std::chrono::seconds(5), synthetic, cache).ok());
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(points, 9u * 3 * geo::kBlocksPerBatch);
  fail_at = 99;
  calls = points = 0;
  const auto fits = block_fits(theatre("Marsh"), keys, std::chrono::seconds(5), synthetic, cache);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 6000u);
  const std::size_t left = 6000 - 2 * geo::kBlocksPerBatch;  // the first two batches were kept
  EXPECT_EQ(calls, (left + geo::kBlocksPerBatch - 1) / geo::kBlocksPerBatch);
  EXPECT_EQ(points, 9u * left);
  const auto ll = evaluate_blocks(&*fits, 1234.0, -5678.0);
  ASSERT_TRUE(ll.has_value());
  EXPECT_NEAR(ll->first, 40.0 + 1234.0 * 1e-5, 1e-9);
  EXPECT_NEAR(ll->second, 30.0 - 5678.0 * 1e-5, 1e-9);
}

namespace {

// Answers every conversion queued so far, as the host does at a frame's end.
void answer_conversions(host::HeightQueues& queues) {
  test::answer_queued(queues, host::QueueKind::conversions, [](const host::HeightJob& job) {
    return std::optional(test::HostAnswer{40.0 + job.x * 1e-6, 30.0 + job.y * 1e-6});
  });
}

}  // namespace

// Two requests for many new blocks at once, through the real conversion queue. The test plays the
// host and holds its answers until both have a batch queued (or one has given up), so the second
// request meets the first one's batch in the queue whatever the timing; each must leave room for
// the other.
TEST(BlockFits, TwoLargeRequestsAtOnceBothGetTheirFits) {
  host::HeightQueues queues;
  geo::BlockFitCache cache;
  std::vector<geo::BlockKey> west, east;
  for (int i = 0; i < 3000; ++i) {
    west.push_back({i % 60 - 100, i / 60});
    east.push_back({i % 60 + 100, i / 60});
  }
  std::atomic<int> finished{0};
  platform::Result<geo::BlockFitMap, host::Unanswered> west_fits = platform::failure(host::Unanswered{}), east_fits = platform::failure(host::Unanswered{});
  // Each request gives up after half the test's own waits, so that a request left without answers
  // ends (and fails the test) before any wait of the test runs out.
  const auto ask = [&](const std::vector<geo::BlockKey>& keys, platform::Result<geo::BlockFitMap, host::Unanswered>& out) {
    return std::thread([&, keys = &keys, out = &out] {
      *out = block_fits(theatre("Marsh"), *keys, test::kEventLimit / 2, host_converter(queues), cache);
      finished.fetch_add(1);
    });
  };
  const auto queued = [&] { return queued_count(host::QueueKind::conversions, queues); };
  std::thread first = ask(west, west_fits);
  // The second request starts once the first has its batch queued, so that it finds that batch there.
  EXPECT_TRUE(test::wait_until([&] { return queued() > 0 || finished.load() > 0; }))
      << "the first request neither queued a batch nor ended";
  std::thread second = ask(east, east_fits);
  EXPECT_TRUE(test::wait_until([&] { return finished.load() > 0 || queued() >= 2 * 9 * geo::kBlocksPerBatch; }))
      << "the two requests never had a batch queued at once";
  EXPECT_TRUE(test::wait_until([&] {
    answer_conversions(queues);
    return finished.load() == 2;
  })) << "a request did not end by its deadline";
  first.join();
  second.join();
  ASSERT_TRUE(west_fits.ok());
  ASSERT_TRUE(east_fits.ok());
  EXPECT_EQ(west_fits->size(), west.size());
  EXPECT_EQ(east_fits->size(), east.size());
}

TEST(PageBlocks, EmptyRegionAsksNothingAndAnOverflowingDeadlineFaults) {
  geo::BlockFitCache cache;
  test::ProjHost host = proj_host();
  const auto view = page_blocks(platform::monotonic_now(), std::chrono::seconds(10), theatre("Marsh"), geo::Region{}, host.converter(), cache);
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->fits.empty());
  EXPECT_TRUE(host.asked.empty());
  EXPECT_THROW((void)page_blocks(platform::Instant::max() - 5ns, 6ns, theatre("Marsh"), geo::Region{}, host.converter(), cache), base::Fault);

  geo::Region region = region_of_spans({{10, {{10, 20}}}});
  region.cells = 11;
  const auto fitted = page_blocks(platform::monotonic_now(), std::chrono::seconds(10), theatre("Marsh"), region, host.converter(), cache);
  ASSERT_TRUE(fitted.ok());
  EXPECT_EQ(fitted->fits.size(), 9u);
  EXPECT_EQ(fitted->region.cells, 11u);
  EXPECT_EQ(*fitted->theatre, "Marsh");
  EXPECT_EQ(geo::missing_block_keys(fitted->fits, {{100.0, 100.0}, {-8001.0, 0.0}, {16000.0, 5.0}, {16000.0, 6.0}}),
            (std::vector<geo::BlockKey>{{-2, 0}, {2, 0}, {2, 0}}));
}

// The real conversion queue, with a thread that plays the host.
TEST(ConvertPoints, ThroughTheConversionQueue) {
  host::HeightQueues queues;
  test::QueueAnsweringHost host(queues, host::QueueKind::conversions, [](const host::HeightJob& job) {
    EXPECT_EQ(job.point_kind, host::PointKind::map_to_geographic);
    // x < 0: no usable pair; x == 1: refused (never seen); otherwise a pair.
    test::HostAnswer answer{job.x * 2.0, job.y + 1.0, job.x != 1.0};
    if (job.x < 0) answer.b.reset();
    return std::optional(answer);
  });
  const auto answers = convert_points({{3.0, 4.0}, {-1.0, 0.0}, {1.0, 2.0}}, host::PointKind::map_to_geographic,
                                      theatre("Marsh"), std::chrono::seconds(60), queues);
  ASSERT_EQ(answers.results.size(), 3u);
  EXPECT_TRUE(answers.some_unanswered);
  EXPECT_EQ(answers.results[0].value(), (std::array{6.0, 5.0}));
  EXPECT_EQ(answers.results[1].error(), host::Unconverted::no_pair);
  EXPECT_EQ(answers.results[2].error(), host::Unconverted::unanswered);
  EXPECT_EQ(queued_count(host::QueueKind::conversions, queues), 0u);
}

TEST(ConvertPoints, LimitAndTimeOut) {
  host::HeightQueues queues;
  EXPECT_FALSE(convert_points({}, host::PointKind::geographic_to_map, theatre("Marsh"), std::chrono::seconds(1), queues)
                   .some_unanswered);
  std::vector<host::QuestionItem> filler(host::kConversionQueueLimit, host::QuestionItem{0.0, 0.0, host::PointKind::geographic_to_map});
  const auto held = ask_heights(host::QueueKind::conversions, filler, theatre("Marsh"), nullptr, queues);
  const auto over = convert_points({{1.0, 2.0}}, host::PointKind::geographic_to_map, theatre("Marsh"),
                                   std::chrono::seconds(1), queues);
  EXPECT_TRUE(over.some_unanswered);
  ASSERT_EQ(over.results.size(), 1u);
  EXPECT_EQ(over.results[0].error(), host::Unconverted::unanswered);
  EXPECT_EQ(queued_count(host::QueueKind::conversions, queues), host::kConversionQueueLimit) << "nothing queued";
  withdraw_heights(host::QueueKind::conversions, held, queues);

  // Nobody answers: after the wait the questions are withdrawn.
  const auto late = convert_points({{1.0, 2.0}, {3.0, 4.0}}, host::PointKind::geographic_to_map, theatre("Marsh"),
                                   std::chrono::milliseconds(30), queues);
  EXPECT_TRUE(late.some_unanswered);
  EXPECT_EQ(queued_count(host::QueueKind::conversions, queues), 0u);
}
