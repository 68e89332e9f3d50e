/*
 * Improves a triangulation by edge flips. Each triangle is first turned counter-clockwise, every
 * edge is filed with the positions of the triangles on it, and a stack of flippable interior edges
 * is worked off. An edge flips only if its quadrilateral is strictly convex, the smallest angle
 * does not get worse, the pair's slope cost drops by more than 0.1%, and the deviation stays
 * within kVerticalTolerance or no worse than before. twostage_flips supplies the cost, deviation
 * and stop check through FlipHooks, with slope costs memoized per call.
 */
#include "mesh/twostage/flips.hpp"

#include <algorithm>
#include <cmath>

#include "base/fault.hpp"
#include "base/hashing.hpp"
#include "base/numeric.hpp"
#include "base/span.hpp"
#include "mesh/reference/reference.hpp"
#include "mesh/twostage/working_mesh.hpp"

namespace qm::mesh {
namespace {

// New cost must be below 99.9% of the old, less 1e-9: old costs 10 and 10 need a new sum under
// 19.98 - 1e-9. With a fixed cost per triangle the total falls with every flip, so flips cannot
// cycle.
constexpr double kCostFactor = 0.999;
constexpr double kCostMargin = 1e-9;
// The stop hook is asked at the 1st, 1025th, 2049th… pop.
constexpr std::uint64_t kPollEvery = 1024;

using Edge = std::pair<std::uint64_t, std::uint64_t>;

Edge edge_of(std::uint64_t a, std::uint64_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// The three edges of a triangle in the order the flips file them: {t0, t2}, {t1, t0}, {t2, t1}.
std::array<Edge, 3> edges_of(const VertexTriangle& t) {
  // This order sets which edge the stack receives last after a flip, and so which one is tried
  // first.
  return {edge_of(t[0], t[2]), edge_of(t[1], t[0]), edge_of(t[2], t[1])};
}

struct Sample {
  double w0, w1, w2;
};

// Weights of the comparison points: the centroid, three points two-thirds of the way to each
// corner, and the three side midpoints; each row sums to 1.
constexpr Sample kSamples[7] = {
    {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}, {2.0 / 3.0, 1.0 / 6.0, 1.0 / 6.0}, {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0},
    {1.0 / 6.0, 1.0 / 6.0, 2.0 / 3.0}, {0.5, 0.5, 0.0},                   {0.0, 0.5, 0.5},
    {0.5, 0.0, 0.5},
};

const std::array<double, 3>& vertex_at(std::span<const std::array<double, 3>> vertices, std::uint64_t i) {
  base::check_index(i < vertices.size());
  return vertices[i];
}

double triangle_min_angle(std::span<const std::array<double, 3>> vertices, const VertexTriangle& t) {
  return min_angle_degrees(vertex_at(vertices, t[0]), vertex_at(vertices, t[1]), vertex_at(vertices, t[2]));
}

// The first corner of t that is neither a nor b.
std::uint64_t apex(const VertexTriangle& t, std::uint64_t a, std::uint64_t b) {
  for (const std::uint64_t v : t) {
    if (v != a && v != b) return v;
  }
  // Reached only when every corner of t is a or b.
  base::fault("a triangle has a corner off its edge");
}

}  // namespace

double slope_cost(const std::array<double, 3>& p0, const std::array<double, 3>& p1, const std::array<double, 3>& p2,
                  const SlopeAt& slope_at) {
  const double x0 = p0[0], y0 = p0[1], z0 = p0[2];
  const double x1 = p1[0], y1 = p1[1], z1 = p1[2];
  const double x2 = p2[0], y2 = p2[1], z2 = p2[2];
  // Twice the signed plan area; it is the denominator of Cramer's rule for the plane z = a·x + b·y
  // + c through the three points.
  const double det = (x0 - x2) * (y1 - y2) + (y0 - y2) * (x2 - x1);
  double mean = 0.0;
  // A degenerate triangle keeps a mean of 0 and so costs 0.
  if (!(std::fabs(det) < 1e-12)) {
    const double a = (z0 * (y1 - y2) + z1 * (y2 - y0) + z2 * (y0 - y1)) / det;
    const double b = (z0 * (x2 - x1) + z1 * (x0 - x2) + z2 * (x1 - x0)) / det;
    const double s = std::sqrt(1.0 + a * a + b * b);
    double sum = 0.0;
    std::uint64_t count = 0;
    for (const Sample& w : kSamples) {
      const double x = x0 * w.w0 + x1 * w.w1 + x2 * w.w2;
      const double y = y0 * w.w0 + y1 * w.w1 + y2 * w.w2;
      const auto slope = slope_at(x, y);
      // Samples where the reference gives no slope are left out of the mean rather than counted as
      // 0.
      if (!slope) continue;
      const auto [ar, br] = *slope;
      // Cosine between the normals (a, b, -1) and (ar, br, -1), clamped against rounding. A level
      // triangle over a reference slope (1, 0) gives 1/√2, i.e. 45 degrees, and a cost of 45 times
      // its area.
      double cos = (a * ar + b * br + 1.0) / s / std::sqrt(1.0 + ar * ar + br * br);
      if (cos > 1.0) cos = 1.0;
      if (cos < -1.0) cos = -1.0;
      sum += std::acos(cos) * base::kDegreesPerRadian;
      ++count;
    }
    if (count > 0) mean = sum / static_cast<double>(count);
  }
  const double area = 0.5 * std::fabs((x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0));
  return area * mean;
}

namespace {

// The triangles on an edge, by position in the list, and whether the edge is a mesh edge. An edge
// never has more than two triangles in a triangulation; one that had is left as it is.
struct EdgeUse {
  // Marks an edge named by a third triangle. The mark is permanent, so remove ignores it and the
  // loop never flips that edge.
  static constexpr std::uint32_t kCrowded = 0xffffffffu;
  std::array<std::uint64_t, 2> triangles{};
  std::uint32_t count = 0;
  bool mesh_edge = false;

