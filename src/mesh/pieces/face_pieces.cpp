// The face pieces: cut (triangles into polygons on one face each), linear (loose triangles into
// groups on a common plane) and split (points on a polygon's edges inserted into them).
#include "mesh/pieces/face_pieces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "base/page_vector.hpp"
#include "base/span.hpp"
#include "mesh/grid/dense_table.hpp"
#include "mesh/pieces/face_pieces_stages.hpp"

namespace qm::mesh {

namespace face_pieces_stages {

namespace {

// Marks a sample not yet numbered. The check in add keeps every point number below this value.
constexpr std::uint32_t kNoPoint = std::numeric_limits<std::uint32_t>::max();

// All three arrays are checked, because they may differ in length and each is indexed by i.
void check_sample(const RefinePoints& work, std::uint64_t i) {
  base::check_index(i < work.xs.size() && i < work.ys.size() && i < work.hs.size());
}

// The points of the cut by key, each numbered once; the first value given for a key stays.
class PointStore {
 public:
  // sample_ids_ is sized to the shortest array, so any i passing check_sample also indexes it.
  PointStore(const RefinePoints& work, PieceWork& out) : work_(work), out_(out) {
    sample_ids_.assign(std::min({work.xs.size(), work.ys.size(), work.hs.size()}), kNoPoint);
  }

  // Sample i, with its position and height.
  std::uint32_t sample(std::uint64_t i) {
    check_sample(work_, i);
    std::uint32_t& id = sample_ids_[i];
    // A sample is numbered on first use only; later calls return the same number, so neighbouring
    // triangles share corner points.
    if (id == kNoPoint) id = add(PointKey::sample(i), {work_.xs[i], work_.ys[i], work_.hs[i]});
    return id;
  }

  // The point on the edge a-b where the planes of faces A and B cross (an end of the edge when the
  // crossing is at or within 0.02 of it, or the planes are within 0.05 there).
  std::uint32_t crossing(std::uint64_t a, std::uint64_t b, std::uint32_t face_a, std::uint32_t face_b) {
    check_sample(work_, a);
    check_sample(work_, b);
    const double xa = work_.xs[a], ya = work_.ys[a], xb = work_.xs[b], yb = work_.ys[b];
    // da and db are face A's plane height minus face B's at each end. The planes cross where this
    // difference reaches zero.
    const double da = plane_height(work_, face_a, xa, ya) - plane_height(work_, face_b, xa, ya);
    const double db = plane_height(work_, face_a, xb, yb) - plane_height(work_, face_b, xb, yb);
    if (std::fabs(da) <= 0.05) return sample(a);
    if (std::fabs(db) <= 0.05) return sample(b);
    // t is the linear zero of the difference, clamped to the edge. Example: da = 1, db = -3 gives
    // t = 0.25. Equal differences mean parallel planes, and the midpoint is taken.
    double t = da == db ? 0.5 : da / (da - db);
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const double length = std::hypot(xb - xa, yb - ya);
    // A crossing within 0.02 units of an end snaps to that end's sample, so no sliver point is
    // created next to a corner.
    if (t * length <= 0.02) return sample(a);
    if ((1.0 - t) * length <= 0.02) return sample(b);
    const PointKey key = PointKey::crossing(a, b);
    // A key already stored reuses its point, so the position is computed only once for that key.
    const auto [it, fresh] = crossing_ids_.try_emplace(std::pair{key.first, key.second}, kNoPoint);
    if (fresh) {
      const double x = xa + t * (xb - xa);
      const double y = ya + t * (yb - ya);
      // The height is taken from face_a's plane; on a crossing both planes agree there up to
      // rounding.
      it->second = add(key, {x, y, plane_height(work_, face_a, x, y)});
    }
    return it->second;
  }

  // The junction point of triangle t (one per triangle).
  std::uint32_t junction(std::uint64_t t, const std::array<double, 3>& value) { return add(PointKey::junction(t), value); }

 private:
  std::uint32_t add(const PointKey& key, const std::array<double, 3>& value) {
    // Checked before the push, so a point number never reaches kNoPoint.
    base::check(out_.keys.size() < kNoPoint, "point numbers fit 32 bits");
    out_.keys.push_back(key);
    out_.values.push_back(value);
    return static_cast<std::uint32_t>(out_.keys.size() - 1);
  }

