/*
 * Takes vertices of later stages back out of the triangle list. remove_vertices copies the
 * triangles into RemovalWork, which holds counter-clockwise copies, a live flag and sorted
 * incident lists per vertex. It then makes passes over the candidates: for each one it walks the
 * fan into a ring, asks hooks.fill to triangulate the ring, checks the new triangles for angle and
 * deviation, and swaps them in. triangulate_hole is the usual fill: one constrained bulk load of
 * the ring, then fill_hole keeps the faces inside the ring. Passes repeat until one removes
 * nothing.
 */
#include "mesh/twostage/removal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "mesh/triangulation/constrained.hpp"
#include "mesh/twostage/deviation.hpp"
#include "mesh/twostage/working_mesh.hpp"

namespace qm::mesh {
namespace {

// Because the test is visits % 64 == 1, the stop hook runs on the first visit and on every 64th
// after it.
constexpr std::uint64_t kPollEvery = 64;

double corner_angle(const std::array<double, 3>& p, const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double ux = a[0] - p[0], uy = a[1] - p[1];
  const double vx = b[0] - p[0], vy = b[1] - p[1];
  // The 1e-12 keeps a zero-length side from dividing by zero; the dot product is then 0, so the
  // corner measures acos(0) = 90 degrees. Clamping absorbs rounding just past plus or minus 1.
  double cos = (ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy) + 1e-12);
  if (cos > 1.0) cos = 1.0;
  if (cos < -1.0) cos = -1.0;
  return std::acos(cos) * base::kDegreesPerRadian;
}

// Whether the corners, in stored order, run clockwise (only x and y count; collinear and NaN
// corners do not).
bool clockwise(double x0, double y0, double x1, double y1, double x2, double y2) {
  // This is the sign of the cross product (p1 - p0) x (p2 - p0), and a negative value means
  // clockwise. Example: (0, 0), (0, 1), (1, 0) gives 0 < 1, clockwise; collinear corners give
  // equal sides and do not count.
  return (x1 - x0) * (y2 - y0) < (y1 - y0) * (x2 - x0);
}

const std::array<double, 3>& vertex_at(std::span<const std::array<double, 3>> vertices, std::uint64_t i) {
  base::check_index(i < vertices.size());
  return vertices[i];
}

void make_counter_clockwise(std::span<const std::array<double, 3>> vertices, VertexTriangle& t) {
  const auto& p0 = vertex_at(vertices, t[0]);
  const auto& p1 = vertex_at(vertices, t[1]);
  const auto& p2 = vertex_at(vertices, t[2]);
  // Swapping the last two corners reverses the orientation and keeps the same three vertices.
  if (clockwise(p0[0], p0[1], p1[0], p1[1], p2[0], p2[1])) std::swap(t[1], t[2]);
}

double triangle_min_angle(std::span<const std::array<double, 3>> vertices, const VertexTriangle& t) {
  return min_angle_degrees(vertex_at(vertices, t[0]), vertex_at(vertices, t[1]), vertex_at(vertices, t[2]));
}

}  // namespace

double min_angle_degrees(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                         const std::array<double, 3>& p2) {
  double m = 180.0;
  // Each corner is measured between its two neighbouring corners.
  const double angles[3] = {corner_angle(p0, p2, p1), corner_angle(p1, p0, p2), corner_angle(p2, p1, p0)};
  for (const double a : angles) {
    if (a < m) m = a;
  }
  return m;
}