  void add(std::uint64_t pos) {
    if (count < 2) triangles[count] = pos;
    count = count < 2 ? count + 1 : kCrowded;
  }
  void remove(std::uint64_t pos) {
    if (count == kCrowded) return;
    // Walks down from the last slot and moves the last held position into a matched slot, so
    // filled slots stay packed.
    for (std::uint32_t k = count; k-- > 0;) {
      if (triangles[k] != pos) continue;
      triangles[k] = triangles[count - 1];
      --count;
    }
  }
};

}  // namespace

platform::Result<std::uint64_t, Stopped> flip_edges(std::span<const std::array<double, 3>> vertices,
                                          const std::set<std::pair<std::uint64_t, std::uint64_t>>& mesh_edges,
                                          std::vector<VertexTriangle>& triangles, const FlipHooks& hooks) {
  for (VertexTriangle& t : triangles) {
    const auto& a = vertex_at(vertices, t[0]);
    const auto& b = vertex_at(vertices, t[1]);
    const auto& c = vertex_at(vertices, t[2]);
    // A negative cross product of b - a and c - a means clockwise, so the swap leaves every
    // non-degenerate triangle counter-clockwise; a zero product is left alone.
    if ((b[0] - a[0]) * (c[1] - a[1]) < (b[1] - a[1]) * (c[0] - a[0])) std::swap(t[1], t[2]);
  }

  // Every edge of the triangles, then every mesh edge, in one table; the work stack starts with
  // the interior edges that may flip, in the order the triangles first name them.
  base::FlatMap<Edge, EdgeUse> edge_uses;
  for (std::uint64_t pos = 0; pos < triangles.size(); ++pos)
    for (const Edge& e : edges_of(triangles[pos])) edge_uses[e].add(pos);
  // Mesh edges are constrained: the mark keeps them from flipping even when two triangles share
  // them.
  for (const Edge& e : mesh_edges) edge_uses[e].mesh_edge = true;
  std::vector<Edge> stack;
  for (std::size_t k = 0; k < edge_uses.size(); ++k) {
    const auto& [e, use] = edge_uses.entry(k);
    if (use.count == 2 && !use.mesh_edge) stack.push_back(e);
  }

  std::uint64_t flips = 0;
  std::uint64_t pops = 0;
  while (!stack.empty()) {
    const Edge e = stack.back();
    stack.pop_back();
    ++pops;
    if (pops % kPollEvery == 1 && hooks.stop()) return stopped();

    // The stack can hold stale edges. An edge flipped away keeps its entry with count 0, and a
    // pushed edge may have changed since, so its state is read afresh.
    const EdgeUse* use = edge_uses.find(e);
    if (use == nullptr || use->mesh_edge || use->count != 2) continue;
    const auto [a, b] = e;
    // The lower position always receives n1, so the outcome does not depend on the order in which
    // triangles were added.
    const std::uint64_t t1 = std::min(use->triangles[0], use->triangles[1]);
    const std::uint64_t t2 = std::max(use->triangles[0], use->triangles[1]);
    base::check_index(t2 < triangles.size());
    const std::uint64_t c = apex(triangles[t1], a, b);
    const std::uint64_t d = apex(triangles[t2], a, b);
    const auto& pa = vertex_at(vertices, a);
    const auto& pb = vertex_at(vertices, b);
    const auto& pc = vertex_at(vertices, c);
    const auto& pd = vertex_at(vertices, d);

    // c and d must lie strictly on opposite sides of ab, and a and b on opposite sides of cd. The
    // quadrilateral is then strictly convex and cd lies inside it.
    if (!(orient(pa, pb, pc) * orient(pa, pb, pd) < 0.0)) continue;
    if (!(orient(pc, pd, pa) * orient(pc, pd, pb) < 0.0)) continue;

    VertexTriangle n1{c, d, a};
    // The new triangles are made counter-clockwise as well.
    if (orient(pc, pd, pa) < 0.0) std::swap(n1[1], n1[2]);
    VertexTriangle n2{d, c, b};
    if (orient(pd, pc, pb) < 0.0) std::swap(n2[1], n2[2]);

    // The cheap tests first: the angles, then the slope costs; the deviations are measured only
    // for a pair that passes both.
    const double old_angle =
        std::min(std::min(triangle_min_angle(vertices, triangles[t1]), kAngleCap), triangle_min_angle(vertices, triangles[t2]));
    const double new_angle = std::min(triangle_min_angle(vertices, n1), triangle_min_angle(vertices, n2));
    // The flip may not make the pair's smallest angle worse.
    if (old_angle > new_angle) continue;

    const double old1 = hooks.cost(triangles[t1]);
    const double old2 = hooks.cost(triangles[t2]);
    const double new1 = hooks.cost(n1);
    const double new2 = hooks.cost(n2);
    if (!(new1 + new2 < (old2 + old1) * kCostFactor - kCostMargin)) continue;
    // A flip is rejected only if the deviation rises past both the tolerance and the old worst:
    // old 0.1 to new 0.2 passes, old 0.3 to new 0.28 passes, old 0.1 to new 0.3 fails.
    const double new_deviation = std::max(hooks.deviation(n1), hooks.deviation(n2));
    if (new_deviation > kVerticalTolerance &&
        new_deviation > std::max(hooks.deviation(triangles[t2]), hooks.deviation(triangles[t1]))) {
      continue;
    }

    // The old triangles leave their edges before the new ones are filed, so ab drops to no
    // triangles and is skipped if popped again.
    for (const std::uint64_t pos : {t1, t2})
      for (const Edge& old_edge : edges_of(triangles[pos]))
        if (EdgeUse* old_use = edge_uses.find(old_edge)) old_use->remove(pos);

    triangles[t1] = n1;
    triangles[t2] = n2;
    const Edge diagonal = edge_of(c, d);
    for (const std::uint64_t pos : {t1, t2}) {
      for (const Edge& new_edge : edges_of(triangles[pos])) {
        edge_uses[new_edge].add(pos);
        // The quadrilateral's four outer edges are queued again because the triangle across each
        // of them changed; the new diagonal has just passed every test.
        if (new_edge != diagonal) stack.push_back(new_edge);
      }
    }
    ++flips;
  }
  return flips;
}

// Any order of the same corners hits one memo entry, and the cost depends only on the set of
// corners, since it uses the absolute area and a symmetric plane fit.
double triangle_slope_cost(FlipCostMemo& memo, const TwostageMesh& mesh, const VertexTriangle& triangle) {
  VertexTriangle key = triangle;
  std::sort(key.begin(), key.end());
  if (const double* cost = memo.find(key)) return *cost;
  const SlopeAt slope = [&mesh](double x, double y) { return reference_slope_at(*mesh.reference, x, y); };
  const double cost = slope_cost(mesh.vertex(key[0]), mesh.vertex(key[1]), mesh.vertex(key[2]), slope);
  memo.try_emplace(key, cost);
  return cost;
}

platform::Result<std::uint64_t, Stopped> twostage_flips(const TwostageMesh& mesh, std::vector<VertexTriangle>& triangles,
                                              DeviationMemo& deviations, std::vector<std::uint32_t>& scratch,
                                              const StopCheck& stop) {
  base::SpanTimer span("twostage.flips");
  // Slope costs live only for this call, while deviations use the caller's memo across calls; the
  // hooks hold these by reference and are used only inside flip_edges.
  FlipCostMemo memo;
  FlipHooks hooks;
  hooks.cost = [&](const VertexTriangle& t) { return triangle_slope_cost(memo, mesh, t); };
  hooks.deviation = [&](const VertexTriangle& t) {
    return triangle_deviation(mesh, t[0], t[1], t[2], deviations, scratch).error;
  };
  hooks.stop = stop;
  return flip_edges(mesh.vertices, mesh.edges, triangles, hooks);
}

}  // namespace qm::mesh
