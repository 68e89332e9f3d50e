/*
 * Builds the reference surface from the face pieces and answers height, slope and locate queries
 * against it. reference_build keeps only the point-map entries that some ring uses, numbered in
 * key order. It ear-clips each ring into triangles, then derives the distinct edges and their
 * plane angles from those triangles. Finally it files triangles, points and edges into compressed
 * cell grids and records the first point for each thousandths key. The query functions read only
 * the finished model: reference_locate scans one split cell of locate_grid, and reference_height
 * falls back to a ring search of triangle_grid.
 */
#include "mesh/reference/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "base/page_vector.hpp"

namespace qm::mesh {

namespace {

// Tolerance on the doubled signed area (cross) for the ear-clipping convexity, containment and
// flatness tests.
constexpr double kCollinear = 1e-9;
// Smallest |det| (twice a triangle's signed area) at which the barycentric weights are used rather
// than skipped.
constexpr double kDegenerate = 1e-12;
// Lowest weight that still counts as inside, so a point on or a rounding step past an edge is held
// by its triangle.
constexpr double kInside = -1e-9;

// Twice the signed xy area of o, a, b; positive when a to b turns counter-clockwise about o, e.g.
// o(0,0), a(1,0), b(0,1) gives 1.
double cross(const ReferencePoint& o, const ReferencePoint& a, const ReferencePoint& b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// An inclusive rectangle of cells.
struct CellRect {
  std::int64_t x_lo, x_hi, y_lo, y_hi;
};

// The split cells of an 8-unit cell rectangle.
CellRect split_rect(const CellRect& r, std::int32_t split) {
  // Each 8-unit cell c covers split cells c*split to c*split+split-1, e.g. split 4 and x cells
  // 2..3 give 8..15.
  return {r.x_lo * split, r.x_hi * split + split - 1, r.y_lo * split, r.y_hi * split + split - 1};
}

// Starts inverted (lo at max, hi at min), so the first corner sets every bound; an empty list
// would leave a rectangle that visits no cell.
CellRect rect_of(std::initializer_list<const ReferencePoint*> corners) {
  CellRect r{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
             std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  for (const ReferencePoint* p : corners) {
    const std::int64_t cx = cell_of((*p)[0]);
    const std::int64_t cy = cell_of((*p)[1]);
    r.x_lo = std::min(r.x_lo, cx);
    r.x_hi = std::max(r.x_hi, cx);
    r.y_lo = std::min(r.y_lo, cy);
    r.y_hi = std::max(r.y_hi, cy);
  }
  return r;
}

// Count, running sums, fill: each item registered in every cell of its rectangle clamped to the
// grid, cells column by column.
template <class RectOf>
void fill_grid(ReferenceGrid& grid, std::size_t count, RectOf rect_of_item) {
  // Two passes over the same items: the first counts per cell into offsets[cell+1] and the second
  // writes item indices. Because items are visited in ascending order, each cell's list comes out
  // ascending. Cells are numbered column by column as (cx - x0)*h + (cy - y0), matching
  // ReferenceGrid::at.
  const std::size_t cells = static_cast<std::size_t>(grid.w) * static_cast<std::size_t>(grid.h);
  grid.offsets.assign(cells + 1, 0);
  grid.items.clear();
  const std::int64_t gx_hi = static_cast<std::int64_t>(grid.x0) + grid.w - 1;
  const std::int64_t gy_hi = static_cast<std::int64_t>(grid.y0) + grid.h - 1;
  auto visit = [&](std::size_t item, auto&& body) {
    const CellRect r = rect_of_item(item);
    // Clamping to the grid drops the parts of a rectangle outside it; a rectangle wholly outside
    // visits nothing.
    const std::int64_t x_lo = std::max<std::int64_t>(r.x_lo, grid.x0);
    const std::int64_t x_hi = std::min<std::int64_t>(r.x_hi, gx_hi);
    const std::int64_t y_lo = std::max<std::int64_t>(r.y_lo, grid.y0);
    const std::int64_t y_hi = std::min<std::int64_t>(r.y_hi, gy_hi);
    for (std::int64_t cx = x_lo; cx <= x_hi; ++cx)
      for (std::int64_t cy = y_lo; cy <= y_hi; ++cy)
        body(static_cast<std::size_t>((cx - grid.x0) * grid.h + (cy - grid.y0)));
  };
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i)
    visit(i, [&](std::size_t cell) {
      ++grid.offsets[cell + 1];
      ++total;
    });
  // Offsets and item indices are stored as uint32, so the total filing count must fit.
  base::check_index(total <= std::numeric_limits<std::uint32_t>::max());
  // Running sums turn counts into start positions; counts {2, 1} in two cells give offsets {0, 2,
  // 3}.
  for (std::size_t k = 1; k <= cells; ++k) grid.offsets[k] += grid.offsets[k - 1];
  grid.items.resize(static_cast<std::size_t>(total));
  // A write cursor per cell, starting at that cell's start offset; the last offset is only the
  // end.
  std::vector<std::uint32_t> cursor(grid.offsets.begin(), grid.offsets.end() - 1);
  for (std::size_t i = 0; i < count; ++i)
    visit(i, [&](std::size_t cell) { grid.items[cursor[cell]++] = static_cast<std::uint32_t>(i); });
}

// Each triangle side becomes (lo, hi, triangle). After sorting, equal sides are adjacent, so each
// run becomes one edge and the edges come out ascending by (lo, hi).
void edges_and_angles(ReferenceModel& m) {
  struct Side {
    std::uint32_t lo, hi, t;
    auto operator<=>(const Side&) const = default;
  };
  base::PageVector<Side> sides;
  sides.reserve(m.triangles.size() * 3);
  for (std::size_t t = 0; t < m.triangles.size(); ++t) {
    const ReferenceTriangle& tri = m.triangles[t];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = tri[k];
      const std::uint32_t b = tri[(k + 1) % 3];
      sides.push_back({std::min(a, b), std::max(a, b), static_cast<std::uint32_t>(t)});
    }
  }
  std::sort(sides.begin(), sides.end());
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j].lo == sides[i].lo && sides[j].hi == sides[i].hi) ++j;
    m.edges.emplace_back(sides[i].lo, sides[i].hi);
    double angle = 0.0;
    // An angle is measured only where exactly two triangles share the side; a boundary side or one
    // shared by three or more keeps 0.
    if (j - i == 2)
      angle = normals_angle_degrees(reference_triangle_points(m, sides[i].t), reference_triangle_points(m, sides[i + 1].t));
    m.edge_angles.push_back(angle);
    i = j;
  }
}

}  // namespace

