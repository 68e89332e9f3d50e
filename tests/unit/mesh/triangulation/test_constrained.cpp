// The constrained Delaunay triangulation: bulk loads with conflicting constraints, incremental
// insertion with crossing constraints, shared positions, refused positions and the face walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "mesh/triangulation/constrained.hpp"
#include "fault_text.hpp"
#include "mesh/triangulation/testing.hpp"

namespace qm::mesh {
namespace {

using Edge = ConstrainedTriangulation::Edge;
using Point2 = std::array<double, 2>;

double orient(const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// The sign of the turn a -> b -> c, computed exactly: faces next to a rounded crossing can be too
// thin for the floating-point formula.
int exact_turn(const std::array<double, 3>& a, const std::array<double, 3>& b, const std::array<double, 3>& c) {
  using Rational = boost::multiprecision::cpp_rational;
  const Rational v = (Rational(b[0]) - Rational(a[0])) * (Rational(c[1]) - Rational(a[1])) -
                     (Rational(b[1]) - Rational(a[1])) * (Rational(c[0]) - Rational(a[0]));
  return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// Every face counter-clockwise, every neighbour link mutual and across the same two corners;
// returns the undirected edges of the faces.
std::set<Edge> check_faces(const ConstrainedTriangulation& t) {
  const ConstrainedFaces f = t.faces();
  EXPECT_EQ(f.corners.size(), f.across.size());
  std::set<Edge> edges;
  for (std::size_t i = 0; i < f.corners.size(); ++i) {
    const auto& c = f.corners[i];
    EXPECT_EQ(exact_turn(t.position(c[0]), t.position(c[1]), t.position(c[2])), 1) << "face " << i;
    for (int s = 0; s < 3; ++s) {
      const std::uint64_t a = c[static_cast<std::size_t>(s)], b = c[static_cast<std::size_t>((s + 1) % 3)];
      edges.emplace(std::min(a, b), std::max(a, b));
      const std::uint64_t g = f.across[i][static_cast<std::size_t>(s)];
      if (g == ConstrainedFaces::kNone) continue;
      // The face across runs the same side the other way round and points back.
      const auto& d = f.corners[g];
      bool found = false;
      for (int r = 0; r < 3; ++r) {
        if (d[static_cast<std::size_t>(r)] == b && d[static_cast<std::size_t>((r + 1) % 3)] == a) {
          found = true;
          EXPECT_EQ(f.across[g][static_cast<std::size_t>(r)], i);
        }
      }
      EXPECT_TRUE(found) << "face " << i << " side " << s;
    }
  }
  return edges;
}

using qm::testing::fault_text;

// The points are loaded with no constraints and no conflict callback, and every id must land on
// the vertex of the same index.
TEST(ConstrainedTriangulation, BulkLoadKeepsThePointOrder) {
  const std::vector<Point2> points{{5, 5}, {0, 0}, {10, 0}, {10, 10}, {0, 10}, {3, 7}};
  const auto t = ConstrainedTriangulation::bulk_load(points, {}, {});
  ASSERT_EQ(t.vertex_count(), points.size());
  ASSERT_EQ(t.id_count(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(TriangulationTestAccess::vertex_of(t, i), i);
    // Two-dimensional input points get a height of zero.
    EXPECT_EQ(t.position(i), (std::array<double, 3>{points[i][0], points[i][1], 0.0}));
  }
  check_faces(t);
  // All four square corners are on the hull and (5, 5) and (3, 7) lie inside, so 2·6 − 2 − 4 = 6.
  EXPECT_EQ(t.faces().corners.size(), 6u);  // 2n - 2 - hull size
  EXPECT_TRUE(TriangulationTestAccess::constraint_edges(t).empty());
}

TEST(ConstrainedTriangulation, BulkLoadReportsAConstraintThatCrossesAnEarlierOne) {
  // A square with both diagonals asked for: the second one crosses the first.
  const std::vector<Point2> points{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // Both orders are run, so whichever diagonal comes first is kept and the later one is the
  // conflict.
  for (const bool first_is_02 : {true, false}) {
    // Index 2 always holds the crossing diagonal. The second list gives its edges reversed, as (3,
    // 1) and (2, 0), to show that orientation does not matter.
    const std::vector<Edge> edges = first_is_02 ? std::vector<Edge>{{0, 2}, {0, 1}, {1, 3}} : std::vector<Edge>{{3, 1}, {0, 1}, {2, 0}};
    std::vector<std::size_t> conflicts;
    // The callback receives the index of the refused constraint in the edges list, not a vertex
    // pair.
    const auto t = ConstrainedTriangulation::bulk_load(points, edges, [&](std::size_t k) { conflicts.push_back(k); });
    EXPECT_EQ(conflicts, std::vector<std::size_t>{2});
    const Edge kept = first_is_02 ? Edge{0, 2} : Edge{1, 3};
    const Edge left_out = first_is_02 ? Edge{1, 3} : Edge{0, 2};
    // The reversed request (3, 1) comes back as {1, 3}, with the smaller id first.
    EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{0, 1}, kept}));
    const std::set<Edge> face_edges = check_faces(t);
    // The kept diagonal must be a face edge and the refused one must be absent altogether.
    EXPECT_TRUE(face_edges.count(kept));
    EXPECT_FALSE(face_edges.count(left_out));
  }
}

TEST(ConstrainedTriangulation, ConstraintsForceTheirEdgesAndSplitAtVertices) {
  // A long thin diamond: unconstrained, the short diagonal 2-3 is the Delaunay edge.
  const std::vector<Point2> points{{0, 0}, {10, 0}, {5, 1}, {5, -1}, {20, 0}, {15, 0.5}};
  const auto plain = ConstrainedTriangulation::bulk_load(points, {}, {});
  // The points (5, 1) and (5, −1) are joined, as the baseline before constraining.
  EXPECT_TRUE(check_faces(plain).count(Edge{2, 3}));
  std::vector<std::size_t> conflicts;
  // 0-4 passes through vertex 1: it becomes the constraints 0-1 and 1-4.
  const std::vector<Edge> edges{{0, 4}};
  const auto t = ConstrainedTriangulation::bulk_load(points, edges, [&](std::size_t k) { conflicts.push_back(k); });
  // Passing exactly through an existing vertex is not a conflict.
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{0, 1}, {1, 4}}));
  // is_constraint accepts the ends in either order.
  EXPECT_TRUE(TriangulationTestAccess::is_constraint(t, 1, 0));
  // The requested pair itself is not a constraint edge, only its two pieces are.
  EXPECT_FALSE(TriangulationTestAccess::is_constraint(t, 0, 4));
  const std::set<Edge> face_edges = check_faces(t);
  EXPECT_TRUE(face_edges.count(Edge{0, 1}));
  EXPECT_FALSE(face_edges.count(Edge{2, 3}));
  // Splitting at an existing vertex adds no vertex.
  EXPECT_EQ(t.vertex_count(), points.size());
}