  const RefinePoints& work_;
  PieceWork& out_;
  std::vector<std::uint32_t> sample_ids_;
  base::HashMap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> crossing_ids_;
};

// Appends the ring without cyclic repeats as a piece of the owner, unless fewer than three points
// are left.
void add_piece(PieceWork& out, PieceOwner owner, const std::uint32_t* ring, std::size_t n) {
  if (n == 0) return;
  std::size_t p = 0;
  while (p < n && ring[p] == ring[(p + n - 1) % n]) ++p;
  if (p == n) return;  // all points equal
  const std::size_t start = out.ring_ids.size();
  out.ring_ids.push_back(ring[p]);
  for (std::size_t j = p + 1; j < n; ++j) {
    if (ring[j] != ring[j - 1]) out.ring_ids.push_back(ring[j]);
  }
  // A ring that collapses below three points is rolled back, leaving owners and ring_starts
  // untouched.
  if (out.ring_ids.size() - start < 3) {
    out.ring_ids.resize(start);
    return;
  }
  out.owners.push_back(owner);
  // ring_starts holds end offsets, so piece r spans ring_starts[r] to ring_starts[r + 1].
  out.ring_starts.push_back(out.ring_ids.size());
}

}  // namespace

PieceWork cut(const RefinePoints& work, const FaceSet& faces) {
  base::SpanTimer span("faces.pieces.cut");
  // Only triangles present in all three arrays are cut.
  const std::size_t count = std::min({faces.triangles.size(), faces.triangle_kinds.size(), faces.triangle_faces.size()});
  PieceWork out;
  out.owners.reserve(count + count / 4);
  out.ring_starts.reserve(count + count / 4 + 1);
  // The leading 0 makes ring_starts one longer than owners, so ring r spans ring_starts[r] to
  // ring_starts[r + 1].
  out.ring_starts.push_back(0);
  out.ring_ids.reserve(3 * count + count / 2);
  PointStore store(work, out);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& tri = faces.triangles[i];
    // Every corner is checked before xs and ys are read below.
    for (const std::uint64_t p : tri) check_sample(work, p);
    const TriangleFaces& tf = faces.triangle_faces[i];
    std::array<std::uint64_t, 3> v = tri;
    std::array<std::uint32_t, 3> f = tf.faces;
    const double xa = work.xs[v[0]], ya = work.ys[v[0]];
    // The condition holds when the cross product of (v1 - v0) and (v2 - v0) is negative, that is
    // when the triangle is clockwise. Swapping makes it counter-clockwise, and the faces move with
    // their corners so f[k] stays v[k]'s face.
    if ((work.ys[v[1]] - ya) * (work.xs[v[2]] - xa) > (work.xs[v[1]] - xa) * (work.ys[v[2]] - ya)) {
      std::swap(v[1], v[2]);
      std::swap(f[1], f[2]);
    }
    switch (faces.triangle_kinds[i]) {
      case TriangleKind::faceless:
      case TriangleKind::unexplained: {
        const std::uint32_t ring[3] = {store.sample(v[0]), store.sample(v[1]), store.sample(v[2])};
        // The owner is numbered by triangle index for now; linear later renumbers it by group.
        add_piece(out, PieceOwner::loose(i), ring, 3);
        break;
      }
      case TriangleKind::flat: {
        if (!tf.present) base::fault("a flat triangle's face");
        const std::uint32_t ring[3] = {store.sample(v[0]), store.sample(v[1]), store.sample(v[2])};
        add_piece(out, PieceOwner::face(f[0]), ring, 3);
        break;
      }
      case TriangleKind::crease: {
        if (!tf.present) base::fault("a crease's faces");
        // A crease spans two faces, lo and hi. Corners go to their face's ring in order, and each
        // edge whose face changes adds its crossing to both rings. Example: f = {A, A, B} gives
        // low {v0, v1, x12, x20} and high {x12, v2, x20}.
        const std::uint32_t lo = std::min({f[0], f[1], f[2]});
        const std::uint32_t hi = std::max({f[0], f[1], f[2]});
        // Six slots hold the three corners plus at most three crossings.
        std::uint32_t low[6], high[6];
        std::size_t nl = 0, nh = 0;
        for (int k = 0; k < 3; ++k) {
          const auto ku = static_cast<std::size_t>(k), next = static_cast<std::size_t>((k + 1) % 3);
          const std::uint32_t corner = store.sample(v[ku]);
          if (f[ku] == lo) {
            low[nl++] = corner;
          } else {
            high[nh++] = corner;
          }
          if (f[ku] != f[next]) {
            const std::uint32_t x = store.crossing(v[ku], v[next], lo, hi);
            low[nl++] = x;
            high[nh++] = x;
          }
        }
        add_piece(out, PieceOwner::face(lo), low, nl);
        add_piece(out, PieceOwner::face(hi), high, nh);
        break;
      }
      case TriangleKind::junction: {
        if (!tf.present) base::fault("a junction's faces");
        const auto meet = planes_meet_in_triangle(work, tri, tf.faces);
        if (!meet) base::fault("a junction's point");
        // The junction takes its height from f[0]'s plane.
        const std::uint32_t j = store.junction(i, {meet->x, meet->y, plane_height(work, f[0], meet->x, meet->y)});
        const std::uint32_t x01 = store.crossing(v[0], v[1], f[0], f[1]);
        const std::uint32_t x12 = store.crossing(v[1], v[2], f[1], f[2]);
        const std::uint32_t x20 = store.crossing(v[2], v[0], f[2], f[0]);
        const std::uint32_t v0 = store.sample(v[0]);
        const std::uint32_t v1 = store.sample(v[1]);
        const std::uint32_t v2 = store.sample(v[2]);
        // Each face gets a quadrilateral: its corner, the crossing on its outgoing edge, the
        // junction, and the crossing on its incoming edge. This keeps the counter-clockwise order.
        // A crossing snapped to a corner repeats a point, and add_piece removes it.
        const std::uint32_t r0[4] = {v0, x01, j, x20}, r1[4] = {v1, x12, j, x01}, r2[4] = {v2, x20, j, x12};
        add_piece(out, PieceOwner::face(f[0]), r0, 4);
        add_piece(out, PieceOwner::face(f[1]), r1, 4);
        add_piece(out, PieceOwner::face(f[2]), r2, 4);
        break;
      }
    }
  }
  return out;
}

// Loose pieces joined, edge to edge, into groups whose corners lie within 0.05 of the plane through
// the group's first piece's first three corners.
void linear(PieceWork& pieces) {
  base::SpanTimer span("faces.pieces.linear");
  const std::size_t count = pieces.piece_count();
  std::vector<std::uint32_t> loose;
  for (std::size_t r = 0; r < count; ++r) {
    if (pieces.owners[r].kind == PieceOwner::Kind::loose) loose.push_back(static_cast<std::uint32_t>(r));
  }
  if (loose.empty()) return;
  // Piece numbers are stored as 32 bits in EdgeEntry.piece.
  base::check(count < kNoPoint, "piece numbers fit 32 bits");
  // (edge, piece) for every edge of a loose ring, the edge as its two point numbers, smaller first.
  struct EdgeEntry {
    std::uint64_t edge;
    std::uint32_t piece;
  };
  // Packs the two point numbers, smaller one high, into one key, so both directions of an edge
  // match. Example: (7, 3) gives (3 << 32) | 7.
  auto edge_of = [](std::uint32_t a, std::uint32_t b) {
    return a < b ? (std::uint64_t{a} << 32) | b : (std::uint64_t{b} << 32) | a;
  };
  base::PageVector<EdgeEntry> by_edge;
  for (const std::uint32_t r : loose) {
    const std::size_t s = pieces.ring_starts[r], n = pieces.ring_starts[r + 1] - s;
    for (std::size_t j = 0; j < n; ++j) {
      by_edge.push_back(EdgeEntry{edge_of(pieces.ring_ids[s + (j + n - 1) % n], pieces.ring_ids[s + j]), r});
    }
  }
  // Sorting by edge, then piece, makes each edge's pieces one contiguous run that lower_bound
  // finds.
  std::sort(by_edge.begin(), by_edge.end(),
            [](const EdgeEntry& a, const EdgeEntry& b) { return a.edge != b.edge ? a.edge < b.edge : a.piece < b.piece; });

  constexpr std::uint64_t kNoGroup = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> group(count, kNoGroup);
  std::vector<std::uint32_t> stack;
  const auto& at = pieces.values;
  // Each loose piece not yet grouped seeds a group numbered by its own piece index.
  for (const std::uint32_t r : loose) {
    if (group[r] != kNoGroup) continue;
    // Set before the plane test, so a seed whose first three corners are collinear in xy stays a
    // group of its own.
    group[r] = r;
    const std::uint32_t* seed = &pieces.ring_ids[pieces.ring_starts[r]];
    const auto& p0 = at[seed[0]];
    const auto& p1 = at[seed[1]];
    const auto& p2 = at[seed[2]];
    const double x0 = p0[0], y0 = p0[1], h0 = p0[2];
    const double x1 = p1[0], y1 = p1[1], h1 = p1[2];
    const double x2 = p2[0], y2 = p2[1], h2 = p2[2];
    const double det = (x0 - x2) * (y1 - y2) + (y0 - y2) * (x2 - x1);
    if (std::fabs(det) < 1e-12) continue;
    // a, b and c solve h = c + a·x + b·y through the seed's first three corners by Cramer's rule.
    // Example: (0,0,1), (1,0,3), (0,1,1) give det 1, a = 2, b = 0, c = 1.
    const double a = (h0 * (y1 - y2) + h1 * (y2 - y0) + h2 * (y0 - y1)) / det;
    const double b = (h0 * (x2 - x1) + h1 * (x0 - x2) + h2 * (x1 - x0)) / det;
    const double c = h0 - a * x0 - b * y0;
    stack.assign(1, r);
    // Depth-first flood over shared edges. The plane stays the seed's, so a chain of slightly
    // tilted pieces cannot drift away from it.
    while (!stack.empty()) {
      const std::uint32_t q = stack.back();
      stack.pop_back();
      const std::size_t qs = pieces.ring_starts[q], qn = pieces.ring_starts[q + 1] - qs;
      for (std::size_t j = 0; j < qn; ++j) {
        const std::uint64_t edge = edge_of(pieces.ring_ids[qs + (j + qn - 1) % qn], pieces.ring_ids[qs + j]);
        auto it = std::lower_bound(by_edge.begin(), by_edge.end(), edge,
                                   [](const EdgeEntry& e, std::uint64_t key) { return e.edge < key; });
        // Only loose pieces were put in by_edge, so face pieces never join a group.
        for (; it != by_edge.end() && it->edge == edge; ++it) {
          const std::uint32_t s = it->piece;
          if (group[s] != kNoGroup) continue;
          bool on_plane = true;
          for (std::size_t k = pieces.ring_starts[s]; k < pieces.ring_starts[s + 1] && on_plane; ++k) {
            const auto& p = at[pieces.ring_ids[k]];
            on_plane = std::fabs(c + a * p[0] + b * p[1] - p[2]) <= 0.05;
          }
          // A piece rejected here stays ungrouped; it may still join through another edge of the
          // group or seed its own group later.
          if (!on_plane) continue;
          group[s] = r;
          stack.push_back(s);
        }
      }
    }
  }
  // Each loose owner now carries its group's seed piece index instead of its triangle index.
  for (const std::uint32_t r : loose) pieces.owners[r] = PieceOwner::loose(group[r]);
}

namespace {


// The number of cells from lo to hi, both included (saturated).
std::int64_t extent(std::int64_t lo, std::int64_t hi) {
  // Subtracting as unsigned avoids signed overflow and gives the right distance whenever hi >= lo.
  // Example: lo = -2, hi = 3 gives d = 5 and a result of 6.
  const std::uint64_t d = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return d >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(d) + 1;
}

// Coordinates are copied in, so visit can test points without reaching back into the values.
struct CellEntry {
  std::uint32_t id;
  double x, y;
};

// The points of the rings by square cells: they only find candidates, so any cell size gives the
// same answers. Cells are as small as keeps about one point per cell (1 to 8 units); over a box
// with too few points for a dense table the cells are 8 units and hashed.
class CellIndex {
 public:
  CellIndex(const std::vector<std::uint32_t>& ids, const std::vector<std::array<double, 3>>& at) {
    const auto n = static_cast<std::uint64_t>(ids.size());
    if (n == 0) return;
    // scale is cells per unit, so cells are 1, 2, 4 or 8 units wide. The finest scale whose dense
    // table fits with at most one cell per point wins; failing that, 0.125 if it fits. With no fit
    // the loop leaves scale_ at 0.125 and the index is hashed.
    for (const double scale : {1.0, 0.5, 0.25, 0.125}) {
      scale_ = scale;
      std::int64_t cx0 = std::numeric_limits<std::int64_t>::max(), cx1 = std::numeric_limits<std::int64_t>::min();
      std::int64_t cy0 = cx0, cy1 = cx1;
      for (const std::uint32_t id : ids) {
        const std::int64_t cx = cell(at[id][0]), cy = cell(at[id][1]);
        cx0 = std::min(cx0, cx);
        cx1 = std::max(cx1, cx);
        cy0 = std::min(cy0, cy);
        cy1 = std::max(cy1, cy);
      }
      const std::int64_t w = extent(cx0, cx1), h = extent(cy0, cy1);
      if (dense_table_fits(w, h, n) && (w * h <= static_cast<std::int64_t>(n) || scale == 0.125)) {
        cx0_ = cx0;
        cy0_ = cy0;
        w_ = w;
        h_ = h;
        dense_ = true;
        break;
      }
    }
    // Entries sorted by cell; a cell's entries are a run.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::uint32_t>> sorted;
    sorted.reserve(ids.size());
    // Sorting by (cx, cy) puts each column's cells in ascending y, matching the column-major slot
    // order.
    for (const std::uint32_t id : ids) sorted.push_back({{cell(at[id][0]), cell(at[id][1])}, id});
    std::sort(sorted.begin(), sorted.end());
    entries_.reserve(sorted.size());
    if (dense_) starts_.assign(static_cast<std::size_t>(w_ * h_) + 1, 0);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      const auto& [key, id] = sorted[k];
      entries_.push_back(CellEntry{id, at[id][0], at[id][1]});
      if (dense_) {
        // Counts go one slot ahead; the prefix sum below turns them into start offsets. Example:
        // counts [2, 0, 1] become starts [0, 2, 2, 3].
        starts_[slot(key.first, key.second) + 1] += 1;
      } else if (k == 0 || sorted[k - 1].first != key) {
        // A run records its first entry and its length; each later entry of the same cell
        // lengthens it.
        runs_.emplace(key, std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(k), 1});
      } else {
        runs_[key].second += 1;
      }
    }
    if (dense_) {
      for (std::size_t s = 1; s < starts_.size(); ++s) starts_[s] += starts_[s - 1];
    }
  }