// 0.125 is division by the 8-unit cell size; floor makes negatives round down, e.g. -0.5 gives
// cell -1, not 0.
std::int32_t cell_of(double v) { return base::saturate<std::int32_t>(std::floor(v * 0.125)); }

std::int32_t split_cell_of(double v, std::int32_t split) {
  return base::saturate<std::int32_t>(std::floor(v * 0.125 * static_cast<double>(split)));
}

PositionKey position_key(double x, double y) {
  // Thousandths rounded half away from zero, e.g. x = 1.2345 gives 1235 and x = -1.2345 gives
  // -1235.
  return {base::saturate<std::int64_t>(base::round_half_away(x * 1000.0)), base::saturate<std::int64_t>(base::round_half_away(y * 1000.0))};
}

std::span<const std::uint32_t> ReferenceGrid::at(std::int64_t cx, std::int64_t cy) const {
  // Outside the grid, including the empty grid of a pointless model, no items are returned.
  if (!inside(cx, cy)) return {};
  const std::size_t k = static_cast<std::size_t>((cx - x0) * h + (cy - y0));
  return std::span<const std::uint32_t>(items).subspan(offsets[k], offsets[k + 1] - offsets[k]);
}

double Barycentric::smallest() const { return std::fmin(std::fmin(l1, l2), l3); }