TEST(ConstrainedTriangulation, BulkLoadMergesPointsAtOnePosition) {
  // Point 3 shares point 1's xy with another height. Point 4's −0.0 compares equal to 0.0, so it
  // shares point 0's position.
  const std::vector<std::array<double, 3>> points{{0, 0, 1}, {4, 0, 2}, {0, 4, 3}, {4, 0, 9}, {-0.0, 0, 5}};
  std::vector<std::size_t> conflicts;
  const std::vector<Edge> edges{{0, 4}, {3, 2}};
  // The test access loader takes three-dimensional points, so heights are kept.
  const auto t = TriangulationTestAccess::bulk_load(points, edges, [&](std::size_t k) { conflicts.push_back(k); });
  // There are five ids but only three distinct positions.
  EXPECT_EQ(t.vertex_count(), 3u);
  EXPECT_EQ(t.id_count(), 5u);
  EXPECT_EQ(TriangulationTestAccess::vertex_of(t, 3), 1u);
  EXPECT_EQ(TriangulationTestAccess::vertex_of(t, 4), 0u);
  // Unlike insert, bulk loading keeps the first point's height (2), not the later 9.
  EXPECT_EQ(t.position(3), (std::array<double, 3>{4, 0, 2}));  // the first point's vertex
  EXPECT_TRUE(conflicts.empty());
  // {0, 4} joins two ids of one vertex and is dropped without a conflict. {3, 2} becomes {1, 2}.
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{1, 2}}));
  EXPECT_EQ(t.faces().corners.size(), 1u);
}