  // Every entry whose cell lies within one cell of the box of the two points.
  template <class F>
  void visit(double px, double py, double qx, double qy, F&& f) const {
    if (entries_.empty()) return;
    // Widened by one cell on each side, since cells are at least one unit wide and split accepts
    // points up to 0.001 off the edge. The saturating add keeps extreme cells from overflowing.
    std::int64_t cx0 = base::saturating_add<std::int64_t>(cell(std::min(px, qx)), -1);
    std::int64_t cx1 = base::saturating_add<std::int64_t>(cell(std::max(px, qx)), 1);
    std::int64_t cy0 = base::saturating_add<std::int64_t>(cell(std::min(py, qy)), -1);
    std::int64_t cy1 = base::saturating_add<std::int64_t>(cell(std::max(py, qy)), 1);
    if (dense_) {
      // Clamped to the table, so every slot read exists.
      cx0 = std::max(cx0, cx0_);
      cy0 = std::max(cy0, cy0_);
      cx1 = std::min(cx1, cx0_ + (w_ - 1));
      cy1 = std::min(cy1, cy0_ + (h_ - 1));
      if (cx0 > cx1 || cy0 > cy1) return;
      for (std::int64_t cx = cx0;; ++cx) {
        // A column's cells from cy0 to cy1 are consecutive slots, so one range of entries covers
        // them.
        const std::size_t first = starts_[slot(cx, cy0)], last = starts_[slot(cx, cy1) + 1];
        for (std::size_t k = first; k < last; ++k) f(entries_[k]);
        if (cx == cx1) break;  // cx1 may be the largest number
      }
      return;
    }
    // A range wider than the table is searched through the table itself.
    const long double span_cells = (static_cast<long double>(cx1) - cx0 + 1) * (static_cast<long double>(cy1) - cy0 + 1);
    // When the range has more cells than the table has runs, scanning every run is cheaper than
    // probing each cell.
    if (span_cells > static_cast<long double>(runs_.size())) {
      for (const auto& [key, run] : runs_) {
        if (key.first < cx0 || key.first > cx1 || key.second < cy0 || key.second > cy1) continue;
        for (std::uint32_t k = run.first; k < run.first + run.second; ++k) f(entries_[k]);
      }
      return;
    }
    // Both loops stop on equality rather than testing <=, so a bound at the largest i64 never
    // overflows the counter.
    for (std::int64_t cx = cx0;; ++cx) {
      for (std::int64_t cy = cy0;; ++cy) {
        const auto it = runs_.find({cx, cy});
        if (it != runs_.end()) {
          for (std::uint32_t k = it->second.first; k < it->second.first + it->second.second; ++k) f(entries_[k]);
        }
        if (cy == cy1) break;
      }
      if (cx == cx1) break;
    }
  }

