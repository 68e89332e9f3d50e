// The one place that includes the triangulation library: Delaunay triangulations with exact
// predicates (filtered floating point, exact multi-precision fallback, no GMP), built with strict
// rounding (this file is compiled with -frounding-math, see CMakeLists.txt).
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_data_structure_2.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/page_vector.hpp"
#include "mesh/grid/heap_bytes.hpp"
#include "mesh/triangulation/triangulation.hpp"

namespace qm::mesh {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint64_t, Kernel>;
using FaceBase = CGAL::Triangulation_face_base_with_info_2<std::uint32_t, Kernel>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
using Delaunay = CGAL::Delaunay_triangulation_2<Kernel, Tds>;
using LibraryPoint = Kernel::Point_2;

// Coordinates the triangulation takes: finite, and 0 or of a magnitude whose squares and products
// stay far from overflow and underflow.
bool takes_coordinate(double v) {
  if (v == 0.0) return true;
  const double m = std::fabs(v);
  return m >= 0x1p-142 && m <= 0x1p201;  // false for NaN
}

struct Corners {
  std::array<std::uint64_t, 3> c;
  Delaunay::Face_handle face;
};

}  // namespace

struct Triangulation::Library {
  Delaunay dt;
};

Triangulation::Triangulation() = default;
Triangulation::~Triangulation() = default;
Triangulation::Triangulation(Triangulation&&) noexcept = default;
Triangulation& Triangulation::operator=(Triangulation&&) noexcept = default;
Triangulation::Triangulation(const Triangulation&) = default;
Triangulation& Triangulation::operator=(const Triangulation&) = default;

Triangulation Triangulation::delaunay(std::span<const double> xs, std::span<const double> ys,
                                      PointLocation location) {
  const std::size_t n = xs.size();
  base::check_index(ys.size() >= n);
  if (n > 0xFFFFFFFFull) base::fault("Index too big - at most 2^32 elements supported");

  // Refuse what the library would loop on, merge silently or compute wrongly, before it sees a point.
  for (std::size_t i = 0; i < n; ++i) {
    if (!takes_coordinate(xs[i]) || !takes_coordinate(ys[i])) base::fault(kBadSamples);
  }
  // Position order finds duplicates; inserting in it also keeps the library's internal layout
  // independent of the order the points came in (the triangles are independent of it anyway: the
  // library breaks cocircular ties by a symbolic perturbation).
  base::PageVector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (xs[a] != xs[b]) return xs[a] < xs[b];
    return ys[a] < ys[b];
  });
  for (std::size_t k = 1; k < n; ++k) {
    if (xs[order[k]] == xs[order[k - 1]] && ys[order[k]] == ys[order[k - 1]]) base::fault(kBadSamples);
  }

  base::PageVector<std::pair<LibraryPoint, std::uint64_t>> points;
  points.reserve(n);
  for (const std::uint32_t i : order) points.emplace_back(LibraryPoint(xs[i] + 0.0, ys[i] + 0.0), i);

  order = {};
  auto library = std::make_shared<Library>();
  library->dt.insert(points.begin(), points.end());
  points = {};
  return from_library(std::move(library), n, location);
}

Triangulation Triangulation::delaunay_adding(Triangulation earlier, std::span<const double> xs,
                                             std::span<const double> ys, PointLocation location) {
  const std::size_t n = xs.size();
  const std::size_t first = earlier.vertex_count_;
  if (!earlier.library_ || earlier.library_.use_count() != 1 || first > n || earlier.library_->dt.number_of_vertices() != first)
    return delaunay(xs, ys, location);
  base::check_index(ys.size() >= n);
  if (n > 0xFFFFFFFFull) base::fault("Index too big - at most 2^32 elements supported");
  for (std::size_t i = first; i < n; ++i) {
    if (!takes_coordinate(xs[i]) || !takes_coordinate(ys[i])) base::fault(kBadSamples);
  }
  base::PageVector<std::pair<LibraryPoint, std::uint64_t>> points;
  points.reserve(n - first);
  for (std::size_t i = first; i < n; ++i) points.emplace_back(LibraryPoint(xs[i] + 0.0, ys[i] + 0.0), i);
  std::shared_ptr<Library> library = std::move(earlier.library_);
  earlier = Triangulation();
  library->dt.insert(points.begin(), points.end());
  points = {};
  return from_library(std::move(library), n, location);
}

