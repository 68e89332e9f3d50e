/*
 * Runs the refine iterations over a point set. refine builds the points from a finished sampling
 * run and frees its levels, then refine_start sets the ask limit and runs the first iteration;
 * refine_faces runs one iteration per call. An iteration rebuilds the faces on the previous
 * triangulation and tests each triangle by its kind. It snaps the chosen positions to whole
 * terrain points from two priority lists, reading the second only while the limit allows. The seen
 * set in FaceWork keeps a triangle from being tested again by the same test, and an iteration that
 * wants nothing ends the pass.
 */
#include "mesh/refine/refine_pass.hpp"

#include <algorithm>
#include <cmath>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "base/span.hpp"

namespace qm::mesh {

namespace {

// A position to ask for, in the point set's coordinates; consider adds the origin to get terrain
// units.
struct Candidate {
  double x;
  double y;
};

// Whether some triangle across an edge has its far corner more than 1.0 off the plane through
// the triangle's corners (edges in corner order; the first miss ends the test).
bool neighbours_off_plane(const RefinePoints& points, const FaceSet& faces, std::size_t kept,
                          const std::array<std::uint64_t, 3>& c) {
  // Fits the plane h = cc + a * x + b * y through the three corners by Cramer's rule, det being
  // twice the triangle's signed area.
  const double x0 = points.xs[c[0]], y0 = points.ys[c[0]], h0 = points.hs[c[0]];
  const double x1 = points.xs[c[1]], y1 = points.ys[c[1]], h1 = points.hs[c[1]];
  const double x2 = points.xs[c[2]], y2 = points.ys[c[2]], h2 = points.hs[c[2]];
  const double det = (x0 - x2) * (y1 - y2) + (y0 - y2) * (x2 - x1);
  const double a = (h0 * (y1 - y2) + h1 * (y2 - y0) + h2 * (y0 - y1)) / det;
  const double b = (h0 * (x2 - x1) + h1 * (x0 - x2) + h2 * (x1 - x0)) / det;
  const double cc = h0 - a * x0 - b * y0;
  // Handles are one-based, so a zero handle fails the check and the others map to triangulation
  // index handle - 1.
  base::check_index(kept < faces.triangle_handles.size() && faces.triangle_handles[kept] >= 1);
  const std::size_t t = faces.triangle_handles[kept] - 1;
  base::check_index(t < faces.triangulation.triangle_count());
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t across = faces.triangulation.neighbour(t, k);
    if (across == Triangulation::kNone) continue;
    for (const std::uint64_t q : faces.triangulation.corners(across)) {
      // Skips the two shared corners, leaving the far corner of the triangle across.
      if (q == c[0] || q == c[1] || q == c[2]) continue;
      base::check_index(q < points.xs.size());
      // Vertical distance from the fitted plane: a far corner 1.5 above it is off, one 0.8 below
      // is not.
      if (std::fabs(cc + a * points.xs[q] + b * points.ys[q] - points.hs[q]) > 1.0) return true;
    }
  }
  return false;
}

}  // namespace

bool faces_stopped(const void* context) {
  return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed);
}

// Sorting the by-value copy makes the key independent of corner order, so (5, 2, 9) and (9, 5, 2)
// are one triangle; the caller's array is left as it was.
bool seen_insert(SeenSet& seen, std::uint8_t tag, std::array<std::uint64_t, 3> corners) {
  std::sort(corners.begin(), corners.end());
  return seen.insert(SeenTriangle{tag, corners}).second;
}

bool face_plane_off(const std::array<std::uint64_t, 3>& corners, const FaceSet& faces, const RefinePoints& points,
                    double cx, double cy, double ch) {
  // Corners with no candidate faces add nothing; when none has any, the triangle counts as not
  // off.
  for (const std::uint64_t p : corners) {
    base::check_index(p < faces.point_candidates.size());
    for (const std::uint32_t id : faces.point_candidates[p]) {
      if (std::fabs(face_plane(points.planes, id).height(cx, cy) - ch) > 0.25) return true;
    }
  }
  return false;
}

platform::Result<FaceWork, Stopped> refine(SamplingRun& run, StopCheck stop) {
  base::SpanTimer span("refine");
  // The points are built before release_levels, since they are read from run.lattice.levels.
  RefinePoints points = build_refine_points(refine_origin(run.lattice), run.cover, run.lattice.levels);
  release_levels(run);
  return refine_start(std::move(points), stop);
}

platform::Result<FaceWork, Stopped> refine_start(RefinePoints points, StopCheck stop) {
  FaceWork work;
  const double n = static_cast<double>(points.xs.size());
  work.points = std::move(points);
  // Half the starting points, rounded up: 7 points give a limit of 4 asks for the whole pass,
  // compared in refine_faces with asked plus the new wanted points.
  work.ask_limit = base::saturate<std::uint64_t>(std::ceil(n * 0.5));
  if (!refine_faces(work, stop)) return stopped();
  return work;
}