// The cases are empty, one point, two points, and four points on y = x.
TEST(ConstrainedTriangulation, FewOrCollinearPointsGiveNoFace) {
  const std::vector<std::vector<Point2>> cases{{}, {{1, 1}}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}};
  for (const auto& points : cases) {
    std::vector<Edge> edges;
    // Edges go end to end and between the first pair. In the collinear case 0-3 runs through 1 and
    // 2, which must not be reported.
    if (points.size() >= 2) edges = {{0, points.size() - 1}, {0, 1}};
    // Any conflict report fails the test.
    const auto t = ConstrainedTriangulation::bulk_load(points, edges, [](std::size_t) { ADD_FAILURE(); });
    EXPECT_EQ(t.vertex_count(), points.size());
    // With no face, the triangulation still takes the vertices and constraints without complaint.
    EXPECT_TRUE(t.faces().corners.empty());
  }
}

TEST(ConstrainedTriangulation, RefusesPositionsItCannotTake) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    const char* refusal;
  };
  // Zero and −0.0 are taken, so the "too small" refusal only concerns nonzero magnitudes. Per the
  // table, 1e-43 is refused while 1.8e-43 is taken, and 1e61 is refused while 1e60 is taken.
  const Case cases[] = {{nan, 0, "NaN"},         {0, nan, "NaN"},          {1e-50, 1, "too small"},
                        {1, -1e-43, "too small"}, {1e61, 0, "too large"},  {0, -inf, "too large"},
                        {0, 0, nullptr},          {-0.0, 1e60, nullptr},   {1.8e-43, -3e-43, nullptr}};
  for (const Case& c : cases) {
    // A null result means the position is accepted; otherwise the result is the reason.
    const char* got = constrained_position_refusal(c.x, c.y);
    // Null is mapped to "-" on both sides so the two can be compared as strings.
    EXPECT_EQ(got == nullptr ? std::string("-") : std::string(got), c.refusal == nullptr ? "-" : c.refusal);
    ConstrainedTriangulation t;
    // fault_text runs the call and yields either the fault's message or "no fault".
    const std::string text = fault_text([&] { t.insert(c.x, c.y, 0.0); });
    if (c.refusal == nullptr) {
      EXPECT_EQ(text, "no fault");
    } else {
      EXPECT_EQ(text, std::string("finite points: ") + c.refusal);
      EXPECT_EQ(fault_text([&] {
                  // Bulk loading refuses the same position with the same message, even beside an
                  // ordinary point.
                  const std::vector<Point2> points{{0, 0}, {c.x, c.y}};
                  ConstrainedTriangulation::bulk_load(points, {}, {});
                }),
                std::string("finite points: ") + c.refusal);
    }
  }
  const std::vector<Point2> points{{0, 0}, {1, 0}};
  const std::vector<Edge> edges{{0, 2}};
  // An edge index past the points is a fault, not a conflict passed to the callback.
  EXPECT_EQ(fault_text([&] { ConstrainedTriangulation::bulk_load(points, edges, {}); }), "index out of range");
}

TEST(ConstrainedTriangulation, InsertAtAnExistingPositionTakesTheVertexOver) {
  ConstrainedTriangulation t;
  EXPECT_EQ(t.insert(0, 0, 1), 0u);
  EXPECT_EQ(t.insert(8, 0, 2), 1u);
  EXPECT_EQ(t.insert(0, 8, 3), 2u);
  // Inserting at vertex 1's position returns id 1 and creates no new id.
  EXPECT_EQ(t.insert(8, 0, 7), 1u);
  // −0.0 equals 0, so this lands on id 0.
  EXPECT_EQ(t.insert(-0.0, 0, 5), 0u);
  EXPECT_EQ(t.vertex_count(), 3u);
  EXPECT_EQ(t.id_count(), 3u);
  // The later insert's height 7 replaces the earlier 2.
  EXPECT_EQ(t.position(1), (std::array<double, 3>{8, 0, 7}));
  const auto p0 = t.position(0);
  EXPECT_TRUE(std::signbit(p0[0]));  // the later point's own coordinates
  EXPECT_EQ(p0[2], 5.0);
  EXPECT_EQ(t.faces().corners.size(), 1u);
}