// det is twice the signed area of a, b, c; l1, l2 and l3 weight a, b and c, and l3 is taken as the
// remainder so the three sum to 1. Example: a(0,0), b(1,0), c(0,1) and point (0.25, 0.25) give det
// 1, l1 0.5, l2 0.25, l3 0.25. A zero det makes the weights infinite or NaN, so callers test |det|
// first.
Barycentric barycentric(const ReferencePoint& a, const ReferencePoint& b, const ReferencePoint& c, double x, double y) {
  Barycentric w;
  w.det = (b[1] - c[1]) * (a[0] - c[0]) + (c[0] - b[0]) * (a[1] - c[1]);
  w.l1 = ((b[1] - c[1]) * (x - c[0]) + (c[0] - b[0]) * (y - c[1])) / w.det;
  w.l2 = ((c[1] - a[1]) * (x - c[0]) + (a[0] - c[0]) * (y - c[1])) / w.det;
  w.l3 = 1.0 - w.l1 - w.l2;
  return w;
}

double normals_angle_degrees(const std::array<ReferencePoint, 3>& first, const std::array<ReferencePoint, 3>& second) {
  auto unit_normal = [](const std::array<ReferencePoint, 3>& t) {
    const double ux = t[1][0] - t[0][0], uy = t[1][1] - t[0][1], uz = t[1][2] - t[0][2];
    const double vx = t[2][0] - t[0][0], vy = t[2][1] - t[0][1], vz = t[2][2] - t[0][2];
    const double nx = uy * vz - uz * vy;
    const double ny = uz * vx - ux * vz;
    const double nz = ux * vy - uy * vx;
    // The normal is flipped to point upward, so the orientation of a triangle's corners does not
    // change the angle.
    const double s = (nz + 1e-30 < 0.0) ? -1.0 : 1.0;
    // The floor on the length keeps a flat triangle's zero normal from dividing by zero.
    const double len = std::fmax(std::sqrt(nx * nx + ny * ny + nz * nz), 1e-12);
    return std::array<double, 3>{s * nx / len, s * ny / len, s * nz / len};
  };
  const auto na = unit_normal(first);
  const auto nb = unit_normal(second);
  const double dot = na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2];
  // The absolute dot product keeps the angle between 0 and 90 degrees, and fmin keeps acos within
  // its domain against rounding.
  return std::acos(std::fmin(std::fabs(dot), 1.0)) * base::kDegreesPerRadian;
}

void triangulate_ring(std::span<const ReferencePoint> points, std::vector<std::uint32_t>& ring,
                      std::vector<ReferenceTriangle>& out) {
  auto at = [&](std::uint32_t i) -> const ReferencePoint& {
    base::check_index(i < points.size());
    return points[i];
  };
  // Shoelace sum of twice the signed area; if it is negative the ring runs clockwise and is
  // reversed so every ear test can expect counter-clockwise turns.
  double area = -0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const ReferencePoint& p = at(ring[i]);
    const ReferencePoint& q = at(ring[(i + 1) % ring.size()]);
    area += p[0] * q[1] - q[0] * p[1];
  }
  if (area < 0.0) std::reverse(ring.begin(), ring.end());

  auto emit_if_not_flat = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (std::fabs(cross(at(a), at(b), at(c))) >= kCollinear) out.push_back({a, b, c});
  };

  // Each pass cuts the first ear found, removes its middle point and starts scanning again; the
  // last three points form the final triangle.
  while (ring.size() > 3) {
    const std::size_t n = ring.size();
    bool cut = false;
    for (std::size_t i = 0; i < n && !cut; ++i) {
      const std::uint32_t prev = ring[(i + n - 1) % n];
      const std::uint32_t cur = ring[i];
      const std::uint32_t next = ring[(i + 1) % n];
      const ReferencePoint& pp = at(prev);
      const ReferencePoint& pc = at(cur);
      const ReferencePoint& pn = at(next);
      // The corner must turn left by more than the tolerance; reflex and nearly straight corners
      // are never ears.
      if (!(cross(pp, pc, pn) > kCollinear)) continue;
      bool blocked = false;
      for (const std::uint32_t v : ring) {
        if (v == prev || v == cur || v == next) continue;
        const ReferencePoint& pv = at(v);
        // Any other ring point inside the candidate ear, or within the tolerance of its sides,
        // blocks the ear. The test compares indices, not positions.
        if (cross(pp, pc, pv) >= -kCollinear && cross(pc, pn, pv) >= -kCollinear && cross(pn, pp, pv) >= -kCollinear) {
          blocked = true;
          break;
        }
      }
      if (blocked) continue;
      out.push_back({prev, cur, next});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(i));
      cut = true;
    }
    // When no corner qualifies, the rest of the ring is fanned from its first point, dropping
    // nearly flat triangles.
    if (!cut) {
      for (std::size_t j = 1; j + 1 < ring.size(); ++j) emit_if_not_flat(ring[0], ring[j], ring[j + 1]);
      return;
    }
  }
  if (ring.size() == 3) emit_if_not_flat(ring[0], ring[1], ring[2]);
}