 private:
  std::int64_t cell(double v) const { return base::saturate<std::int64_t>(std::floor(v * scale_)); }
  // Cells of one column are consecutive, so a column's range of cells is one run of entries.
  std::size_t slot(std::int64_t cx, std::int64_t cy) const {
    // Column-major index: cx selects a block of h_ slots and cy an offset within it.
    return static_cast<std::size_t>((cx - cx0_) * h_ + (cy - cy0_));
  }

  double scale_ = 0.125;
  bool dense_ = false;
  std::int64_t cx0_ = 0, cy0_ = 0, w_ = 0, h_ = 0;
  std::vector<CellEntry> entries_;
  std::vector<std::uint64_t> starts_;  // dense: per slot, its first entry; one more at the end
  base::HashMap<std::pair<std::int64_t, std::int64_t>, std::pair<std::uint32_t, std::uint32_t>> runs_;  // hashed
};

}  // namespace

// Every kept point that lies on a ring edge (within 0.001, strictly between its ends) becomes a
// vertex of that ring, in order along the edge.
void split(PieceWork& pieces) {
  base::SpanTimer span("faces.pieces.split");
  const auto& at = pieces.values;
  const auto& keys = pieces.keys;
  std::vector<std::uint32_t> used;
  {
    std::vector<std::uint8_t> in_use(keys.size(), 0);
    // Only points used by some ring are indexed; points of rings that add_piece dropped are never
    // inserted.
    for (const std::uint32_t id : pieces.ring_ids) in_use[id] = 1;
    for (std::uint32_t id = 0; id < in_use.size(); ++id) {
      if (in_use[id]) used.push_back(id);
    }
  }
  const CellIndex cells(used, at);

  struct Hit {
    double t;
    std::uint32_t id;
  };
  std::vector<Hit> hits;
  std::vector<std::size_t> starts{0};
  starts.reserve(pieces.ring_starts.size());
  std::vector<std::uint32_t> ids;
  ids.reserve(pieces.ring_ids.size() + pieces.ring_ids.size() / 8);
  // The ring each point was last put in, plus one: whether the ring being built holds it.
  std::vector<std::size_t> in_ring(keys.size(), 0);
  for (std::size_t r = 0; r < pieces.piece_count(); ++r) {
    const std::uint32_t* old = &pieces.ring_ids[pieces.ring_starts[r]];
    const std::size_t n = pieces.ring_starts[r + 1] - pieces.ring_starts[r];
    // Every corner of the ring is stamped before any edge is searched, so an existing corner is
    // never inserted again onto another edge.
    for (std::size_t j = 0; j < n; ++j) in_ring[old[j]] = r + 1;
    for (std::size_t j = 0; j < n; ++j) {
      // Edge j runs from the previous point, cyclically, to old[j].
      const std::uint32_t from = old[(j + n - 1) % n];
      const std::uint32_t to = old[j];
      const double px = at[from][0], py = at[from][1];
      const double qx = at[to][0], qy = at[to][1];
      const double dx = qx - px, dy = qy - py;
      const double length = std::hypot(dx, dy);
      hits.clear();
      // A zero-length edge has no direction for t, so it gets no hits.
      if (length > 0.0) {
        cells.visit(px, py, qx, qy, [&](const CellEntry& e) {
          if (e.id == from || e.id == to) return;
          const double vx = e.x - px, vy = e.y - py;
          // t is the projection parameter along the edge, and dist is the perpendicular distance
          // from the cross product. Example: edge (0,0) to (10,0) and point (4, 0.0005) give t =
          // 0.4 and dist = 0.0005, a hit.
          const double t = (dx * vx + dy * vy) / (length * length);
          const double dist = std::fabs(dx * vy - dy * vx) / length;
          if (dist < 0.001 && 1e-6 < t && t < 0.999999) hits.push_back(Hit{t, e.id});
        });
      }
      // Ties in t fall back to the point keys, so the order does not depend on the order in which
      // visit returns entries.
      std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        if (base::total_order_key(a.t) != base::total_order_key(b.t)) return base::total_order_less(a.t, b.t);
        return keys[a.id] < keys[b.id];
      });
      for (std::size_t h = 0; h < hits.size(); ++h) {
        if (h > 0 && hits[h].id == hits[h - 1].id) continue;
        // A key the ring already holds is never inserted again: it would make the ring non-simple.
        if (in_ring[hits[h].id] == r + 1) continue;
        in_ring[hits[h].id] = r + 1;
        ids.push_back(hits[h].id);
      }
      // Each edge's inserted points come before its end point. The first edge is the closing one,
      // so the new ring may begin with a point inserted before old[0].
      ids.push_back(to);
    }
    starts.push_back(ids.size());
  }
  // The rings are replaced wholesale; owners and point numbers are unchanged.
  pieces.ring_starts = std::move(starts);
  pieces.ring_ids = std::move(ids);
}