TEST(ConstrainedTriangulation, CrossingConstraintsSplitAtAVertexTheCallbackGivesAHeight) {
  ConstrainedTriangulation t;
  // a-b runs from (0, 0) to (4, 4) and c-d from (0, 4) to (4, 0), so they cross at (2, 2).
  const std::uint64_t a = t.insert(0, 0, 0), b = t.insert(4, 4, 0), c = t.insert(0, 4, 0), d = t.insert(4, 0, 0);
  int calls = 0;
  auto height = [&](double x, double y) {
    ++calls;
    EXPECT_NEAR(x, 2.0, 1e-12);
    EXPECT_NEAR(y, 2.0, 1e-12);
    return 42.0;
  };
  // The first diagonal crosses nothing, so the height callback is not asked.
  t.add_constraint_splitting(a, b, height);
  EXPECT_EQ(calls, 0);
  // try_add_constraint refuses a crossing instead of splitting it, and adds no vertex.
  EXPECT_FALSE(TriangulationTestAccess::try_add_constraint(t, c, d));  // would cross a-b: nothing changes
  EXPECT_EQ(t.vertex_count(), 4u);
  // With splitting, the crossing becomes a new vertex whose height comes from the callback, called
  // once.
  t.add_constraint_splitting(c, d, height);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(t.id_count(), 5u);
  // The crossing vertex takes the next id after the four inserted points.
  const std::uint64_t m = 4;
  EXPECT_EQ(t.position(m)[2], 42.0);
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{0, m}, {1, m}, {2, m}, {3, m}}));
  // There are eight edges: four hull sides and four spokes to the crossing, which bound four
  // faces.
  EXPECT_EQ(check_faces(t).size(), 8u);
  EXPECT_EQ(t.faces().corners.size(), 4u);
  // A point inserted at the crossing takes it over.
  EXPECT_EQ(t.insert(t.position(m)[0], t.position(m)[1], 7.0), m);
  EXPECT_EQ(t.position(m)[2], 7.0);
}

TEST(ConstrainedTriangulation, AConstraintMeetingAnInsertedVertexIsSplitThere) {
  ConstrainedTriangulation t;
  const std::uint64_t a = t.insert(0, 0, 0), b = t.insert(10, 0, 0);
  // (5, 3) lies off the constraint, giving a third corner.
  t.insert(5, 3, 0);
  // There is no crossing, so the callback must never be called.
  t.add_constraint_splitting(a, b, [](double, double) -> double {
    ADD_FAILURE();
    return 0.0;
  });
  // (4, 0) lies on 0-1, and the new vertex (id 3) splits that constraint into two pieces.
  const std::uint64_t m = t.insert(4, 0, 9);  // on the constraint
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{0, m}, {1, m}}));
  // 2-m touches the existing constraints only at m, so it is not refused.
  EXPECT_TRUE(TriangulationTestAccess::try_add_constraint(t, 2, m));
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t).size(), 3u);
}

TEST(ConstrainedTriangulation, ManyRandomConstraintsAllEndUpAsEdges) {
  // A fixed seed keeps the points and constraints the same on every run.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> coord(0, 400);
  std::vector<Point2> points;
  std::set<std::pair<int, int>> seen;
  while (points.size() < 300) {
    const int x = coord(rng), y = coord(rng);
    // Quarter steps from 0 to 100 are exact in double, which lets orient below test collinearity
    // exactly.
    if (seen.emplace(x, y).second) points.push_back({x * 0.25, y * 0.25});
  }
  std::uniform_int_distribution<std::uint64_t> pick(0, points.size() - 1);
  std::vector<Edge> edges;
  // The pairs may repeat, may have equal ends, and may cross one another.
  for (int k = 0; k < 200; ++k) edges.emplace_back(pick(rng), pick(rng));
  std::vector<std::size_t> conflicts;
  const auto t = ConstrainedTriangulation::bulk_load(points, edges, [&](std::size_t k) { conflicts.push_back(k); });
  EXPECT_FALSE(conflicts.empty());
  // Conflicts are reported in the order of the edges list.
  EXPECT_TRUE(std::is_sorted(conflicts.begin(), conflicts.end()));
  EXPECT_EQ(t.vertex_count(), points.size());
  const std::set<Edge> face_edges = check_faces(t);
  for (const Edge& e : TriangulationTestAccess::constraint_edges(t)) EXPECT_TRUE(face_edges.count(e));
  // A constraint not reported lies along constraint edges (split at the vertices on it).
  std::set<std::size_t> reported(conflicts.begin(), conflicts.end());
  for (std::size_t k = 0; k < edges.size(); ++k) {
    // Reported constraints and zero-length ones (equal ends) are not expected as edges.
    if (reported.count(k) || edges[k].first == edges[k].second) continue;
    if (TriangulationTestAccess::is_constraint(t, edges[k].first, edges[k].second)) continue;
    // Split: some constraint edge leaves its first end along the segment.
    const auto p = t.position(edges[k].first), q = t.position(edges[k].second);
    bool leaves = false;
    for (const Edge& e : TriangulationTestAccess::constraint_edges(t)) {
      // Only constraint edges touching the first end are considered.
      if (e.first != edges[k].first && e.second != edges[k].first) continue;
      const auto r = t.position(e.first == edges[k].first ? e.second : e.first);
      // A zero turn means the edge's far end lies on the line through p and q. This is exact here
      // because the coordinates are quarter-integers.
      leaves |= orient(p, q, r) == 0.0;
    }
    EXPECT_TRUE(leaves) << k;
  }
}