ReferenceModel reference_build(const FacePieces& pieces) {
  ReferenceModel m;

  // Kept points: the map's keys that some ring uses, in key order.
  std::vector<PointKey> keys;
  keys.reserve(pieces.points.size());
  // The map iterates in key order, so keys is sorted and lower_bound can find each ring key.
  for (const auto& [key, _] : pieces.points) keys.push_back(key);
  std::vector<std::uint8_t> used(keys.size(), 0);
  for (const FacePiece& piece : pieces.pieces)
    for (const PointKey& key : piece.ring) {
      const auto it = std::lower_bound(keys.begin(), keys.end(), key);
      base::check(it != keys.end() && *it == key, "a piece's vertex");
      used[static_cast<std::size_t>(it - keys.begin())] = 1;
    }
  {
    std::size_t kept = 0;
    auto value = pieces.points.begin();
    // Compacts keys and points in step: value walks the map in parallel with i, so a kept key's
    // point lands at the same position. Unused map points get no index at all.
    for (std::size_t i = 0; i < keys.size(); ++i, ++value) {
      if (!used[i]) continue;
      keys[kept++] = keys[i];
      m.points.push_back(value->second);
    }
    keys.resize(kept);
  }
  base::check_index(m.points.size() <= std::numeric_limits<std::uint32_t>::max());

  // Triangles, ring by ring.
  std::vector<std::uint32_t> ring;
  for (const FacePiece& piece : pieces.pieces) {
    ring.clear();
    for (const PointKey& key : piece.ring) {
      // The search runs over the compacted keys, so a ring's indices are positions in m.points.
      const auto it = std::lower_bound(keys.begin(), keys.end(), key);
      base::check(it != keys.end() && *it == key, "a piece's vertex");
      ring.push_back(static_cast<std::uint32_t>(it - keys.begin()));
    }
    triangulate_ring(m.points, ring, m.triangles);
  }
  base::check_index(m.triangles.size() <= std::numeric_limits<std::uint32_t>::max());

  edges_and_angles(m);

  // Grids: one extent of 8-unit cells over all points.
  ReferenceGrid shape;
  // With no points the grid stays 0 by 0; fill_grid then leaves a single 0 offset and no items,
  // and every lookup is empty.
  if (!m.points.empty()) {
    std::int64_t min_x = std::numeric_limits<std::int64_t>::max(), max_x = std::numeric_limits<std::int64_t>::min();
    std::int64_t min_y = min_x, max_y = max_x;
    for (const ReferencePoint& p : m.points) {
      min_x = std::min<std::int64_t>(min_x, cell_of(p[0]));
      max_x = std::max<std::int64_t>(max_x, cell_of(p[0]));
      min_y = std::min<std::int64_t>(min_y, cell_of(p[1]));
      max_y = std::max<std::int64_t>(max_y, cell_of(p[1]));
    }
    const std::int64_t w = std::max<std::int64_t>(max_x - min_x + 1, 0);
    const std::int64_t h = std::max<std::int64_t>(max_y - min_y + 1, 0);
    // A piece spans a bounded number of 64-unit cells; anything far larger is broken input.
    base::check_index(w <= std::numeric_limits<std::int32_t>::max() && h <= std::numeric_limits<std::int32_t>::max() &&
                w * h < std::int64_t{1} << 31);
    shape.x0 = static_cast<std::int32_t>(min_x);
    shape.y0 = static_cast<std::int32_t>(min_y);
    shape.w = static_cast<std::int32_t>(w);
    shape.h = static_cast<std::int32_t>(h);
  }
  // The shape grid keeps split 1, so triangle_grid uses whole 8-unit cells.
  m.triangle_grid = shape;
  fill_grid(m.triangle_grid, m.triangles.size(), [&](std::size_t i) {
    const ReferenceTriangle& t = m.triangles[i];
    return rect_of({&m.points[t[0]], &m.points[t[1]], &m.points[t[2]]});
  });

  // The probe's grids: some two to eight points a cell where the ground is dense.
  const std::int64_t cells = static_cast<std::int64_t>(shape.w) * shape.h;
  // Points per 8-unit cell choose the split; 1000 points over 50 cells give 20, so split 4.
  const std::size_t density = cells > 0 ? m.points.size() / static_cast<std::size_t>(cells) : 0;
  std::int32_t split = density >= 16 ? 4 : density >= 4 ? 2 : 1;
  const auto fits = [&](std::int64_t k) {
    const std::int64_t lo = std::int64_t{shape.x0} * k, hi = (std::int64_t{shape.x0} + shape.w) * k;
    const std::int64_t low = std::int64_t{shape.y0} * k, high = (std::int64_t{shape.y0} + shape.h) * k;
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min(), kMax = std::numeric_limits<std::int32_t>::max();
    // The split-cell count must stay under 2^31 and the scaled bounds (hi being one past the last
    // cell) within int32; otherwise split is halved, down to 1.
    return cells * k * k < std::int64_t{1} << 31 && lo >= kMin && low >= kMin && hi <= kMax && high <= kMax;
  };
  while (split > 1 && !fits(split)) split /= 2;
  ReferenceGrid fine = shape;
  fine.split = split;
  fine.x0 = shape.x0 * split;
  fine.y0 = shape.y0 * split;
  fine.w = shape.w * split;
  fine.h = shape.h * split;
  m.point_grid = fine;
  m.edge_grid = fine;
  m.locate_grid = fine;
  // A split-cell range from the margin-widened box, never leaving the 8-unit cells of the
  // unwidened box. Example: split 2 and box8 x 3..3 give cells 6..7; x_lo 24.0 gives
  // split_cell_of(23.99, 2) = 5, so the low bound stays 6.
  const auto widened = [split](const CellRect& box8, double x_lo, double x_hi, double y_lo, double y_hi) {
    const CellRect within = split_rect(box8, split);
    return CellRect{std::max<std::int64_t>(within.x_lo, split_cell_of(x_lo - kGridMargin, split)),
                    std::min<std::int64_t>(within.x_hi, split_cell_of(x_hi + kGridMargin, split)),
                    std::max<std::int64_t>(within.y_lo, split_cell_of(y_lo - kGridMargin, split)),
                    std::min<std::int64_t>(within.y_hi, split_cell_of(y_hi + kGridMargin, split))};
  };
  fill_grid(m.locate_grid, m.triangles.size(), [&](std::size_t i) {
    const ReferenceTriangle& t = m.triangles[i];
    const ReferencePoint& a = m.points[t[0]];
    const ReferencePoint& b = m.points[t[1]];
    const ReferencePoint& c = m.points[t[2]];
    const CellRect box8 = rect_of({&a, &b, &c});
    const double x_lo = std::fmin(std::fmin(a[0], b[0]), c[0]), x_hi = std::fmax(std::fmax(a[0], b[0]), c[0]);
    const double y_lo = std::fmin(std::fmin(a[1], b[1]), c[1]), y_hi = std::fmax(std::fmax(a[1], b[1]), c[1]);
    // The inside test's rounding, over twice the area, keeps a held point within the margin of the
    // box when the triangle is not thin for its size and place.
    const double extent = std::fmax(x_hi - x_lo, y_hi - y_lo) + 16.0;
    const double size = std::fmax(std::fmax(std::fabs(x_lo), std::fabs(x_hi)), std::fmax(std::fabs(y_lo), std::fabs(y_hi))) + 16.0;
    // A thin triangle, or one whose area is NaN (the negated test catches it), is filed in every
    // split cell of its whole 8-unit box.
    if (!(std::fabs(cross(a, b, c)) >= 1e-6 * extent * size)) return split_rect(box8, split);
    return widened(box8, x_lo, x_hi, y_lo, y_hi);
  });
  fill_grid(m.point_grid, m.points.size(), [&](std::size_t i) {
    // Each point goes in exactly one split cell, the one holding its position.
    const std::int64_t cx = split_cell_of(m.points[i][0], split);
    const std::int64_t cy = split_cell_of(m.points[i][1], split);
    return CellRect{cx, cx, cy, cy};
  });
  fill_grid(m.edge_grid, m.edges.size(), [&](std::size_t i) {
    const ReferencePoint& p = m.points[m.edges[i].first];
    const ReferencePoint& q = m.points[m.edges[i].second];
    return widened(rect_of({&p, &q}), std::fmin(p[0], q[0]), std::fmax(p[0], q[0]), std::fmin(p[1], q[1]),
                   std::fmax(p[1], q[1]));
  });

  // The first point of every thousandths key.
  m.vertex_index.reserve(m.points.size());
  // try_emplace keeps the lowest index for a key, since points are visited in ascending order.
  for (std::size_t i = 0; i < m.points.size(); ++i)
    m.vertex_index.try_emplace(position_key(m.points[i][0], m.points[i][1]), static_cast<std::uint32_t>(i));
  return m;
}

