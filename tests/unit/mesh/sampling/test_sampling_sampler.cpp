/*
 * Tests for the multi-level sampler. sampler_advance takes the answers for the pending points and
 * returns Wait while any are missing. Once all are in, it adds a Level with sorted keys, heights
 * and patch matches, and returns Ask with new points at half the step, or Done. The tests drive
 * lattices against FakeHost terrains and check the level invariants, question counts, and the
 * mirroring of shifted covers. They also cover the refined and settled areas, lattice_height
 * predictions, the sea rule of sampled_height and the span counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "base/fault.hpp"
#include "base/span.hpp"
#include "base/testing.hpp"
#include "mesh/sampling/rebuild.hpp"
#include "mesh/sampling/sampler.hpp"
#include "mesh/sampling/testing.hpp"
#include "terrain_fixture.hpp"

namespace qm::mesh {
namespace {

using namespace fixture;

// Serves as a middle answer that must count as a miss and as a ring height that must never count
// as low.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Defaults to spacing 2.0, the spacing the run tests start from.
Lattice lattice_of(const std::set<Cell>& cells, double spacing = 2.0) {
  return lattice_new(lattice_from_cells(cells), spacing);
}

// Inverse of the key layout: key times the integer step plus the lattice centre. This is exact for
// the power-of-two steps 64 down to 1.
TerrainPoint point_of_key(const Lattice& l, const LatticeKey& k, double step) {
  const auto s = static_cast<std::int64_t>(step);
  return {static_cast<std::int32_t>(k.first * s + l.centre_x), static_cast<std::int32_t>(k.second * s + l.centre_y)};
}

// Everything the Parts promise of a finished lattice and of the questions that made it.
void check_invariants(const std::set<Cell>& cells, const Terrain& terrain, const std::string& what) {
  SCOPED_TRACE(what + " / " + terrain.name);
  Lattice l = lattice_of(cells);
  FakeHost host(terrain);
  std::set<TerrainPoint> asked_so_far;
  AnswerStore unused;
  mesh::HeightAnswers answers = answer_pending(l.pending, host, unused);
  // Starts at 64 because the first level is built from the corners, which no Ask reports; each
  // later Ask adds its step.
  std::vector<double> steps{64.0};
  for (int guard = 0;; ++guard) {
    // Stops a drive that never reaches Done after 100 rounds.
    ASSERT_LT(guard, 100);
    const std::size_t levels_before = l.levels.size();
    // Copied before the call because sampler_advance replaces pending with the next level's
    // points.
    const std::vector<TerrainPoint> pending = l.pending;
    const AdvanceResult r = sampler_advance(l, answers);
    // A level is added only on a call where every pending answer arrived.
    if (l.levels.size() > levels_before) {
      // The level's keys are sorted and are exactly the points sampled so far.
      asked_so_far.insert(pending.begin(), pending.end());
      const Level& lv = l.levels.back();
      ASSERT_TRUE(std::is_sorted(lv.keys.begin(), lv.keys.end()));
      ASSERT_EQ(std::adjacent_find(lv.keys.begin(), lv.keys.end()), lv.keys.end());
      std::set<TerrainPoint> level_points;
      for (const LatticeKey& k : lv.keys) level_points.insert(point_of_key(l, k, lv.step));
      // Each level holds every point asked so far, coarse corners included, not just the newest
      // ring.
      ASSERT_EQ(level_points, asked_so_far);
      ASSERT_EQ(lv.index.size(), lv.keys.size());
      ASSERT_EQ(lv.matched.size(), lv.keys.size());
      for (std::size_t k = 0; k < lv.keys.size(); ++k) {
        ASSERT_EQ(lv.index.at(lv.keys[k]), k);
        const std::uint32_t m = lv.matched[k];
        if (m == kNoPatch) continue;
        const double h = lv.heights[k];
        ASSERT_TRUE(std::isfinite(h)) << "a non-finite height is matched";
        ASSERT_LT(m, lv.patches.size());
        const double x = lv.keys[k].first * lv.step;
        const double y = lv.keys[k].second * lv.step;
        // Same tolerance that rebuild_match_vertices applies: six height grains of |h| plus the
        // lattice's spacing_tenth.
        ASSERT_LE(std::fabs(h - lv.patches[m].height(x, y)), 6.0 * height_grain(std::fabs(h)) + l.spacing_tenth);
      }
    }
    if (r.tag == AdvanceTag::done) break;
    ASSERT_EQ(r.tag, AdvanceTag::ask);
    steps.push_back(r.step);
    ASSERT_EQ(r.count, l.pending.size());
    ASSERT_TRUE(std::is_sorted(l.pending.begin(), l.pending.end()));
    for (const TerrainPoint& p : l.pending) {
      ASSERT_TRUE(lattice_touches(l.cover, p.first, p.second)) << p.first << "," << p.second;
      // Every new question lies on the cover and repeats no earlier one, which is what keeps
      // host.repeated() at zero.
      ASSERT_FALSE(asked_so_far.contains(p));
    }
    answers = answer_pending(l.pending, host, unused);
  }
  EXPECT_EQ(host.repeated(), 0u);
  EXPECT_TRUE(l.finished);
  EXPECT_TRUE(l.pending.empty());
  ASSERT_LE(l.levels.size(), 7u);
  // Steps halve from 64 to 1, so there are at most seven levels.
  for (std::size_t k = 0; k < l.levels.size(); ++k) EXPECT_EQ(l.levels[k].step, 64.0 / double(1u << k));
  for (std::size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(steps[k], 64.0 / double(1u << k));
  EXPECT_EQ(steps.size(), l.levels.size());
  // Only levels after the first carry an area, since the first level has no coarser level to
  // predict from.
  EXPECT_FALSE(l.levels.front().area.has_value());
  EXPECT_TRUE(l.levels.front().settled.empty());
  for (std::size_t k = 1; k < l.levels.size(); ++k) EXPECT_TRUE(l.levels[k].area.has_value());
}

TEST(Sampler, InvariantsOnRandomCoversAndEveryTerrain) {
  // A fixed seed makes the random cover shifts the same on every run.
  std::mt19937 rng(20261209);
  std::uniform_int_distribution<int> shift(-40, 40);
  for (const auto& [name, shape] : cover_shapes()) {
    for (const Terrain& t : all_terrains()) {
      check_invariants(shift_cells(shape, shift(rng), shift(rng)), t, name);
      // Returns at the first fatal failure so one broken case does not repeat across every shape
      // and terrain.
      if (HasFatalFailure()) return;
    }
  }
  // The coast: sea beside land, high and low.
  for (const double land : {5.0, 80.0}) check_invariants(rect_cells(-1, 0, 2, 2), coast(land), "coast");
}

TEST(Sampler, TiltedPlaneAsksOnlyTheCorners) {
  Lattice l = lattice_of(rect_cells(0, 0, 4, 4));
  FakeHost host(tilted_plane());
  const DriveLog log = drive_lattice(l, host);
  // 4 by 4 cells have 5 by 5 = 25 corners; one plane explains them, so Done comes after one level
  // at step 64.
  EXPECT_EQ(host.questions(), 25u);
  ASSERT_EQ(l.levels.size(), 1u);
  EXPECT_EQ(log.results.back().tag, AdvanceTag::done);
  EXPECT_EQ(log.results.back().first, 1u);
  EXPECT_EQ(log.results.back().step, 64.0);
  EXPECT_EQ(l.levels[0].patches.size(), 1u);
  for (std::uint32_t m : l.levels[0].matched) EXPECT_EQ(m, 0u);
}

TEST(Sampler, WhiteNoiseCellAsksEveryIntegerPointOnce) {
  for (const Cell& cell : {Cell{0, 0}, Cell{-1, -1}, Cell{3, -2}}) {
    Lattice l = lattice_of({cell});
    FakeHost host(white_noise());
    drive_lattice(l, host);
    // Noise never fits a plane, so refinement runs to step 1, where a 64-wide cell holds 65 by 65
    // integer points, each asked exactly once.
    EXPECT_EQ(host.questions(), 65u * 65u);
    EXPECT_EQ(host.asked().size(), 65u * 65u);
    EXPECT_EQ(host.repeated(), 0u);
    EXPECT_EQ(l.levels.size(), 7u);
    EXPECT_EQ(l.levels.back().step, 1.0);
    for (const auto& [p, n] : host.asked()) {
      EXPECT_GE(p.first, cell.first * 64);
      EXPECT_LE(p.first, cell.first * 64 + 64);
      EXPECT_GE(p.second, cell.second * 64);
      EXPECT_LE(p.second, cell.second * 64 + 64);
    }
  }
}

// A terrain moved along with its cover gives the same questions, moved: floor division of
// negative keys and cells must not differ from the positive side.
TEST(Sampler, NegativeCellsAndKeysMirrorPositiveOnes) {
  struct Case {
    std::int32_t dx, dy;
  };
  const Case shifts[] = {{-1, 0}, {0, -1}, {-1, -1}, {-3, -5}, {-17, 2}, {-1000, -1000}};
  const std::set<Cell> shape{{0, 0}, {1, 0}, {0, 1}, {2, 2}};
  for (const Terrain& base : {pyramid(), cone(), ridge(), triangle_mesh(), white_noise()}) {
    Lattice ref = lattice_of(shape);
    FakeHost ref_host(base);
    drive_lattice(ref, ref_host);
    for (const Case& c : shifts) {
      SCOPED_TRACE(base.name + " shifted " + std::to_string(c.dx) + "," + std::to_string(c.dy));
      const double ox = c.dx * 64.0, oy = c.dy * 64.0;
      // Reads the base terrain at the position minus the offset, so the shifted cover sees the
      // same heights as the reference.
      Terrain moved{base.name, [base, ox, oy](double x, double y) { return base.height(x - ox, y - oy); }};
      Lattice l = lattice_of(shift_cells(shape, c.dx, c.dy));
      FakeHost host(moved);
      drive_lattice(l, host);
      std::set<TerrainPoint> want;
      for (const auto& [p, n] : ref_host.asked()) want.emplace(p.first + c.dx * 64, p.second + c.dy * 64);
      std::set<TerrainPoint> got;
      for (const auto& [p, n] : host.asked()) got.insert(p);
      EXPECT_EQ(got, want);
      ASSERT_EQ(l.levels.size(), ref.levels.size());
      for (std::size_t k = 0; k < l.levels.size(); ++k) {
        // Keys are taken relative to the lattice centre, so they must equal the reference keys
        // exactly.
        EXPECT_EQ(l.levels[k].keys, ref.levels[k].keys);
        EXPECT_EQ(l.levels[k].matched, ref.levels[k].matched);
      }
    }
  }
}

TEST(Sampler, WaitsUntilEveryPendingPointIsAnswered) {
  Lattice l = lattice_of(rect_cells(0, 0, 2, 1));  // 6 corners
  // Two extra far points make the count 8, not the 6 corners alone.
  l.pending.push_back({1000, 1000});
  l.pending.push_back({1064, 1000});
  const std::size_t n = l.pending.size();
  const AdvanceResult none = sampler_advance(l, {});
  EXPECT_EQ(none.tag, AdvanceTag::wait);
  EXPECT_EQ(none.first, n);
  mesh::HeightAnswers some;
  for (std::size_t k = 0; k + 2 < n; ++k) some[l.pending[k]] = 100.0;
  some[{5, 5}] = 1.0;  // an answer for a point not pending changes nothing
  // Answers for all but two points still give Wait with 2 missing, and nothing is stored in
  // samples or levels.
  const AdvanceResult partial = sampler_advance(l, some);
  EXPECT_EQ(partial.tag, AdvanceTag::wait);
  EXPECT_EQ(partial.first, 2u);
  EXPECT_TRUE(l.samples.empty());
  EXPECT_EQ(l.pending.size(), n);
  EXPECT_TRUE(l.levels.empty());
}

TEST(Sampler, SingleCellAsksTheMiddlesAtStep32) {
  Lattice l = lattice_of({{5, 7}});
  // Cell (5, 7) has corners x = 320, 384 and y = 448, 512. At step 32 the five new points are the
  // four edge middles and the centre.
  mesh::HeightAnswers a{{{320, 448}, 150.0}, {{320, 512}, 151.0}, {{384, 448}, 149.5}, {{384, 512}, 152.0}};
  const AdvanceResult r = sampler_advance(l, a);
  EXPECT_EQ(r.tag, AdvanceTag::ask);
  EXPECT_EQ(r.first, 2u);
  EXPECT_EQ(r.step, 32.0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(l.pending, (std::vector<TerrainPoint>{{320, 480}, {352, 448}, {352, 480}, {352, 512}, {384, 480}}));
  ASSERT_EQ(l.levels.size(), 1u);
  EXPECT_TRUE(l.levels[0].patches.empty());
  EXPECT_EQ(l.levels[0].matched, std::vector<std::uint32_t>(4, kNoPatch));
  // The refined area is clipped to the radius: R2 = 64 / 32 = 2.
  ASSERT_TRUE(l.refined.has_value());
  // R2 = 64 / 32 = 2, so keys -2..2 on each axis give 5 by 5 = 25.
  EXPECT_EQ(l.refined->size(), 25u);
  for (const LatticeKey& k : *l.refined) {
    EXPECT_LE(std::abs(k.first), 2);
    EXPECT_LE(std::abs(k.second), 2);
  }
  // A call after the end repeats Done.
  Lattice done = lattice_of(rect_cells(0, 0, 3, 3));
  FakeHost host(tilted_plane());
  drive_lattice(done, host);
  const AdvanceResult again = sampler_advance(done, {});
  EXPECT_EQ(again.tag, AdvanceTag::done);
  // Done repeats the level count 1 and step 64 with a count of 0.
  EXPECT_EQ(again.first, 1u);
  EXPECT_EQ(again.step, 64.0);
  EXPECT_EQ(again.count, 0u);
}

TEST(Sampler, RefinedAreaIsClippedToTheRadius) {
  // Radius 128 (cells -1..0 by -1..0 around centre 0); at step 32 R2 = 4.
  Lattice l = lattice_of(rect_cells(-2, -2, 4, 4));
  // Cells -2..1 by -2..1 give centre 0 and radius 128, so R2 = 128 / 32 = 4.
  EXPECT_EQ(l.radius, 128);
  FakeHost host(white_noise());
  AnswerStore store;
  const AdvanceResult r = sampler_advance(l, answer_pending(l.pending, host, store));
  ASSERT_EQ(r.tag, AdvanceTag::ask);
  for (const LatticeKey& k : *l.refined) {
    EXPECT_LE(std::abs(k.first), 4);
    EXPECT_LE(std::abs(k.second), 4);
  }
}

TEST(Sampler, AnAskWithNothingPendingEndsAtTheNextCall) {
  Lattice l = lattice_of({{0, 0}});
  FakeHost host(white_noise());
  AnswerStore store;
  sampler_advance(l, answer_pending(l.pending, host, store));
  ASSERT_FALSE(l.pending.empty());
  // Pretend every new point was already sampled: the next level has nothing to ask.
  for (const TerrainPoint& p : l.pending) l.samples[p] = *host.ask(p);
  mesh::HeightAnswers answers = answer_pending(l.pending, host, store);
  l.pending.clear();
  const AdvanceResult r = sampler_advance(l, answers);
  EXPECT_EQ(r.tag, AdvanceTag::done);
  EXPECT_EQ(r.first, 2u);
  EXPECT_EQ(r.step, 32.0);
  EXPECT_TRUE(l.finished);
}

TEST(Sampler, PredictionsMissOnFreshCoarseCornersAndOnBigErrors) {
  Lattice l = lattice_of({{0, 0}});  // centre (0, 0)
  l.step = 32.0;
  l.levels.emplace_back();  // pretend level 1 is done
  l.samples = {};
  // The four corners of cell (0, 0), 64 apart, all at height 100.
  for (const auto& [x, y] : std::vector<TerrainPoint>{{0, 0}, {64, 0}, {0, 64}, {64, 64}}) l.samples[{x, y}] = 100.0;
  base::HashSet<LatticeKey> now;
  now.insert({2, 0});  // coarse key (1, 0) was answered now
  // Key (2, 0) at step 32 is coarse key (1, 0) at 64. It was answered in this round, so it gives
  // no prediction and reads NaN. Key (0, 1) is the earlier sample at (0, 64) and reads 100. Key
  // (3, 3) maps to (192, 192), which was never sampled.
  EXPECT_TRUE(std::isnan(lattice_height(now, l, 64.0, 1, 0)));
  EXPECT_EQ(lattice_height(now, l, 64.0, 0, 1), 100.0);
  EXPECT_TRUE(std::isnan(lattice_height(now, l, 64.0, 3, 3)));  // never sampled
}

TEST(Sampler, SettledAreaLeavesOutTheMissesNeighbourhood) {
  // 150 and 151.9 lie within 2 of the prediction, 152.1 does not, and NaN fails the comparison, so
  // it is a miss too.
  for (const double middle : {150.0, 151.9, 152.1, kNan}) {
    Lattice l = lattice_of({{5, 7}});
    mesh::HeightAnswers a;
    for (const TerrainPoint& p : l.pending) a[p] = 150.0;
    ASSERT_EQ(sampler_advance(l, a).tag, AdvanceTag::ask);
    HeightAnswers b;
    for (const TerrainPoint& p : l.pending) b[p] = 150.0;
    b[{352, 480}] = middle;  // key (1, 1), predicted 150 from the four corners
    sampler_advance(l, b);
    ASSERT_EQ(l.levels.size(), 2u);
    const Level& lv = l.levels[1];
    ASSERT_TRUE(lv.area.has_value());
    EXPECT_EQ(lv.area->size(), 25u);
    const bool miss = !(std::fabs(middle - 150.0) <= 2.0);
    std::size_t want = 0;
    for (int i = -2; i <= 2; ++i) {
      for (int j = -2; j <= 2; ++j) {
        // A miss at (1, 1) removes keys within two of it, clipped to -2..2: i and j in -1..2
        // remove 16 keys and leave 9 settled.
        const bool near = miss && std::abs(i - 1) <= 2 && std::abs(j - 1) <= 2;
        EXPECT_EQ(lv.settled.contains({i, j}), !near) << middle << " " << i << "," << j;
        want += near ? 0 : 1;
      }
    }
    EXPECT_EQ(lv.settled.size(), want);
  }
}

TEST(SampledHeight, SeaRuleOnTheRings) {
  Lattice l = lattice_of({{0, 0}});
  auto at = [&](std::int32_t x, std::int32_t y, double h) { l.samples[{x, y}] = h; };
  at(0, 0, 0.0);
  // No sampled ring within 64: trusted.
  EXPECT_EQ(sampled_height(l, {0, 0}, 1.0), 0.0);
  // Nearest ring (distance 4) holds 3.0: trusted; a farther ring with high ground is never read.
  at(4, 4, 3.0);
  // Ring distances grow outward from the first one given; at 1.0, (4, 4) lies on the ring at 4 and
  // is read, so (-8, 0) on the ring at 8 never is.
  at(-8, 0, 500.0);
  EXPECT_EQ(sampled_height(l, {0, 0}, 1.0), 0.0);
  // The nearest ring holds only high ground: NaN.
  at(-2, 0, 11.0);
  // Now the nearest ring is at 2 and holds only 11.0, so a zero there is not trusted.
  EXPECT_TRUE(std::isnan(sampled_height(l, {0, 0}, 1.0)));
  at(2, -2, 10.0);  // 10.0 is low ground
  EXPECT_EQ(sampled_height(l, {0, 0}, 1.0), 0.0);
  // A NaN height in the ring is never low.
  Lattice m = lattice_of({{0, 0}});
  m.samples[{0, 0}] = 0.0;
  m.samples[{16, 16}] = kNan;
  // The only ring, at 16, holds just NaN, so the zero at the centre reads NaN.
  EXPECT_TRUE(std::isnan(sampled_height(m, {0, 0}, 16.0)));
  // The first ring distance counts: at 32 the ring at 16 is skipped, at 64 is the last.
  m.samples[{64, 0}] = 3.0;
  // The ring at 16 lies inside the first distance 32 and is skipped; (64, 0) on the ring at 64
  // holds 3.0, which is low.
  EXPECT_EQ(sampled_height(m, {0, 0}, 32.0), 0.0);
  EXPECT_EQ(sampled_height(m, {0, 0}, 64.0), 0.0);
  // A first ring distance beyond 64: 0.0 at once.
  EXPECT_EQ(sampled_height(m, {0, 0}, 128.0), 0.0);
  // Non-zero heights are returned as they are, NaN included.
  m.samples[{1, 1}] = -3.5;
  EXPECT_EQ(sampled_height(m, {1, 1}, 1.0), -3.5);
  EXPECT_TRUE(std::isnan(sampled_height(m, {16, 16}, 1.0)));
  // A ring distance of 0 (or NaN) reads the point itself; a negative one is a broken invariant.
  EXPECT_EQ(sampled_height(l, {0, 0}, 0.0), 0.0);
  EXPECT_EQ(sampled_height(l, {0, 0}, kNan), 0.0);
  // A negative ring distance and an unsampled point both throw base::Fault.
  EXPECT_THROW(sampled_height(l, {0, 0}, -2.0), base::Fault);
  // A point not sampled is a broken invariant.
  EXPECT_THROW(sampled_height(m, {7, 7}, 1.0), base::Fault);
}

TEST(SampledHeight, SeaBesideHighGroundIsNeverMatched) {
  // Along a coast every sea sample has sea in its ring and reads 0.0; a pond of one sample on
  // ground 80 m high has only high ground in its ring at every level, and reads NaN.
  const Terrain pond{"pond", [](double x, double y) -> std::optional<double> {
                       // One missing point surrounded by ground at 80 fails the sea rule at every
                       // level, so each level has exactly one non-finite height; along the coast,
                       // sea always has sea in its ring.
                       if (x == 64.0 && y == 64.0) return std::nullopt;
                       return 80.0;
                     }};
  for (const Terrain& terrain : {coast(80.0), pond}) {
    SCOPED_TRACE(terrain.name);
    Lattice l = lattice_of(rect_cells(0, 0, 2, 2));
    FakeHost host(terrain);
    drive_lattice(l, host);
    std::size_t sea_beside_high = 0;
    for (const Level& lv : l.levels) {
      for (std::size_t k = 0; k < lv.keys.size(); ++k) {
        if (!std::isfinite(lv.heights[k])) {
          ++sea_beside_high;
          EXPECT_EQ(lv.matched[k], kNoPatch);
        }
      }
    }
    EXPECT_EQ(sea_beside_high, terrain.name == "pond" ? l.levels.size() : 0u);
  }
  // Sea far from land stays 0.0 and is explained as flat.
  Lattice s = lattice_of(rect_cells(0, 0, 3, 3));
  FakeHost sea_host(sea());
  drive_lattice(s, sea_host);
  // 3 by 3 cells have 16 corners; flat zero needs no refinement.
  EXPECT_EQ(sea_host.questions(), 16u);
  ASSERT_EQ(s.levels.size(), 1u);
  for (double h : s.levels[0].heights) EXPECT_EQ(h, 0.0);
}

TEST(Sampler, RecordsItsSpans) {
  auto count_of = [](const char* name) {
    for (const base::SpanEntry& e : base::thread_span_table()) {
      if (std::string(e.name) == name) return e.count;
    }
    return std::uint64_t{0};
  };
  const std::uint64_t before = count_of("sampler.advance");
  const std::uint64_t rebuild_before = count_of("sampler.advance.rebuild");
  Lattice l = lattice_of({{0, 0}});
  // A Wait records no span; each built level adds one "sampler.advance" and one
  // "sampler.advance.rebuild".
  sampler_advance(l, {});  // a Wait records nothing
  EXPECT_EQ(count_of("sampler.advance"), before);
  FakeHost host(tilted_plane());
  const DriveLog log = drive_lattice(l, host);
  EXPECT_EQ(count_of("sampler.advance"), before + l.levels.size());
  EXPECT_EQ(count_of("sampler.advance.rebuild"), rebuild_before + l.levels.size());
}

}  // namespace
}  // namespace qm::mesh