Triangulation Triangulation::from_library(std::shared_ptr<Library> library, std::size_t n, PointLocation location) {
  Delaunay& dt = library->dt;
  base::check(dt.number_of_vertices() == n, kBadSamples);

  // Canonical triangles: corners counter-clockwise from the smallest index, sorted by corners. A
  // counting sort by the smallest corner, then each vertex's few triangles by the other two.
  base::PageVector<std::uint32_t> starts(n + 1, 0);
  for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
    const std::uint64_t smallest = std::min({f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()});
    starts[smallest + 1] += 1;
  }
  std::uint64_t count = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    count += starts[k];
    if (count >= 0xFFFFFFFFull) base::fault("Index too big - at most 2^32 elements supported");
    starts[k] = static_cast<std::uint32_t>(count);
  }
  base::PageVector<Corners> faces(count);
  for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
    std::array<std::uint64_t, 3> c{f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()};
    const auto smallest = std::min_element(c.begin(), c.end());
    std::rotate(c.begin(), smallest, c.end());
    faces[starts[c[0]]++] = Corners{c, f};
  }
  for (std::size_t k = 0, begin = 0; k < n; begin = starts[k], ++k) {
    const auto from = faces.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto to = faces.begin() + static_cast<std::ptrdiff_t>(starts[k]);
    for (auto i = from + (from != to ? 1 : 0); i < to; ++i) {  // insertion sort: a handful each
      const Corners item = *i;
      auto j = i;
      for (; j != from && item.c < (j - 1)->c; --j) *j = *(j - 1);
      *j = item;
    }
  }
  starts = {};
  for (std::size_t t = 0; t < faces.size(); ++t) faces[t].face->info() = static_cast<std::uint32_t>(t);

  Triangulation result;
  result.vertex_count_ = n;
  result.corners_.reserve(3 * faces.size());
  result.neighbours_.reserve(3 * faces.size());
  for (const Corners& t : faces) {
    for (int k = 0; k < 3; ++k) result.corners_.push_back(t.c[static_cast<std::size_t>(k)]);
    for (int k = 0; k < 3; ++k) {
      // The edge from corner k to corner k + 1 lies opposite corner k + 2.
      const std::uint64_t apex = t.c[static_cast<std::size_t>((k + 2) % 3)];
      int opposite = 0;
      while (t.face->vertex(opposite)->info() != apex) ++opposite;
      const auto across = t.face->neighbor(opposite);
      result.neighbours_.push_back(dt.is_infinite(across) ? kNone : across->info());
    }
  }
  if (location == PointLocation::kept) {
    result.library_ = std::move(library);
  } else {
    result.locatable_ = false;
  }
  return result;
}

namespace {

// The blocks of a compact container of `capacity` items of `item` bytes: 14 items at first, then 16
// more in each block than in the last, each with two more for its ends; and the list of blocks.
std::uint64_t compact_container_bytes(std::uint64_t capacity, std::uint64_t item) {
  std::uint64_t bytes = 0, blocks = 0, held = 0;
  for (std::uint64_t size = 14; held < capacity; size += 16, ++blocks) {
    bytes += heap_block_bytes((size + 2) * item);
    held += size;
  }
  std::uint64_t list = 1;
  while (list < blocks) list *= 2;
  return bytes + (blocks != 0 ? heap_block_bytes(list * 16) : 0);
}

}  // namespace

std::uint64_t Triangulation::heap_bytes() const {
  std::uint64_t bytes = heap_bytes_of_vector(corners_) + heap_bytes_of_vector(neighbours_);
  if (library_) {
    const Tds& tds = library_->dt.tds();
    bytes += heap_block_bytes(sizeof(Library) + 16);  // with the shared count
    bytes += compact_container_bytes(tds.vertices().capacity(), sizeof(Tds::Vertex));
    bytes += compact_container_bytes(tds.faces().capacity(), sizeof(Tds::Face));
  }
  return bytes;
}

Location Triangulation::locate(double x, double y) const {
  base::check(locatable_, "a triangulation kept for location");
  Location out;
  if (!library_ || !std::isfinite(x) || !std::isfinite(y)) return out;
  const Delaunay& dt = library_->dt;
  if (dt.number_of_vertices() == 0) return out;
  Delaunay::Locate_type type;
  int li = 0;
  const auto face = dt.locate(LibraryPoint(x, y), type, li);
  switch (type) {
    case Delaunay::VERTEX:
      out.kind = LocationKind::vertex;
      out.points[0] = face->vertex(li)->info();
      break;
    case Delaunay::EDGE: {
      const auto a = face->vertex(Delaunay::cw(li));
      const auto b = face->vertex(Delaunay::ccw(li));
      if (dt.is_infinite(a) || dt.is_infinite(b)) break;
      out.kind = LocationKind::edge;
      out.points[0] = std::min(a->info(), b->info());
      out.points[1] = std::max(a->info(), b->info());
      break;
    }
    case Delaunay::FACE:
      if (dt.is_infinite(face)) break;
      out.kind = LocationKind::face;
      out.triangle = face->info();
      out.points = corners(face->info());
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qm::mesh