HoleFill fill_hole(std::span<const std::uint64_t> ring, std::span<const std::array<double, 2>> points,
                   const HoleLoad& load) {
  const std::size_t n = ring.size();
  // The checks run in the order the Unfilled codes list them.
  if (n < 3 || points.size() != n) return platform::failure(Unfilled::not_a_ring);
  if (!load.loaded || load.conflict) return platform::failure(Unfilled::not_loaded);
  if (load.vertex_count < n) return platform::failure(Unfilled::lost_point);
  std::vector<VertexTriangle> out;
  for (const RingFace& f : load.faces) {
    for (const std::uint32_t i : f) base::check_index(i < n);
    const auto& a = points[f[0]];
    const auto& b = points[f[1]];
    const auto& c = points[f[2]];
    // A face whose centroid lies outside the ring polygon is dropped; the centroid is tested with
    // an even-odd ray cast towards +x.
    const double cx = (a[0] + b[0] + c[0]) / 3.0;
    const double cy = (a[1] + b[1] + c[1]) / 3.0;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& pi = points[i];
      const auto& pj = points[(i + 1) % n];
      // The half-open comparisons count a ring vertex on the ray's line once. A side straddling cy
      // never has pi[1] == pj[1], so the division is defined.
      if ((pi[1] > cy) != (pj[1] > cy) && pi[0] + (pj[0] - pi[0]) * (cy - pi[1]) / (pj[1] - pi[1]) > cx) {
        inside = !inside;
      }
    }
    if (!inside) continue;
    VertexTriangle t{ring[f[0]], ring[f[1]], ring[f[2]]};
    if (clockwise(a[0], a[1], b[0], b[1], c[0], c[1])) std::swap(t[1], t[2]);
    out.push_back(t);
  }
  // A simple ring of n vertices triangulates into exactly n - 2 triangles (5 vertices give 3), and
  // any other count rejects the fill.
  if (out.size() != n - 2) return platform::failure(Unfilled::wrong_count);
  return out;
}

namespace {

// The vertices that may go: those of a later stage that no kept edge ends at.
std::vector<std::uint64_t> removal_candidates(const RemovalMesh& mesh, std::size_t vertex_count) {
  // Ends at or past vertex_count are ignored rather than indexed.
  std::vector<std::uint8_t> on_edge(vertex_count, 0);
  for (const auto& [a, b] : *mesh.edges) {
    if (a < vertex_count) on_edge[a] = 1;
    if (b < vertex_count) on_edge[b] = 1;
  }
  base::check_index(mesh.stages.size() >= vertex_count);
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t v = 0; v < vertex_count; ++v) {
    // A vertex may go only if its stage code is above 1 and no kept edge ends at it.
    if (mesh.stages[v] > 1 && on_edge[v] == 0) candidates.push_back(v);
  }
  return candidates;
}

// The triangles being edited: every triangle counter-clockwise, whether it is still live, the
// live triangles at each vertex (ascending positions) and whether a vertex's triangles changed
// since it was last tried. A triangle's position is never reused, so a vertex whose triangles did
// not change would be tried on the very same fan again.
struct RemovalWork {
  std::vector<VertexTriangle> work;
  std::vector<std::uint8_t> live;
  std::vector<std::vector<std::uint64_t>> incident;
  std::vector<std::uint8_t> changed;

  RemovalWork(std::span<const std::array<double, 3>> vertices, const std::vector<VertexTriangle>& triangles)
      : work(triangles), live(work.size(), 1), incident(vertices.size()), changed(vertices.size(), 1) {
    for (VertexTriangle& t : work) make_counter_clockwise(vertices, t);
    for (std::uint64_t pos = 0; pos < work.size(); ++pos) {
      // Positions are visited in ascending order, so every incident list starts sorted.
      for (const std::uint64_t v : work[pos]) add_incident(v, pos);
    }
  }

  void add_incident(std::uint64_t v, std::uint64_t pos) {
    base::check_index(v < incident.size());
    std::vector<std::uint64_t>& list = incident[v];
    const auto at = std::lower_bound(list.begin(), list.end(), pos);
    // The insert keeps the list sorted and free of duplicates.
    if (at == list.end() || *at != pos) list.insert(at, pos);
    changed[v] = 1;
  }

  void remove_incident(std::uint64_t v, std::uint64_t pos) {
    std::vector<std::uint64_t>& list = incident[v];
    const auto at = std::lower_bound(list.begin(), list.end(), pos);
    if (at != list.end() && *at == pos) list.erase(at);
    changed[v] = 1;
  }

  // Replaces the triangles at `old_triangles` by `fresh`.
  void replace(const std::vector<std::uint64_t>& old_triangles, const std::vector<VertexTriangle>& fresh) {
    for (const std::uint64_t pos : old_triangles) {
      // A replaced triangle is only flagged dead; new triangles are appended, so positions stay
      // stable and are never reused.
      live[pos] = 0;
      for (const std::uint64_t u : work[pos]) remove_incident(u, pos);
    }
    for (const VertexTriangle& t : fresh) {
      const std::uint64_t pos = work.size();
      work.push_back(t);
      live.push_back(1);
      for (const std::uint64_t u : t) add_incident(u, pos);
    }
  }