const ReferencePoint& reference_point(const ReferenceModel& model, std::uint32_t index) {
  base::check_index(index < model.points.size());
  return model.points[index];
}

std::array<ReferencePoint, 3> reference_triangle_points(const ReferenceModel& model, std::uint32_t triangle) {
  base::check_index(triangle < model.triangles.size());
  const ReferenceTriangle& t = model.triangles[triangle];
  return {reference_point(model, t[0]), reference_point(model, t[1]), reference_point(model, t[2])};
}

std::optional<std::uint32_t> reference_locate(const ReferenceModel& model, double x, double y) {
  const ReferenceGrid& grid = model.locate_grid;
  // Only the point's own split cell is scanned, in ascending triangle order, so the
  // lowest-numbered holding triangle wins.
  for (const std::uint32_t t : grid.at(split_cell_of(x, grid.split), split_cell_of(y, grid.split))) {
    const auto c = reference_triangle_points(model, t);
    const Barycentric w = barycentric(c[0], c[1], c[2], x, y);
    if (std::fabs(w.det) < kDegenerate) continue;
    if (w.smallest() >= kInside) return t;
  }
  return std::nullopt;
}

std::optional<double> reference_height_at(const ReferenceModel& model, double x, double y) {
  const auto t = reference_locate(model, x, y);
  if (!t) return std::nullopt;
  const auto c = reference_triangle_points(model, *t);
  const Barycentric w = barycentric(c[0], c[1], c[2], x, y);
  if (std::fabs(w.det) < kDegenerate) return std::nullopt;
  // The plane height is the weight-blended corner heights.
  return w.l1 * c[0][2] + w.l2 * c[1][2] + w.l3 * c[2][2];
}