platform::Result<void, Stopped> refine_faces(FaceWork& work, StopCheck stop) {
  RefinePoints& points = work.points;
  // The last face build is read only before this iteration (zero-marked answers): it goes before
  // the new one is made, so that the two are never held at once; its triangulation takes the
  // points added since.
  Triangulation earlier;
  if (work.last_faces) earlier = std::move(work.last_faces->triangulation);
  work.last_faces.reset();
  platform::Result<FaceSet, Stopped> built = faces_build(points, kRefineMode, stop, std::move(earlier));
  // On a stop last_faces is already empty and the iteration count is unchanged.
  if (!built) return stopped();
  FaceSet& faces = *built;
  // Counted even past kRefineIterations; cut_triangles weights a crease 1 and a junction 2, so 3
  // creases and 2 junctions give 7.
  work.iteration += 1;
  work.cut_triangles = 0;
  for (const TriangleKind kind : faces.triangle_kinds) {
    if (kind == TriangleKind::crease) work.cut_triangles += 1;
    if (kind == TriangleKind::junction) work.cut_triangles += 2;
  }

  std::vector<Candidate> first, second;
  // From the thirteenth iteration on, no triangle is tested, both lists stay empty and the pass
  // ends below with done set.
  if (work.iteration <= kRefineIterations) {
    const std::size_t n = points.xs.size();
    base::check_index(faces.triangle_kinds.size() >= faces.triangles.size() &&
                faces.triangle_faces.size() >= faces.triangles.size());
    for (std::size_t i = 0; i < faces.triangles.size(); ++i) {
      const auto& c = faces.triangles[i];
      for (const std::uint64_t p : c) base::check_index(p < n);
      const double x0 = points.xs[c[0]], y0 = points.ys[c[0]];
      const double x1 = points.xs[c[1]], y1 = points.ys[c[1]];
      const double x2 = points.xs[c[2]], y2 = points.ys[c[2]];
      // Half the absolute cross product: corners (0, 0), (2, 0), (0, 2) give 4 * 0.5 = 2.
      const double area = std::fabs((y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0)) * 0.5;
      const double cx = (x0 + x1 + x2) / 3.0;
      const double cy = (y0 + y1 + y2) / 3.0;
      const double ch = (points.hs[c[0]] + points.hs[c[1]] + points.hs[c[2]]) / 3.0;
      switch (faces.triangle_kinds[i]) {
        case TriangleKind::junction:
          // The area test comes first, so a junction under 0.5 is never recorded; a recorded one
          // is not retried even when its planes do not meet inside it.
          if (area >= 0.5 && seen_insert(work.seen, 0, c)) {
            const TriangleFaces& tf = faces.triangle_faces[i];
            if (!tf.present) base::fault("a junction's faces");
            if (const auto meet = planes_meet_in_triangle(points, c, tf.faces)) first.push_back(Candidate{meet->x, meet->y});
          }
          break;
        case TriangleKind::faceless:
          // A middle-size faceless triangle is recorded under tag 1 before its plane test, so one
          // that passes is never tested again; its centroid goes to the first list.
          if (area >= 2.0 && area < 16.0) {
            if (seen_insert(work.seen, 1, c) && face_plane_off(c, faces, points, cx, cy, ch)) {
              first.push_back(Candidate{cx, cy});
            }
          } else if (area >= 16.0) {
            std::array<std::uint64_t, 3> sorted = c;
            std::sort(sorted.begin(), sorted.end());
            if (work.seen.contains(SeenTriangle{2, sorted})) break;
            const bool off = neighbours_off_plane(points, faces, i, c);
            work.seen.insert(SeenTriangle{2, sorted});
            if (off) second.push_back(Candidate{cx, cy});
          }
          break;
        case TriangleKind::unexplained:
          // Unexplained triangles keep no seen record, so each is tested again every iteration.
          if (area >= 0.5 && face_plane_off(c, faces, points, cx, cy, ch)) second.push_back(Candidate{cx, cy});
          break;
        case TriangleKind::flat:
        case TriangleKind::crease:
          break;
      }
    }
  }

  std::vector<TerrainPoint> wanted;
  // taken removes duplicates within this iteration, since two triangles can snap to one point.
  base::HashSet<TerrainPoint> taken;
  const double ox = static_cast<double>(points.origin_x);
  const double oy = static_cast<double>(points.origin_y);
  // Returns false only when the ask limit is reached. Coordinates are rounded half to even in
  // absolute units, so 2.5 + 100 becomes 102, then made relative again for the key lookup.
  auto consider = [&](const Candidate& cand) {
    const std::int32_t ix = base::saturate<std::int32_t>(base::round_half_even(cand.x + ox));
    const std::int32_t iy = base::saturate<std::int32_t>(base::round_half_even(cand.y + oy));
    const double rx = static_cast<double>(static_cast<std::int64_t>(ix) - points.origin_x);
    const double ry = static_cast<double>(static_cast<std::int64_t>(iy) - points.origin_y);
    // Known points, points off the lattice's cells and points already wanted are skipped before
    // the limit is checked, so they never end the loops.
    if (points.point_keys.contains(half_unit_key(rx, ry))) return true;
    if (!lattice_touches(points.cell_grid, ix, iy)) return true;
    if (taken.contains(TerrainPoint{ix, iy})) return true;
    // With ask_limit 4 and asked 3, one point is added and the next new one stops both loops.
    if (work.asked + wanted.size() >= work.ask_limit) return false;
    wanted.emplace_back(ix, iy);
    taken.emplace(ix, iy);
    return true;
  };
  bool more = true;
  for (const Candidate& cand : first) {
    if (!(more = consider(cand))) break;
  }
  if (more) {
    for (const Candidate& cand : second) {
      if (!consider(cand)) break;
    }
  }

  // Kept so the next iteration can reuse its triangulation.
  work.last_faces = std::move(built).value();
  work.wanted = std::move(wanted);
  // An empty list ends the pass and drops the faces.
  if (work.wanted.empty()) {
    work.done = true;
    work.last_faces.reset();
  }
  return {};
}

}  // namespace qm::mesh
