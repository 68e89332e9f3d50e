#include "mesh/twostage/deviation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fault.hpp"

namespace qm::mesh {

namespace {

// Clearance from fixed edges within which a feature is passed over.
constexpr double kFixedClearance = 0.001;

// An inclusive range of a grid's cells along one axis.
struct CellRange {
  std::int64_t lo, hi;
};

// The cells of a grid within `margin` of [lo, hi], kept within the 8-unit cells `within` (in 8-unit
// cells): a probe looks at no item that the 8-unit cells of the triangle's box do not hold.
CellRange split_range(const ReferenceGrid& grid, double lo, double hi, double margin, CellRange within) {
  return {std::max<std::int64_t>(within.lo * grid.split, split_cell_of(lo - margin, grid.split)),
          std::min<std::int64_t>(within.hi * grid.split + grid.split - 1, split_cell_of(hi + margin, grid.split))};
}

// The visit of the cells of a rectangle that lie inside a grid, x outer, y inner.
template <class Visit>
void for_grid_cells(const ReferenceGrid& grid, CellRange xs, CellRange ys, Visit&& visit) {
  const std::int64_t x_lo = std::max<std::int64_t>(xs.lo, grid.x0);
  const std::int64_t x_hi = std::min<std::int64_t>(xs.hi, static_cast<std::int64_t>(grid.x0) + grid.w - 1);
  const std::int64_t y_lo = std::max<std::int64_t>(ys.lo, grid.y0);
  const std::int64_t y_hi = std::min<std::int64_t>(ys.hi, static_cast<std::int64_t>(grid.y0) + grid.h - 1);
  for (std::int64_t cx = x_lo; cx <= x_hi; ++cx)
    for (std::int64_t cy = y_lo; cy <= y_hi; ++cy) visit(grid.at(cx, cy));
}

// The edges filed in the cells that the side s-e, widened by the margin, passes through (column
// by column), within the 8-unit cells of the triangle's box, cell by cell: an edge filed in several
// of them comes as often. Every edge that the crossing test can pass is filed in one of them (the
// grid files an edge in the cells of its box widened by the same margin).
void side_edges(const ReferenceGrid& grid, const Point3& s, const Point3& e, CellRange xs8, CellRange ys8,
                std::vector<std::uint32_t>& out) {
  out.clear();
  const double m = kGridMargin;
  const CellRange xs = split_range(grid, std::fmin(s[0], e[0]), std::fmax(s[0], e[0]), m, xs8);
  const CellRange all_ys = split_range(grid, std::fmin(s[1], e[1]), std::fmax(s[1], e[1]), m, ys8);
  const double dx = e[0] - s[0];
  const double dy = e[1] - s[1];
  const double width = 8.0 / static_cast<double>(grid.split);
  const auto add = [&](std::span<const std::uint32_t> items) { out.insert(out.end(), items.begin(), items.end()); };
  // A side that is nearly upright, or short, takes the cells of its whole box.
  if (!(std::fabs(dx) > width) || xs.lo == xs.hi) {
    for_grid_cells(grid, xs, all_ys, add);
  } else {
    const double slope = dy / dx;
    for (std::int64_t cx = xs.lo; cx <= xs.hi; ++cx) {
      // The side's heights over this column, widened by the margin (and by one more, against the
      // rounding of the slope).
      const double left = std::fmax(std::fmin(s[0], e[0]), static_cast<double>(cx) * width - m);
      const double right = std::fmin(std::fmax(s[0], e[0]), static_cast<double>(cx + 1) * width + m);
      const double y_left = s[1] + (left - s[0]) * slope;
      const double y_right = s[1] + (right - s[0]) * slope;
      CellRange ys = split_range(grid, std::fmin(y_left, y_right), std::fmax(y_left, y_right), 2.0 * m, ys8);
      ys.lo = std::max(ys.lo, all_ys.lo);
      ys.hi = std::min(ys.hi, all_ys.hi);
      for_grid_cells(grid, CellRange{cx, cx}, ys, add);
    }
  }
}

// Whether point v at (x, y) comes before point w at (vx, vy) in the order of the 8-unit cells (x
// outer, y inner), then of the index: the order in which an earlier point wins a tie.
bool before_in_cells(std::uint32_t v, const ReferencePoint& p, std::uint32_t w, const ReferencePoint& q) {
  const std::int32_t pcx = cell_of(p[0]), qcx = cell_of(q[0]);
  if (pcx != qcx) return pcx < qcx;
  const std::int32_t pcy = cell_of(p[1]), qcy = cell_of(q[1]);
  if (pcy != qcy) return pcy < qcy;
  return v < w;
}

// The probe; `passed_over(x, y)` tells whether a candidate that would become the best is skipped.
// The worst crossing is the first worst one over the sides in order, each side's edges ascending
// (a side's edges come unsorted and repeated: of equal errors on one side the lower edge wins);
// the worst point the first worst one in the order of the 8-unit cells of the triangle's box, x
// outer, y inner, each cell's points ascending.
template <class PassedOver>
Deviation probe(const ReferenceModel& model, const Point3& a, const Point3& b, const Point3& c,
                std::vector<std::uint32_t>& scratch, PassedOver&& passed_over) {
  Deviation none;
  const double det = (a[0] - c[0]) * (b[1] - c[1]) + (a[1] - c[1]) * (c[0] - b[0]);
  if (std::fabs(det) < 1e-12) return none;

  const double min_x = std::fmin(std::fmin(a[0], b[0]), c[0]);
  const double max_x = std::fmax(std::fmax(a[0], b[0]), c[0]);
  const double min_y = std::fmin(std::fmin(a[1], b[1]), c[1]);
  const double max_y = std::fmax(std::fmax(a[1], b[1]), c[1]);
  const CellRange xs8{cell_of(min_x), cell_of(max_x)};
  const CellRange ys8{cell_of(min_y), cell_of(max_y)};

  Deviation crossing = none;
  const Point3* corners[3] = {&a, &b, &c};
  for (int side = 0; side < 3; ++side) {
    const Point3& s = *corners[side];
    const Point3& e = *corners[(side + 1) % 3];
    side_edges(model.edge_grid, s, e, xs8, ys8, scratch);
    const double dx = e[0] - s[0];
    const double dy = e[1] - s[1];
    bool found_on_side = false;  // whether the crossing so far lies on this side
    for (const std::uint32_t edge : scratch) {
      base::check_index(edge < model.edges.size());
      const ReferencePoint& p = reference_point(model, model.edges[edge].first);
      const ReferencePoint& q = reference_point(model, model.edges[edge].second);
      const double fx = q[0] - p[0];
      const double fy = q[1] - p[1];
      const double den = dx * fy - dy * fx;
      if (!(std::fabs(den) > 1e-12)) continue;
      const double wx = p[0] - s[0];
      const double wy = p[1] - s[1];
      const double t = (wx * fy - wy * fx) / den;
      const double u = (wx * dy - wy * dx) / den;
      if (!(t > 1e-9 && t < 0.999999999 && u >= 0.0 && u <= 1.0)) continue;
      const double z_ref = p[2] + u * (q[2] - p[2]);
      const double error = std::fabs((s[2] + t * (e[2] - s[2])) - z_ref);
      if (!(error > crossing.error) && !(found_on_side && error == crossing.error && edge < crossing.index)) continue;
      const double x = s[0] + t * dx;
      const double y = s[1] + t * dy;
      if (passed_over(x, y)) continue;
      crossing = Deviation{error, x, y, z_ref, Deviation::kCrossing, edge};
      found_on_side = true;
    }
  }

  Deviation point = none;
  double point_error = -1.0;
  const ReferenceGrid& points = model.point_grid;
  // A point outside the triangle by more than the margin fails the inside test, unless the
  // triangle is so thin for its size that the test's rounding passes any point of its cells.
  const double extent = std::fmax(max_x - min_x, max_y - min_y) + 16.0;
  const double size = std::fmax(std::fmax(std::fabs(min_x), std::fabs(max_x)), std::fmax(std::fabs(min_y), std::fabs(max_y))) + 16.0;
  const double margin = std::fabs(det) >= 1e-6 * extent * size ? kGridMargin : std::numeric_limits<double>::infinity();
  const CellRange point_xs = split_range(points, min_x, max_x, margin, xs8);
  const CellRange point_ys = split_range(points, min_y, max_y, margin, ys8);
  for_grid_cells(points, point_xs, point_ys, [&](std::span<const std::uint32_t> items) {
    for (const std::uint32_t v : items) {
      const ReferencePoint& r = reference_point(model, v);
      const double la = ((b[1] - c[1]) * (r[0] - c[0]) + (c[0] - b[0]) * (r[1] - c[1])) / det;
      const double lb = ((c[1] - a[1]) * (r[0] - c[0]) + (a[0] - c[0]) * (r[1] - c[1])) / det;
      const double lc = 1.0 - la - lb;
      if (!(la >= -1e-9 && lb >= -1e-9 && lc >= -1e-9)) continue;
      const double error = std::fabs(la * a[2] + lb * b[2] + lc * c[2] - r[2]);
      if (!(error > point_error) &&
          !(error == point_error && before_in_cells(v, r, point.index, reference_point(model, point.index))))
        continue;
      if (passed_over(r[0], r[1])) continue;
      point_error = error;
      point = Deviation{error, r[0], r[1], r[2], Deviation::kPoint, v};
    }
  });

  if (point.kind == Deviation::kPoint && point.error >= crossing.error - 1e-6) return point;
  return crossing;
}

}  // namespace

Deviation probe_triangle(const ReferenceModel& model, const Point3& a, const Point3& b, const Point3& c,
                         std::vector<std::uint32_t>& scratch) {
  return probe(model, a, b, c, scratch, [](double, double) { return false; });
}

Deviation check_triangle(const TwostageMesh& mesh, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                         std::vector<std::uint32_t>& scratch) {
  const std::size_t n = mesh.positions.size();
  base::check_index(a < n && b < n && c < n && mesh.fixed.size() == n);
  base::check(mesh.reference != nullptr, "a working mesh's reference");
  const Point3& pa = mesh.positions[a];
  const Point3& pb = mesh.positions[b];
  const Point3& pc = mesh.positions[c];
  if (mesh.fixed[a] == 0 && mesh.fixed[b] == 0 && mesh.fixed[c] == 0)
    return probe_triangle(*mesh.reference, pa, pb, pc, scratch);
  return probe(*mesh.reference, pa, pb, pc, scratch,
               [&](double x, double y) { return edges_near(mesh, x, y, kFixedClearance); });
}

Deviation triangle_deviation(const TwostageMesh& mesh, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                             DeviationMemo& memo, std::vector<std::uint32_t>& scratch) {
  DeviationKey key{a, b, c};
  std::sort(key.begin(), key.end());
  if (const Deviation* known = memo.find(key)) return *known;
  const Deviation d = check_triangle(mesh, key[0], key[1], key[2], scratch);
  memo.try_emplace(key, d);
  return d;
}

}  // namespace qm::mesh