// A set of constraints added one by one with splitting, in the triangulation of some points.
struct CrossingCase {
  // The name is shown in SCOPED_TRACE messages.
  const char* name;
  std::vector<Point2> points;  // inserted in order: point i gets id i
  std::vector<Edge> constraints;
  // −1 skips the count check in expect_crossings_realised.
  int crossing_vertices = -1;  // how many vertices the crossings make, where it matters
};

using Position = std::array<double, 3>;

// The projection parameter is clamped to [0, 1], so ends beyond the segment measure to its nearer
// end. For p = (0, 0) and q = (10, 0), v = (5, 5) gives 5, and v = (−3, 4) clamps to p and also
// gives 5.
double distance_to_segment(const Position& v, const Position& p, const Position& q) {
  const double dx = q[0] - p[0], dy = q[1] - p[1];
  const double along = std::clamp(((v[0] - p[0]) * dx + (v[1] - p[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(v[0] - (p[0] + along * dx), v[1] - (p[1] + along * dy));
}

// Whether the constraint edges hold a chain of vertices from a to b along the segment between them:
// every vertex of it within `tolerance` of the segment, each one no further back along it.
bool realised(const ConstrainedTriangulation& t, const std::map<std::uint64_t, std::vector<std::uint64_t>>& links,
              std::uint64_t a, std::uint64_t b, double tolerance) {
  // Ids are mapped to their vertices, so ids merged into one vertex are handled.
  a = TriangulationTestAccess::vertex_of(t, a);
  b = TriangulationTestAccess::vertex_of(t, b);
  const auto p = t.position(a), q = t.position(b);
  const double dx = q[0] - p[0], dy = q[1] - p[1], length = std::hypot(dx, dy);
  // This is the signed distance of v's projection from a, measured towards b.
  auto along = [&](std::uint64_t v) {
    const auto r = t.position(v);
    return ((r[0] - p[0]) * dx + (r[1] - p[1]) * dy) / length;
  };
  // A breadth-first search runs from a over the constraint links, with each vertex queued at most
  // once.
  std::set<std::uint64_t> seen{a};
  std::deque<std::uint64_t> todo{a};
  while (!todo.empty()) {
    const std::uint64_t v = todo.front();
    todo.pop_front();
    if (v == b) return true;
    const auto it = links.find(v);
    if (it == links.end()) continue;
    for (const std::uint64_t w : it->second) {
      // Vertices off the segment by more than the tolerance are not followed.
      if (seen.count(w) || distance_to_segment(t.position(w), p, q) > tolerance) continue;
      // Steps back towards a are allowed only within the tolerance, so the chain cannot wander
      // back and forth.
      if (along(w) < along(v) - tolerance) continue;
      seen.insert(w);
      todo.push_back(w);
    }
  }
  return false;
}

// Adds the case's constraints with splitting and checks the outcome: every constraint realised
// along its segment, every constraint edge along some constraint, every crossing vertex near two
// constraints with the height the callback gave, faces counter-clockwise and linked.
void expect_crossings_realised(const CrossingCase& c) {
  SCOPED_TRACE(c.name);
  ConstrainedTriangulation t;
  // The given points get height −1, unlike crossing vertices, whose height comes from the
  // callback.
  for (std::size_t i = 0; i < c.points.size(); ++i) ASSERT_EQ(t.insert(c.points[i][0], c.points[i][1], -1.0), i);
  // The height is a plane, so a crossing vertex's height can be checked against its own rounded
  // position.
  const auto height = [](double x, double y) { return 0.5 * x - y; };
  for (const auto& [a, b] : c.constraints) {
    ASSERT_EQ(fault_text([&] { t.add_constraint_splitting(a, b, height); }), "no fault") << a << "-" << b;
  }
  double scale = 1.0;
  // This is the largest coordinate magnitude, at least 1.
  for (const auto& p : c.points) scale = std::max({scale, std::fabs(p[0]), std::fabs(p[1])});
  // The tolerance scales with the coordinates. For example, points near 1.23e6 give about 1.2e-7.
  const double tolerance = 1e-13 * scale;
  // Adjacency lists of the constraint edges are built for realised.
  std::map<std::uint64_t, std::vector<std::uint64_t>> links;
  const std::vector<Edge> edges = TriangulationTestAccess::constraint_edges(t);
  for (const auto& [a, b] : edges) {
    links[a].push_back(b);
    links[b].push_back(a);
  }
  for (const auto& [a, b] : c.constraints) EXPECT_TRUE(realised(t, links, a, b, tolerance)) << a << "-" << b;
  auto near_constraints = [&](std::uint64_t v) {
    int n = 0;
    for (const auto& [a, b] : c.constraints) {
      // Each constraint within the tolerance adds 1.
      n += distance_to_segment(t.position(v), t.position(a), t.position(b)) <= tolerance;
    }
    return n;
  };
  for (const auto& [a, b] : edges) {
    bool along = false;
    for (const auto& [p, q] : c.constraints) {
      // Both ends must lie near one and the same input constraint.
      along |= distance_to_segment(t.position(a), t.position(p), t.position(q)) <= tolerance &&
               distance_to_segment(t.position(b), t.position(p), t.position(q)) <= tolerance;
    }
    EXPECT_TRUE(along) << a << "-" << b;
  }
  if (c.crossing_vertices >= 0) {
    // Ids beyond the given points are exactly the crossing vertices.
    EXPECT_EQ(t.id_count() - c.points.size(), static_cast<std::size_t>(c.crossing_vertices));
  }
  for (std::uint64_t id = c.points.size(); id < t.id_count(); ++id) {
    const auto v = t.position(id);
    // A crossing vertex is not merged into another vertex.
    EXPECT_EQ(TriangulationTestAccess::vertex_of(t, id), id);
    // The comparison is exact, because the stored height must be the callback's value at the
    // vertex's stored x and y.
    EXPECT_EQ(v[2], height(v[0], v[1])) << id;
    // A crossing vertex must lie near at least two constraints.
    EXPECT_GE(near_constraints(id), 2) << id;
  }
  const std::set<Edge> face_edges = check_faces(t);
  // Every constraint edge must also be a face edge.
  for (const Edge& e : edges) EXPECT_TRUE(face_edges.count(e)) << e.first << "-" << e.second;
}

// The issue's points and constraints, each coordinate mapped by f.
CrossingCase issue_case(const char* name, double (*f)(double)) {
  // Nine points and four constraints, expected to make five crossing vertices.
  CrossingCase c{name,
                 {{52, 44}, {76, 8}, {48, 68}, {68, 32}, {32, 56}, {56, 16}, {48, 72}, {52, 60}, {44, 72}},
                 {{1, 2}, {3, 4}, {5, 6}, {7, 8}},
                 5};
  // f maps x and y separately, so scaling and shifting keep the crossings' pattern.
  for (auto& p : c.points) p = {f(p[0]), f(p[1])};
  return c;
}

TEST(ConstrainedTriangulation, CrossingAndNearlyDegenerateConstraintsAreAllRealised) {
  const std::vector<CrossingCase> cases{
      // Rounded crossings once made this add crossings without end.
      issue_case("crossings a rounded crossing passes close to", [](double v) { return v; }),
      issue_case("the same near 1e6", [](double v) { return 1234567.891 + 7.3 * v; }),
      issue_case("the same scaled up to 2^186", [](double v) { return std::ldexp(v, 180); }),
      issue_case("the same scaled down to 2^-120", [](double v) { return std::ldexp(v, -126); }),
      {"several through one point",
       {{-10, 0}, {10, 0}, {0, -10}, {0, 10}, {-10, -10}, {10, 10}, {-10, 10}, {10, -10}, {-10, -3}, {10, 3}},
       {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}},
       1},
      // y = x, y = 1/2 - x/2, y = 1 - 2x and y = 4x - 1 all pass through (1/3, 1/3).
      {"several through a point no double holds",
       {{-1, -2}, {2, -2}, {2, 4}, {-1, 4}, {0, 0}, {1, 1}, {0, 0.5}, {1, 0}, {0, 1}, {1, -1}, {0, -1}, {1, 3}},
       {{4, 5}, {6, 7}, {8, 9}, {10, 11}},
       1},
      {"nearly parallel at 1e-12 over 1e6",
       {{0, -1}, {1e6, -1}, {1e6, 1}, {0, 1}, {0, 0}, {1e6, 1e-6}, {0, 1e-6}, {1e6, 0}, {0, 3e-7}, {1e6, 7e-7}},
       {{4, 5}, {6, 7}, {8, 9}},
       1},
      // Ends 1e-15 off the other lines, a few units in the last place: the constraints meet there.
      {"nearly parallel at 1e-15",
       {{0, -1}, {1, 2}, {0, 0}, {1, 1}, {0, 1e-15}, {1, 1 - 1e-15}, {0, -1e-15}, {1, 1 + 1e-15}, {0, 2e-15},
        {1, 1 - 3e-15}},
       {{2, 3}, {4, 5}, {6, 7}, {8, 9}}},
      {"crossing within 1e-9 of a vertex",
       {{0, 0}, {10, 10}, {0, 10}, {10, 0}, {5, 5 + 1e-9}, {-1, 5}, {11, 5}, {5, -1}, {5, 5 - 1e-9}},
       {{0, 1}, {2, 3}, {5, 6}, {7, 8}},
       1},
      {"crossing within 1e-3 of a vertex",
       {{0, 0}, {10, 10}, {0, 10}, {10, 0}, {5, 5 + 1e-3}, {-1, 5}, {11, 5}, {5, -1}, {5, 5 - 1e-3}},
       {{0, 1}, {2, 3}, {5, 6}, {7, 8}},
       1},
      {"crossing within 1e-9 of an edge's end",
       {{0, 0}, {10, 0}, {1e-9, -1}, {1e-9, 1}, {10 - 1e-9, 1}, {10 + 1e-9, -1}, {3, -3}, {3, 3}},
       {{0, 1}, {2, 3}, {4, 5}, {6, 7}},
       2},
      // Each constraint again, reversed: the second one runs along the first one's bent pieces.
      [] {
        // The lambda is called in place to build a modified copy of a case.
        CrossingCase c = issue_case("the issue's constraints twice", [](double v) { return v; });
        // n is fixed before the loop, so the appended reversals are not reversed again.
        for (std::size_t i = 0, n = c.constraints.size(); i < n; ++i) {
          c.constraints.emplace_back(c.constraints[i].second, c.constraints[i].first);
        }
        return c;
      }(),
      // The second constraint again, reversed: it runs a unit in the last place away from its own
      // pieces through the rounded crossing, and crossing them anew must not go on and on.
      {"a constraint again after a rounded crossing",
       {{0.21748729202724168, 0.90856413891429266},
        {0.066517529659601615, 0.47176877470909712},
        {0.020566449659937473, 0.45367673782484047},
        {0.27357640959184665, 0.78073847896036075}},
       {{0, 1}, {2, 3}, {3, 2}},
       1},
      // Along y = x / 3, crossed at x = 18/13 and x = 96/13.
      {"overlapping along one line with crossings",
       {{0, 0}, {3, 1}, {6, 2}, {9, 3}, {1, 2}, {2, -2}, {7, 4}, {8, 0}},
       {{0, 2}, {4, 5}, {1, 3}, {0, 3}, {6, 7}, {3, 0}, {2, 1}},
       2},
      {"overlapping along one line",
       {{0, 0}, {10, 0}, {5, 0}, {15, 0}, {2, 0}, {12, 0}, {7, -5}, {7.5, 5}, {3, 3}, {20, -1}},
       {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 3}, {8, 9}},
       2},
      {"large coordinates",
       {{1000000.25, 2000000.75}, {1000100.5, 2000050.125}, {1000000.5, 2000050.25}, {1000100.75, 1999999.875},
        {1000050.125, 1999990.5}, {1000049.875, 2000060.5}, {987654.3210, 2000025.1}, {1000200.9876, 2000024.9}},
       {{0, 1}, {2, 3}, {4, 5}, {6, 7}},
       6},
  };
  // Each case starts from a fresh triangulation.
  for (const CrossingCase& c : cases) expect_crossings_realised(c);
}

TEST(ConstrainedTriangulation, ManyRandomCrossingConstraintsAreAllRealised) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    // Small integer grids like the issue's, and random doubles where every crossing rounds.
    const bool grid = seed % 2 == 1;
    std::uniform_int_distribution<int> coord(0, 80);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    // crossing_vertices stays at −1, so the count is not checked.
    CrossingCase c{grid ? "integer grid" : "random doubles", {}, {}};
    std::set<Point2> seen;
    while (c.points.size() < 40) {
      const Point2 p = grid ? Point2{double(coord(rng)), double(coord(rng))} : Point2{real(rng), real(rng)};
      // The set drops repeated positions.
      if (seen.insert(p).second) c.points.push_back(p);
    }
    std::uniform_int_distribution<std::uint64_t> pick(0, c.points.size() - 1);
    for (int k = 0; k < 30; ++k) c.constraints.emplace_back(pick(rng), pick(rng));
    // Some of them again, reversed.
    for (int k = 0; k < 30; k += 3) c.constraints.emplace_back(c.constraints[k].second, c.constraints[k].first);
    SCOPED_TRACE(seed);
    expect_crossings_realised(c);
  }
}

