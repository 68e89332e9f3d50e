/*
 * Tests vertex removal in the two-stage mesher: min_angle_degrees, fill_hole, which turns a hole
 * triangulation result into triangles, and remove_vertices, which deletes removable vertices from
 * a triangle list and refills each hole. A Fixture holds vertex positions, stage codes and mesh
 * edges, and its run wires the error, stop and fill hooks into one remove_vertices call while
 * counting stop reads. Each test passes the triangle list by reference and checks it afterwards,
 * along with the count removed or a Stopped error. The last test holds region, error and angle
 * rules over random Delaunay meshes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "mesh/triangulation/triangulation.hpp"
#include "mesh/twostage/removal.hpp"
#include "twostage_triangles.hpp"

namespace qm::mesh {
namespace {

using test::P3;
using test::Tri;

TEST(TwostageRemoval, MinAngleOfKnownTriangles) {
  struct Case {
    P3 a, b, c;
    double expected;
    double tolerance;
  };
  const std::vector<Case> cases{
      {{0, 0, 0}, {1, 0, 0}, {0.5, std::sqrt(3.0) / 2, 0}, 60.00000000003308, 0.0},
      {{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, 36.86989764584783, 0.0},
      {{0, 0, 0}, {0, 3, 0}, {4, 0, 0}, 36.86989764584783, 1e-12},  // either orientation
      {{0, 0, 5}, {4, 0, -7}, {0, 3, 100}, 36.86989764584783, 0.0},  // z is not read
      {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 5.7298e-05, 1e-8},           // collinear: nearly 0, not 0
      {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 8.1032e-05, 1e-8},           // two corners at one place
      {{2, 2, 0}, {2, 2, 0}, {2, 2, 0}, 90.0, 1e-9},                 // all at one place
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 45.0, 1e-9},
  };
  for (const Case& c : cases) {
    const double got = min_angle_degrees(c.a, c.b, c.c);
    if (c.tolerance == 0.0) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_NEAR(got, c.expected, c.tolerance);
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN corner gives 180, the same value the random test's min_angle starts from.
  EXPECT_EQ(min_angle_degrees({nan, 0, 0}, {1, 0, 0}, {0, 1, 0}), 180.0);
}

// Ear clipping of a simple counter-clockwise ring: a hole filler for tests.
mesh::HoleFill ear_fill(std::span<const std::uint64_t> ring, std::span<const std::array<double, 2>> pts) {
  // left holds the ring positions not yet clipped; output triangles take ring ids, while positions
  // index pts.
  std::vector<std::size_t> left(ring.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
  // Twice the signed area of o, a, b: positive when they turn counter-clockwise.
  auto cross = [&](std::size_t o, std::size_t a, std::size_t b) {
    return (pts[a][0] - pts[o][0]) * (pts[b][1] - pts[o][1]) - (pts[a][1] - pts[o][1]) * (pts[b][0] - pts[o][0]);
  };
  std::vector<VertexTriangle> out;
  while (left.size() > 3) {
    bool clipped = false;
    for (std::size_t i = 0; i < left.size() && !clipped; ++i) {
      const std::size_t p = left[(i + left.size() - 1) % left.size()], c = left[i], n = left[(i + 1) % left.size()];
      // Reflex and collinear corners are not ears on a counter-clockwise ring.
      if (cross(p, c, n) <= 0) continue;
      bool empty = true;
      for (const std::size_t q : left) {
        // The >= tests count a point on the candidate's border as inside, so an ear touching
        // another ring point is refused too.
        if (q != p && q != c && q != n && cross(p, c, q) >= 0 && cross(c, n, q) >= 0 && cross(n, p, q) >= 0) empty = false;
      }
      if (!empty) continue;
      out.push_back({ring[p], ring[c], ring[n]});
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      clipped = true;
    }
    // A full pass with no ear clipped ends the fill with wrong_count rather than looping forever.
    if (!clipped) return platform::failure(Unfilled::wrong_count);
  }
  // A ring of fewer than three points yields no triangles.
  if (left.size() == 3) out.push_back({ring[left[0]], ring[left[1]], ring[left[2]]});
  return out;
}

// stop_reads counts how often the stop hook is read and stop_now is what it returns; error scores
// a new triangle by its three vertex ids, 0 by default.
struct Fixture {
  std::vector<P3> vertices;
  std::vector<std::uint8_t> stages;
  std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
  int stop_reads = 0;
  bool stop_now = false;
  std::function<double(std::uint64_t, std::uint64_t, std::uint64_t)> error = [](auto, auto, auto) { return 0.0; };
  RemovalHooks::Fill fill = ear_fill;

  // The hooks are built anew on each call, so error, fill and stop_now changed after construction
  // take effect.
  platform::Result<std::uint64_t, Stopped> run(std::vector<Tri>& triangles) {
    RemovalHooks hooks;
    hooks.error = error;
    hooks.stop = [this] {
      ++stop_reads;
      return stop_now;
    };
    hooks.fill = fill;
    return remove_vertices({vertices, stages, &edges}, triangles, hooks);
  }
};

// A 2 by 2 square with a round vertex (index 4) at its centre, in four triangles.
Fixture square_with_centre() {
  Fixture f;
  f.vertices = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 1, 0}};
  // Stage 2 makes the centre a candidate; the corners at stage 0 stay in every test here.
  f.stages = {0, 0, 0, 0, 2};
  return f;
}
// Four counter-clockwise triangles, each naming the centre 4 last.
const std::vector<Tri> kSquareFan{{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};

TEST(TwostageRemoval, ACentreVertexOfAFlatSquareGoes) {
  Fixture f = square_with_centre();
  std::vector<Tri> tris = kSquareFan;
  // Removing 4 leaves a square hole that ear_fill closes with two triangles; the one candidate
  // visit reads stop once.
  EXPECT_EQ(f.run(tris).value(), 1u);
  ASSERT_EQ(tris.size(), 2u);
  for (const Tri& t : tris) EXPECT_EQ(std::count(t.begin(), t.end(), 4u), 0);
  test::expect_same_region(f.vertices, kSquareFan, tris);
  EXPECT_EQ(f.stop_reads, 1);
}

TEST(TwostageRemoval, VerticesThatStay) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stages;
    std::set<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<Tri> triangles;
  };
  // Stages 0 and 1 stay whatever their fan; stage 3 stays because edge {0, 4} ends at it; the rest
  // stay because their fan does not close around the vertex, has only two triangles, or repeats a
  // triangle and so forms no single ring.
  const std::vector<Case> cases{
      {"seed vertex", {0, 0, 0, 0, 0}, {}, kSquareFan},
      {"corner vertex", {0, 0, 0, 0, 1}, {}, kSquareFan},
      {"end of a mesh edge", {0, 0, 0, 0, 3}, {{0, 4}}, kSquareFan},
      {"on the border", {0, 0, 0, 0, 4}, {}, {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}}},
      {"two triangles only", {0, 0, 0, 0, 2}, {}, {{0, 1, 4}, {1, 2, 4}}},
      {"fan that is not one ring", {0, 0, 0, 0, 2}, {}, {{0, 1, 4}, {1, 2, 4}, {3, 0, 4}, {3, 0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = square_with_centre();
    f.stages = c.stages;
    f.edges = c.edges;
    std::vector<Tri> tris = c.triangles;
    EXPECT_EQ(f.run(tris).value(), 0u);
    // A kept vertex leaves the list identical to what came in.
    EXPECT_EQ(tris, c.triangles);
  }
}

TEST(TwostageRemoval, NoCandidateMeansOnlyOrientationChanges) {
  Fixture f = square_with_centre();
  f.stages = {0, 0, 0, 0, 1};
  f.stop_now = true;
  // Two of these are clockwise; with no candidate, run still returns them counter-clockwise by
  // swapping their last two corners, and never reads stop.
  std::vector<Tri> tris{{0, 4, 1}, {1, 2, 4}, {2, 4, 3}, {3, 0, 4}};
  EXPECT_EQ(f.run(tris).value(), 0u);
  EXPECT_EQ(tris, kSquareFan);
  EXPECT_EQ(f.stop_reads, 0);

  // An empty list is no error.
  std::vector<Tri> none;
  EXPECT_EQ(f.run(none).value(), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(TwostageRemoval, AStopLeavesTheListAsItCame) {
  Fixture f = square_with_centre();
  f.stop_now = true;
  // With a candidate present, stop is read on the first visit and returns true; the Stopped result
  // leaves even the clockwise {0, 4, 1} unturned.
  std::vector<Tri> tris{{0, 4, 1}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
  const std::vector<Tri> before = tris;
  EXPECT_FALSE(f.run(tris).ok());
  EXPECT_EQ(tris, before);
  EXPECT_EQ(f.stop_reads, 1);
}

TEST(TwostageRemoval, StopIsReadOnceEverySixtyFourVisits) {
  // 130 round vertices that no triangle uses: three reads (visits 1, 65 and 129).
  Fixture f;
  // All at one place and in no triangle, so nothing is removed and only the visit count matters.
  f.vertices.assign(130, {0, 0, 0});
  f.stages.assign(130, 2);
  std::vector<Tri> tris;
  EXPECT_EQ(f.run(tris).value(), 0u);
  EXPECT_EQ(f.stop_reads, 3);
}

TEST(TwostageRemoval, DeviationRule) {
  // The smallest double above 0.25, showing that the limit admits exactly 0.25.
  const double over = std::nextafter(0.25, 1.0);
  struct Case {
    const char* name;
    double first, second;
    std::uint64_t removed;
  };
  // NaN from the error hook counts as passing, not as over the limit.
  const std::vector<Case> cases{
      {"0.25 passes", 0.25, 0.25, 1},
      {"NaN passes", std::nan(""), 0.0, 1},
      {"just over 0.25 on one new triangle refuses", 0.0, over, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = square_with_centre();
    int calls = 0;
    // calls counts error queries: the first new triangle gets first, every later one second.
    f.error = [&](auto, auto, auto) { return calls++ == 0 ? c.first : c.second; };
    std::vector<Tri> tris = kSquareFan;
    EXPECT_EQ(f.run(tris).value(), c.removed);
    // A refusal keeps the four-triangle fan; a removal leaves the two triangles of the filled
    // square.
    EXPECT_EQ(tris.size(), c.removed ? 2u : 4u);
  }
}

TEST(TwostageRemoval, AngleRuleCapsTheOldWorstAtTenDegrees) {
  // A pentagon with its top corner barely above the line of its neighbours; the hole is filled
  // with a fan from (4, 4), whose triangle (4, 4), (2, 4.3), (0, 4) has a smallest angle of 8.5
  // degrees.
  struct Case {
    const char* name;
    P3 v;
    std::uint64_t removed;
  };
  // The bar for new triangles is the smaller of 10 degrees and the old fan's worst angle, so the
  // same 8.5-degree fill is refused in the first case and accepted in the second.
  const std::vector<Case> cases{
      {"old worst 45 degrees: new triangles need 10", {2, 2, 0}, 0},
      {"old worst 5.7 degrees: new triangles need 5.7", {2, 0.2, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.vertices = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {2, 4.3, 0}, {0, 4, 0}, c.v};
    f.stages = {0, 0, 0, 0, 0, 2};
    // The fill ignores its inputs and always returns these three triangles by vertex id.
    f.fill = [](std::span<const std::uint64_t>, std::span<const std::array<double, 2>>) {
      return mesh::HoleFill(std::vector<VertexTriangle>{{2, 3, 4}, {2, 4, 0}, {2, 0, 1}});
    };
    const std::vector<Tri> fan{{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 0, 5}};
    std::vector<Tri> tris = fan;
    EXPECT_EQ(f.run(tris).value(), c.removed);
    if (c.removed) test::expect_same_region(f.vertices, fan, tris);
  }
}

TEST(TwostageRemoval, ARefusedVertexCanGoInALaterPass) {
  // Two round vertices side by side; any new triangle that names vertex 5 is too far off, so 4
  // stays while 5 is there, 5 goes, and in the next pass 4 goes too.
  Fixture f;
  f.vertices = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {1.5, 2, 0}, {2.5, 2.1, 0}};
  f.stages = {0, 0, 0, 0, 2, 2};
  // Vertex 4's fan has the neighbours 0, 3 and 5, so its one filling triangle names 5 and scores
  // 1.0, over the 0.25 limit.
  f.error = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) { return (a == 5 || b == 5 || c == 5) ? 1.0 : 0.0; };
  std::vector<Tri> tris{{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {3, 0, 4}, {0, 5, 4}};
  const std::vector<Tri> before = tris;
  // The count adds up over passes: 5 in the first, 4 in the next.
  EXPECT_EQ(f.run(tris).value(), 2u);
  EXPECT_EQ(tris.size(), 2u);
  test::expect_same_region(f.vertices, before, tris);
}

TEST(TwostageRemoval, AVertexWhoseFanDidNotChangeIsNotTriedAgain) {
  // Two squares apart, each with a round centre: 4 goes in the first pass, 9 is refused. The
  // removal of 4 asks for a second pass, in which 9's fan is the one refused before.
  Fixture f;
  f.vertices = {{0, 0, 0},  {2, 0, 0},  {2, 2, 0},  {0, 2, 0},  {1, 1, 0},
                {10, 0, 0}, {12, 0, 0}, {12, 2, 0}, {10, 2, 0}, {11, 1, 0}};
  f.stages = {0, 0, 0, 0, 2, 0, 0, 0, 0, 2};
  // Only triangles whose first corner is 5 or above score 1.0, so every fill of 9's ring {5, 6, 7,
  // 8} is refused while 4's ring passes.
  f.error = [](std::uint64_t a, std::uint64_t, std::uint64_t) { return a >= 5 ? 1.0 : 0.0; };
  std::map<std::vector<std::uint64_t>, int> fills;
  // Counts fills per ring, keyed by its sorted ids, then fills by ear clipping.
  f.fill = [&fills](std::span<const std::uint64_t> ring, std::span<const std::array<double, 2>> points) {
    std::vector<std::uint64_t> key(ring.begin(), ring.end());
    std::sort(key.begin(), key.end());
    ++fills[key];
    return ear_fill(ring, points);
  };
  std::vector<Tri> tris = kSquareFan;
  for (const Tri& t : kSquareFan) tris.push_back({t[0] + 5, t[1] + 5, t[2] + 5});
  EXPECT_EQ(f.run(tris).value(), 1u);
  EXPECT_EQ(tris.size(), 6u);
  // Each ring was filled once: the second pass skips 9 because its fan has not changed since the
  // refusal.
  EXPECT_EQ(fills, (std::map<std::vector<std::uint64_t>, int>{{{0, 1, 2, 3}, 1}, {{5, 6, 7, 8}, 1}}));
}

TEST(TwostageRemoval, HoleFilling) {
  // A square ring and the faces of a triangulation of it: two inner faces, plus one outside it
  // (a triangulation of the ring with a far point would list such faces).
  const std::vector<std::uint64_t> ring{10, 11, 12, 13};
  const std::vector<std::array<double, 2>> pts{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  // A loaded, conflict-free result with 4 points and two faces given as ring positions, covering
  // the square.
  HoleLoad load{true, false, 4, {{0, 1, 2}, {0, 2, 3}}};
  // fill_hole maps positions to ring ids: face {0, 1, 2} becomes {10, 11, 12}.
  EXPECT_EQ(fill_hole(ring, pts, load).value(), (std::vector<VertexTriangle>{{10, 11, 12}, {10, 12, 13}}));

  HoleLoad clockwise = load;
  clockwise.faces = {{0, 2, 1}, {0, 3, 2}};
  // Clockwise faces come back counter-clockwise, exactly as in the case above.
  EXPECT_EQ(fill_hole(ring, pts, clockwise).value(), (std::vector<VertexTriangle>{{10, 11, 12}, {10, 12, 13}}));

  // An L-shaped ring: the face across its notch lies outside and is left out.
  const std::vector<std::uint64_t> ell{0, 1, 2, 3, 4, 5};
  const std::vector<std::array<double, 2>> ell_pts{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  // Face {2, 4, 3} spans (2, 1), (1, 2) and (1, 1), the notch corner outside the L, and is
  // dropped; the four faces inside keep their order.
  HoleLoad ell_load{true, false, 6, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {2, 4, 3}}};
  EXPECT_EQ(fill_hole(ell, ell_pts, ell_load).value(),
            (std::vector<VertexTriangle>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}));

  HoleLoad failed = load;
  failed.loaded = false;
  HoleLoad conflict = load;
  conflict.conflict = true;
  HoleLoad merged = load;
  // Three points read back for four ring points: a point was lost.
  merged.vertex_count = 3;
  HoleLoad short_of_faces = load;
  // One face short of the two the square needs.
  short_of_faces.faces.pop_back();
  const struct {
    HoleLoad load;
    Unfilled why;
  } bad[] = {{failed, Unfilled::not_loaded},
             {conflict, Unfilled::not_loaded},
             {merged, Unfilled::lost_point},
             {short_of_faces, Unfilled::wrong_count}};
  for (const auto& b : bad) EXPECT_EQ(fill_hole(ring, pts, b.load).error(), b.why);
  // Two points cannot form a ring, and three positions for four ids do not match.
  EXPECT_EQ(fill_hole(std::span(ring).first(2), std::span(pts).first(2), load).error(), Unfilled::not_a_ring);
  EXPECT_EQ(fill_hole(ring, std::span(pts).first(3), load).error(), Unfilled::not_a_ring);
}

// Random point sets triangulated, random stage codes, heights from a bumpy surface: whatever is
// removed, the region stays covered exactly once, no new triangle strays more than 0.25, and the
// smallest angle never drops below the smaller of its old value and 10 degrees.
TEST(TwostageRemoval, RandomMeshesKeepTheirRegionErrorAndAngles) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coord(0.0, 40.0);
  auto height = [](double x, double y) { return 0.4 * std::sin(x * 0.3) + 0.3 * std::cos(y * 0.25); };
  std::uint64_t removed_total = 0;
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    // Half the rounds fill holes through the constrained triangulation, half by ear clipping.
    if (round % 2 == 1) f.fill = triangulate_hole;
    std::vector<double> xs, ys;
    for (int i = 0; i < 80; ++i) {
      xs.push_back(std::round(coord(rng) * 1000) / 1000);
      ys.push_back(std::round(coord(rng) * 1000) / 1000);
      f.vertices.push_back({xs.back(), ys.back(), height(xs.back(), ys.back())});
      // Stages 0 to 4 at random; the checks below require every removed vertex to have a stage
      // above 1.
      f.stages.push_back(static_cast<std::uint8_t>(rng() % 5));
    }
    const Triangulation tri = Triangulation::delaunay(xs, ys);
    std::vector<Tri> before;
    for (std::size_t t = 0; t < tri.triangle_count(); ++t) before.push_back(tri.corners(t));
    // Every third round adds one mesh edge, the ordered ends of the first triangle's first side,
    // and those ends must then stay.
    if (round % 3 == 0) {
      const auto [lo, hi] = std::minmax(before[0][0], before[0][1]);
      f.edges.insert({lo, hi});
    }
    // A triangle's deviation is the worst height gap to the surface at its centroid and its three
    // edge midpoints.
    f.error = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
      const P3 &p = f.vertices[a], &q = f.vertices[b], &r = f.vertices[c];
      double worst = 0.0;
      for (const auto& w : {std::array{1 / 3.0, 1 / 3.0, 1 / 3.0}, std::array{0.5, 0.5, 0.0},
                            std::array{0.0, 0.5, 0.5}, std::array{0.5, 0.0, 0.5}}) {
        const double x = w[0] * p[0] + w[1] * q[0] + w[2] * r[0];
        const double y = w[0] * p[1] + w[1] * q[1] + w[2] * r[1];
        const double z = w[0] * p[2] + w[1] * q[2] + w[2] * r[2];
        worst = std::max(worst, std::fabs(z - height(x, y)));
      }
      return worst;
    };
    // Smallest angle over a list, starting from 180 so that an empty list gives 180.
    auto min_angle = [&](const std::vector<Tri>& tris) {
      double m = 180.0;
      for (const Tri& t : tris) m = std::min(m, min_angle_degrees(f.vertices[t[0]], f.vertices[t[1]], f.vertices[t[2]]));
      return m;
    };
    std::vector<Tri> after = before;
    const auto removed = f.run(after);
    ASSERT_TRUE(removed.ok());
    removed_total += *removed;
    test::expect_same_region(f.vertices, before, after);
    // The new worst angle may not fall below the old worst or 10 degrees, whichever is smaller.
    EXPECT_GE(min_angle(after), std::min(min_angle(before), 10.0));

    const std::set<Tri> old(before.begin(), before.end());
    std::set<std::uint64_t> used_before, used_after;
    for (const Tri& t : before) used_before.insert(t.begin(), t.end());
    for (const Tri& t : after) {
      used_after.insert(t.begin(), t.end());
      // Only triangles absent from the original list, compared as exact ordered triples, are held
      // to the 0.25 limit.
      if (old.count(t) == 0) {
        EXPECT_LE(f.error(t[0], t[1], t[2]), 0.25);
      }
    }
    // Removed vertices drop out of every triangle, so the set of used vertices shrinks by exactly
    // the count returned.
    EXPECT_EQ(used_before.size() - used_after.size(), *removed);
    for (const std::uint64_t v : used_before) {
      if (used_after.count(v) == 0) {
        EXPECT_GT(f.stages[v], 1);
        for (const auto& [a, b] : f.edges) EXPECT_TRUE(v != a && v != b);
      }
    }
  }
  // Makes sure removals actually happened across the rounds, so the checks above were not vacuous.
  EXPECT_GT(removed_total, 20u);
}

}  // namespace
}  // namespace qm::mesh