  // Survivors come out in input order, followed by the new triangles in the order they were
  // appended.
  std::vector<VertexTriangle> live_triangles() {
    std::vector<VertexTriangle> out;
    out.reserve(work.size());
    for (std::size_t pos = 0; pos < work.size(); ++pos) {
      if (live[pos]) out.push_back(work[pos]);
    }
    return out;
  }
};

// The ring of vertices around v through its fan of triangles, each (v, p, q) counter-clockwise
// giving p -> q; false when the fan does not close. `successor` is scratch space.
bool fan_ring(const std::vector<VertexTriangle>& work, const std::vector<std::uint64_t>& old_triangles,
              std::uint64_t v, std::vector<std::pair<std::uint64_t, std::uint64_t>>& successor,
              std::vector<std::uint64_t>& ring) {
  // The successor of a ring vertex, or null: a fan has a handful of triangles.
  const auto next = [&successor](std::uint64_t p) -> std::uint64_t* {
    for (auto& [from, to] : successor)
      if (from == p) return &to;
    return nullptr;
  };
  successor.clear();
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < old_triangles.size(); ++i) {
    const VertexTriangle& t = work[old_triangles[i]];
    std::uint64_t p, q;
    // Rotates each triangle so that v comes first; since the triangle is counter-clockwise, (v, p,
    // q) gives the ring step p -> q.
    if (t[0] == v) {
      p = t[1];
      q = t[2];
    } else if (t[1] == v) {
      p = t[2];
      q = t[0];
    } else {
      base::check(t[2] == v, "a candidate is a corner of its triangles");
      p = t[0];
      q = t[1];
    }
    // A p that already has a successor is overwritten rather than added a second time.
    if (std::uint64_t* known = next(p)) {
      *known = q;
    } else {
      successor.emplace_back(p, q);
    }
    if (i == 0) start = p;
  }

  ring.assign(1, start);
  for (;;) {
    const std::uint64_t* to = next(ring.back());
    if (to == nullptr || *to == start) break;
    ring.push_back(*to);
    // The ring can never be longer than the number of steps, so this stops a walk that does not
    // return to start.
    if (ring.size() > successor.size()) break;
  }
  const std::uint64_t* last = next(ring.back());
  // Closed only if every step was walked and the last one leads back to start. Example: steps
  // a->b, b->c, c->d, d->a give ring a b c d, closed. A vertex on the fan's edge with steps a->b,
  // b->c, c->d walks a b c d, finds no step from d, and its 4 ring vertices against 3 steps make
  // it false.
  return ring.size() == successor.size() && last != nullptr && *last == start;
}