double reference_height(const ReferenceModel& model, double x, double y) {
  if (const auto z = reference_height_at(model, x, y)) return *z;
  const std::int64_t cx = cell_of(x);
  const std::int64_t cy = cell_of(y);
  bool have_best = false;
  double best_distance = 0.0;
  double best_height = std::numeric_limits<double>::quiet_NaN();
  // Searches square rings of 8-unit cells, r = 0 to 4, visiting only the border cells at Chebyshev
  // distance r.
  for (std::int64_t r = 0; r <= 4; ++r) {
    for (std::int64_t gx = cx - r; gx <= cx + r; ++gx) {
      for (std::int64_t gy = cy - r; gy <= cy + r; ++gy) {
        if (std::max(std::abs(gx - cx), std::abs(gy - cy)) != r) continue;
        for (const std::uint32_t t : model.triangle_grid.at(gx, gy)) {
          const auto c = reference_triangle_points(model, t);
          const Barycentric w = barycentric(c[0], c[1], c[2], x, y);
          double distance = std::numeric_limits<double>::infinity();
          double height = std::numeric_limits<double>::quiet_NaN();
          // Inside a triangle the distance is 0 and the height comes from its plane. Otherwise the
          // nearest point on each side is taken, with the height interpolated along that side.
          if (std::fabs(w.det) >= kDegenerate && w.smallest() >= 0.0) {
            distance = 0.0;
            height = w.l1 * c[0][2] + w.l2 * c[1][2] + w.l3 * c[2][2];
          } else {
            for (int k = 0; k < 3; ++k) {
              const ReferencePoint& p = c[k];
              const ReferencePoint& q = c[(k + 1) % 3];
              const double dx = q[0] - p[0];
              const double dy = q[1] - p[1];
              const double len = dx * dx + dy * dy;
              double s = 0.0;
              if (len > 0.0) s = std::clamp(((x - p[0]) * dx + (y - p[1]) * dy) / len, 0.0, 1.0);
              const double d = std::hypot(p[0] + s * dx - x, p[1] + s * dy - y);
              if (d < distance) {
                distance = d;
                height = p[2] + s * (q[2] - p[2]);
              }
            }
          }
          // Strict less keeps the first triangle met among equally near ones.
          if (!have_best || distance < best_distance) {
            have_best = true;
            best_distance = distance;
            best_height = height;
          }
        }
      }
    }
    // A triangle is filed in every cell of its box, so any triangle found in a later ring is at
    // least 8r away. A best distance within 8r therefore cannot be beaten. At r = 0 only a
    // containing triangle stops the search.
    if (have_best && best_distance <= 8.0 * static_cast<double>(r)) break;
  }
  return have_best ? best_height : std::numeric_limits<double>::quiet_NaN();
}

std::optional<std::pair<double, double>> reference_slope_at(const ReferenceModel& model, double x, double y) {
  const auto t = reference_locate(model, x, y);
  if (!t) return std::nullopt;
  const auto c = reference_triangle_points(model, *t);
  const ReferencePoint& p = c[0];
  const ReferencePoint& q = c[1];
  const ReferencePoint& r = c[2];
  // Cramer's rule over the same doubled area that barycentric uses. Example: p(0,0,0), q(1,0,1),
  // r(0,1,2) give det 1, dz/dx 1 and dz/dy 2, the plane z = x + 2y.
  const double det = (p[0] - r[0]) * (q[1] - r[1]) + (p[1] - r[1]) * (r[0] - q[0]);
  if (std::fabs(det) < kDegenerate) return std::nullopt;
  const double dzdx = (p[2] * (q[1] - r[1]) + q[2] * (r[1] - p[1]) + r[2] * (p[1] - q[1])) / det;
  const double dzdy = (p[2] * (r[0] - q[0]) + q[2] * (p[0] - r[0]) + r[2] * (q[0] - p[0])) / det;
  return std::pair{dzdx, dzdy};
}

}  // namespace qm::mesh