TEST(ConstrainedTriangulation, ConstraintsBetweenCrossingVerticesAreRealised) {
  // Constraints that end at earlier crossing vertices: every crossing is then between rounded points.
  std::mt19937_64 rng(5);
  ConstrainedTriangulation t;
  std::uniform_int_distribution<int> coord(0, 60);
  // Repeated grid positions return an existing id, so there may be fewer than 12 ids.
  for (int i = 0; i < 12; ++i) t.insert(coord(rng), coord(rng), 0.0);
  std::vector<std::pair<Edge, std::array<std::array<double, 3>, 2>>> added;
  const auto height = [](double, double) { return 1.0; };
  for (int k = 0; k < 60; ++k) {
    // The choice is among every id so far, including earlier crossing vertices.
    std::uniform_int_distribution<std::uint64_t> pick(0, t.id_count() - 1);
    const Edge e{pick(rng), pick(rng)};
    // Pairs at one vertex are skipped, because a zero-length constraint has no segment.
    if (TriangulationTestAccess::vertex_of(t, e.first) == TriangulationTestAccess::vertex_of(t, e.second)) continue;
    ASSERT_EQ(fault_text([&] { t.add_constraint_splitting(e.first, e.second, height); }), "no fault") << k;
    // The end positions are recorded right after adding, so later movement would show.
    added.push_back({e, {t.position(e.first), t.position(e.second)}});
  }
  // Shows that many crossings were made.
  EXPECT_GT(t.id_count(), 100u);
  std::map<std::uint64_t, std::vector<std::uint64_t>> links;
  for (const auto& [a, b] : TriangulationTestAccess::constraint_edges(t)) {
    links[a].push_back(b);
    links[b].push_back(a);
  }
  for (const auto& [e, ends] : added) {
    // Only the first end's position is compared.
    EXPECT_EQ(t.position(e.first), ends[0]);  // ends never move
    // This check uses a looser fixed tolerance than the relative one in expect_crossings_realised.
    EXPECT_TRUE(realised(t, links, e.first, e.second, 1e-11)) << e.first << "-" << e.second;
  }
  check_faces(t);
}