// Whether the fill may replace the fan: no fresh triangle has a smaller angle than the fan's
// worst (capped at 10 degrees), nor strays more than the tolerance.
bool fill_accepted(std::span<const std::array<double, 3>> vertices, const std::vector<VertexTriangle>& work,
                   const std::vector<std::uint64_t>& old_triangles, const std::vector<VertexTriangle>& fresh,
                   const RemovalHooks& hooks) {
  double worst = 180.0;
  for (const std::uint64_t pos : old_triangles) {
    const double a = triangle_min_angle(vertices, work[pos]);
    if (a < worst) worst = a;
  }
  // Example: a fan whose worst angle is 25 degrees sets the threshold to 10; one whose worst is 6
  // degrees only asks the fill for 6.
  const double threshold = std::min(worst, kAngleCap);
  for (const VertexTriangle& t : fresh) {
    // The deviation limit is the shared vertical tolerance of 0.25.
    if (triangle_min_angle(vertices, t) < threshold || hooks.error(t[0], t[1], t[2]) > kVerticalTolerance) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::uint64_t, Stopped> remove_vertices(const RemovalMesh& mesh, std::vector<VertexTriangle>& triangles,
                                               const RemovalHooks& hooks) {
  const auto vertices = mesh.vertices;
  RemovalWork w(vertices, triangles);
  // Candidates are computed once and only shrink between passes.
  std::vector<std::uint64_t> candidates = removal_candidates(mesh, vertices.size());

  std::uint64_t removed = 0;
  std::uint64_t visits = 0;
  std::vector<std::uint64_t> old_triangles;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> successor;
  std::vector<std::uint64_t> ring;
  std::vector<std::array<double, 2>> ring_points;

  while (!candidates.empty()) {
    bool removed_in_pass = false;
    for (const std::uint64_t v : candidates) {
      ++visits;
      // Nothing is written to `triangles` before the final assignment, so returning here leaves
      // the caller's list untouched.
      if (visits % kPollEvery == 1 && hooks.stop()) return stopped();
      // Only vertices whose fan changed since their last try are retried; replace marks every ring
      // vertex of a removal as changed.
      if (w.changed[v] == 0) continue;  // tried on this very fan before, and kept
      w.changed[v] = 0;

      old_triangles.assign(w.incident[v].begin(), w.incident[v].end());
      // Fewer than three triangles cannot close a fan around the vertex.
      if (old_triangles.size() < 3) continue;
      if (!fan_ring(w.work, old_triangles, v, successor, ring)) continue;

      ring_points.clear();
      for (const std::uint64_t r : ring) {
        const auto& p = vertex_at(vertices, r);
        ring_points.push_back({p[0], p[1]});
      }
      const HoleFill fresh = hooks.fill(ring, ring_points);
      if (!fresh) continue;
      if (!fill_accepted(vertices, w.work, old_triangles, *fresh, hooks)) continue;

      w.replace(old_triangles, *fresh);
      ++removed;
      removed_in_pass = true;
    }

    // A removed vertex, or one that never had a triangle, has no incident triangles left and drops
    // out of later passes.
    std::erase_if(candidates, [&](std::uint64_t v) { return w.incident[v].empty(); });
    if (!removed_in_pass) break;
  }
  // The caller's list is rebuilt only once removal has finished.
  triangles = w.live_triangles();
  return removed;
}

HoleFill triangulate_hole(std::span<const std::uint64_t> ring, std::span<const std::array<double, 2>> points) {
  const std::size_t n = ring.size();
  if (n < 3 || points.size() != n) return platform::failure(Unfilled::not_a_ring);
  for (const auto& p : points) {
    // Points the triangulation would refuse are caught before the load.
    if (constrained_position_refusal(p[0], p[1]) != nullptr) return platform::failure(Unfilled::refused_point);
  }
  std::vector<ConstrainedTriangulation::Edge> sides;
  sides.reserve(n);
  // The constraints are the ring's sides between consecutive vertices, plus the side from n - 1
  // back to 0 that closes it.
  for (std::size_t i = 0; i + 1 < n; ++i) sides.push_back({i, i + 1});
  sides.push_back({n - 1, 0});
  bool conflict = false;
  const ConstrainedTriangulation hole =
      ConstrainedTriangulation::bulk_load(points, sides, [&conflict](std::size_t) { conflict = true; });
  HoleLoad load;
  load.loaded = true;
  load.conflict = conflict;
  load.vertex_count = hole.vertex_count();
  // These tests repeat fill_hole's so that a failed load returns before its faces are copied.
  if (load.conflict) return platform::failure(Unfilled::not_loaded);
  if (load.vertex_count < n) return platform::failure(Unfilled::lost_point);
  const ConstrainedFaces faces = hole.faces();
  load.faces.reserve(faces.corners.size());
  for (const auto& f : faces.corners) {
    // Ids are checked against n before being narrowed to 32 bits.
    for (const std::uint64_t id : f) base::check_index(id < n);
    load.faces.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]),
                          static_cast<std::uint32_t>(f[2])});
  }
  return fill_hole(ring, points, load);
}

platform::Result<std::uint64_t, Stopped> twostage_remove(const TwostageMesh& mesh, std::vector<VertexTriangle>& triangles,
                                               std::vector<std::uint32_t>& scratch, const StopCheck& stop) {
  RemovalHooks hooks;
  // Each new triangle's error comes from check_triangle on the working mesh, sharing the caller's
  // scratch list.
  hooks.error = [&mesh, &scratch](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return check_triangle(mesh, a, b, c, scratch).error;
  };
  hooks.stop = stop;
  hooks.fill = triangulate_hole;
  // Removal reads the vertices, stage codes and edge set of the mesh and never changes them.
  return remove_vertices({mesh.vertices, mesh.stages, &mesh.edges}, triangles, hooks);
}

}  // namespace qm::mesh