FacePieces finish(const PieceWork& pieces) {
  FacePieces out;
  out.pieces.reserve(pieces.piece_count());
  for (std::size_t r = 0; r < pieces.piece_count(); ++r) {
    FacePiece piece{pieces.owners[r], {}};
    piece.ring.reserve(pieces.ring_starts[r + 1] - pieces.ring_starts[r]);
    for (std::size_t k = pieces.ring_starts[r]; k < pieces.ring_starts[r + 1]; ++k) {
      // Rings leave as point keys rather than working point numbers.
      piece.ring.push_back(pieces.keys[pieces.ring_ids[k]]);
    }
    out.pieces.push_back(std::move(piece));
  }
  std::vector<std::uint32_t> order(pieces.keys.size());
  for (std::uint32_t id = 0; id < order.size(); ++id) order[id] = id;
  // Points are sorted by key, so every emplace at the end hint lands at the end of the ascending
  // order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pieces.keys[a] < pieces.keys[b]; });
  for (const std::uint32_t id : order) out.points.emplace_hint(out.points.end(), pieces.keys[id], pieces.values[id]);
  return out;
}

}  // namespace face_pieces_stages

FacePieces faces_pieces(const RefinePoints& work, const FaceSet& faces) {
  base::SpanTimer span("faces.pieces");
  // cut also fixes each ring's counter-clockwise orientation.
  face_pieces_stages::PieceWork pieces = face_pieces_stages::cut(work, faces);
  // linear groups loose pieces by the edges cut produced. split runs after it, so the points it
  // inserts never change which edges match.
  face_pieces_stages::linear(pieces);
  face_pieces_stages::split(pieces);
  return face_pieces_stages::finish(pieces);
}

}  // namespace qm::mesh