TEST(ConstrainedTriangulation, ACrossingAtARefusedPositionIsAFaultBeforeTheLibrarySeesIt) {
  // y = x and a steep segment crossing it at about (5e-44, 5e-44), below the smallest magnitude taken.
  ConstrainedTriangulation t;
  // a-b is the line y = x through the origin.
  const std::uint64_t a = t.insert(-1, -1, 0), b = t.insert(1, 1, 0);
  // c-d runs almost vertically, with ends on either side of x = 0 that differ slightly in
  // magnitude.
  const std::uint64_t c = t.insert(-1e-40, 1, 0), d = t.insert(1e-40 + 1e-43, -1, 0);
  // a-b crosses nothing, so an empty callback is never called.
  t.add_constraint_splitting(a, b, {});
  EXPECT_EQ(fault_text([&] {
              // The refusal must come before the height is asked for.
              t.add_constraint_splitting(c, d, [](double, double) -> double {
                ADD_FAILURE();
                return 0.0;
              });
            }),
            "finite points: too small");
  // The failed call leaves no vertex, id or constraint behind.
  EXPECT_EQ(t.vertex_count(), 4u);
  EXPECT_EQ(t.id_count(), 4u);
  EXPECT_EQ(TriangulationTestAccess::constraint_edges(t), (std::vector<Edge>{{a, b}}));
  check_faces(t);
}

}  // namespace
}  // namespace qm::mesh
