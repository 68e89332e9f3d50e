/*
 * Tests for the two-stage mesher's finishing stages: removing vertices, filling holes with a
 * constrained triangulation, flipping diagonals, and the memoised slope cost behind the flips.
 * Each test builds a Piece, a one-cell 10 by 10 mesh over a surface that is the minimum of the
 * given planes, runs one stage on a small triangle list, and checks the count it reports, the
 * triangles left and that the covered region is unchanged. Stop requests go through the Piece's
 * atomic flag, which the stage reads through `poll`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "mesh/grid/cell_grid.hpp"
#include "mesh/twostage/deviation.hpp"
#include "mesh/reference/reference.hpp"
#include "mesh/twostage/flips.hpp"
#include "mesh/twostage/removal.hpp"
#include "mesh/twostage/working_mesh.hpp"
#include "twostage_fixture.hpp"
#include "twostage_triangles.hpp"

namespace qm::mesh {
namespace {

using test::Tri;

// A 10 by 10 piece over the reference surface `surface`, with the given vertices (heights from
// the surface) appended at the given stage codes.
struct Piece {
  // Members initialise in declaration order: reference is built from surface, and mesh takes
  // reference's address and grid, so these must keep this order.
  fixture::PlanesSurface surface;
  ReferenceModel reference;
  CellGrid grid = lattice_from_cells({{0, 0}});
  TwostageMesh mesh;
  std::vector<std::uint32_t> scratch;
  std::atomic<bool> stop{false};
  // Reads `stop`; setting it true before a stage call makes that stage's first poll report a stop.
  StopCheck poll = fixture::flag_stop_check(stop);

  Piece(const std::vector<fixture::PlaneSpec>& planes, const std::vector<std::array<double, 2>>& points,
        const std::vector<std::uint8_t>& stages)
      : surface(fixture::min_of_planes(planes, 0, 0, 10, 10)),
        reference(fixture::polygon_reference(surface.polygons, surface.height)),
        mesh(&reference, grid, 0.0, 0.0) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      // The vertex gets the stage code that is current when add_vertex runs, so it is set first.
      mesh.stage = stages[i];
      // Heights come from the surface, so every vertex lies exactly on the reference.
      add_vertex(mesh, {points[i][0], points[i][1], surface.height(points[i][0], points[i][1])},
                 VertexSource::inserted());
    }
  }
};

// Corners 0 to 3 of the square, then its centre as vertex 4; kFan's four counter-clockwise
// triangles all share the centre.
const std::vector<std::array<double, 2>> kSquareAndCentre{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}};
const std::vector<Tri> kFan{{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};

TEST(TwostageRemoveStage, ARoundVertexOnAFlatSurfaceGoes) {
  // One plane only: the centre (stage 2) adds nothing to the shape, so removing it leaves the
  // square as two triangles.
  Piece piece({{1.0, 0.02, -0.01}}, kSquareAndCentre, {0, 0, 0, 0, 2});
  std::vector<Tri> tris = kFan;
  EXPECT_EQ(twostage_remove(piece.mesh, tris, piece.scratch, piece.poll).value(), 1u);
  EXPECT_EQ(tris.size(), 2u);
  test::expect_same_region(piece.mesh.vertices, kFan, tris);
}

TEST(TwostageRemoveStage, ThePeakOfAPyramidStays) {
  // Four planes meeting at (5, 5) at height 5: without the peak the surface would be 5 off.
  Piece piece({{0, 1, 0}, {10, -1, 0}, {0, 0, 1}, {10, 0, -1}}, kSquareAndCentre, {0, 0, 0, 0, 2});
  std::vector<Tri> tris = kFan;
  EXPECT_EQ(twostage_remove(piece.mesh, tris, piece.scratch, piece.poll).value(), 0u);
  EXPECT_EQ(tris, kFan);
}

TEST(TwostageRemoveStage, AStopRequestIsSeenOnTheFirstVisit) {
  Piece piece({{1.0, 0.0, 0.0}}, kSquareAndCentre, {0, 0, 0, 0, 2});
  // The stop is already set, so the stage fails before changing anything and tris keeps the fan.
  piece.stop = true;
  std::vector<Tri> tris = kFan;
  EXPECT_FALSE(twostage_remove(piece.mesh, tris, piece.scratch, piece.poll).ok());
  EXPECT_EQ(tris, kFan);
}

TEST(TwostageRemoveStage, HolesThroughTheConstrainedTriangulation) {
  // An L-shaped ring: the fill keeps to the inside of the notch.
  const std::vector<std::uint64_t> ring{0, 1, 2, 3, 4, 5};
  const std::vector<std::array<double, 2>> pts{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  const auto filled = triangulate_hole(ring, pts);
  ASSERT_TRUE(filled.ok());
  // A simple ring of n points fills with n - 2 triangles: 6 points give 4, and the L's area is the
  // 2 by 2 square less its 1 by 1 notch, 3.
  ASSERT_EQ(filled->size(), 4u);
  std::vector<test::P3> v;
  for (const auto& p : pts) v.push_back({p[0], p[1], 0});
  double area = 0.0;
  for (const Tri& t : *filled) {
    EXPECT_GT(test::signed_area(v, t), 0.0);
    area += test::signed_area(v, t);
  }
  EXPECT_DOUBLE_EQ(area, 3.0);

  // Two ring points at one place, and a point the triangulation refuses: no fill.
  const std::vector<std::array<double, 2>> doubled{{0, 0}, {2, 0}, {2, 2}, {2, 2}};
  EXPECT_EQ(triangulate_hole(std::vector<std::uint64_t>{0, 1, 2, 3}, doubled).error(), Unfilled::lost_point);
  const std::vector<std::array<double, 2>> refused{{0, 0}, {2, 0}, {std::nan(""), 2}};
  EXPECT_EQ(triangulate_hole(std::vector<std::uint64_t>{0, 1, 2}, refused).error(), Unfilled::refused_point);
  // A ring that crosses itself: its sides conflict.
  const std::vector<std::array<double, 2>> bow{{0, 0}, {2, 2}, {2, 0}, {0, 2}};
  EXPECT_EQ(triangulate_hole(std::vector<std::uint64_t>{0, 1, 2, 3}, bow).error(), Unfilled::not_loaded);
  // Too short a ring, or one point short of its vertices.
  EXPECT_EQ(triangulate_hole(std::vector<std::uint64_t>{0, 1}, std::vector<std::array<double, 2>>{{0, 0}, {2, 0}})
                .error(),
            Unfilled::not_a_ring);
  // Six ring entries but only five points.
  EXPECT_EQ(triangulate_hole(ring, std::span(pts).first(5)).error(), Unfilled::not_a_ring);
}

// The crease of z = min(x, y) runs along the diagonal from (0, 0) to (10, 10).
const std::vector<fixture::PlaneSpec> kValley{{0, 1, 0}, {0, 0, 1}};

TEST(TwostageFlipStage, ADiagonalTurnsToFollowTheCrease) {
  Piece piece(kValley, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {0, 0, 0, 0});
  const std::vector<Tri> before{{0, 1, 3}, {1, 2, 3}};
  std::vector<Tri> tris = before;
  mesh::DeviationMemo memo;
  mesh::FlipCostMemo costs;
  double cost_before = 0.0;
  // Priced through a separate memo, so the flip stage's own memo starts empty.
  for (const Tri& t : before) cost_before += triangle_slope_cost(costs, piece.mesh, t);
  EXPECT_GT(cost_before, 0.0);

  // Split 1-3 crosses the crease along 0-2; the one flip turns the diagonal to 0-2, which lies on
  // the crease.
  EXPECT_EQ(twostage_flips(piece.mesh, tris, memo, piece.scratch, piece.poll).value(), 1u);
  test::expect_same_region(piece.mesh.vertices, before, tris);
  double cost_after = 0.0;
  for (const Tri& t : tris) {
    EXPECT_TRUE(std::find(t.begin(), t.end(), 0u) != t.end() && std::find(t.begin(), t.end(), 2u) != t.end());
    cost_after += triangle_slope_cost(costs, piece.mesh, t);
  }
  // The drop must be real, not rounding: at least 0.1% below the old sum.
  EXPECT_LT(cost_after, cost_before * 0.999);
}

TEST(TwostageFlipStage, MeshEdgesAndStopRequestsHoldTheDiagonal) {
  {
    Piece piece(kValley, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {0, 0, 0, 0});
    // Making 1-3 a mesh edge pins the diagonal even though 0-2 would be cheaper.
    add_edge(piece.mesh, 1, 3, false);
    std::vector<Tri> tris{{0, 1, 3}, {1, 2, 3}};
    mesh::DeviationMemo memo;
    EXPECT_EQ(twostage_flips(piece.mesh, tris, memo, piece.scratch, piece.poll).value(), 0u);
  }
  {
    Piece piece(kValley, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {0, 0, 0, 0});
    piece.stop = true;
    std::vector<Tri> tris{{0, 1, 3}, {1, 2, 3}};
    mesh::DeviationMemo memo;
    EXPECT_FALSE(twostage_flips(piece.mesh, tris, memo, piece.scratch, piece.poll).ok());
  }
}

TEST(TwostageFlipStage, CostOfATriangleOffTheReferenceIsZero) {
  // All three points lie outside the 10 by 10 reference, so the cost is 0.
  Piece piece(kValley, {{20, 20}, {30, 20}, {20, 30}}, {0, 0, 0});
  mesh::FlipCostMemo costs;
  EXPECT_EQ(triangle_slope_cost(costs, piece.mesh, {0, 1, 2}), 0.0);
  // Asked in another vertex order, the memoised record comes back.
  EXPECT_EQ(triangle_slope_cost(costs, piece.mesh, {2, 0, 1}), 0.0);
  // The memo key ignores vertex order: both calls share one record.
  EXPECT_EQ(costs.size(), 1u);
}

}  // namespace
}  // namespace qm::mesh
