/*
 * Maintains the working mesh's per-vertex arrays, its key index and two 8-unit-cell spatial
 * indexes, and answers proximity queries over them. add_vertex appends to every per-vertex array
 * together, so they stay the same length. register_edge files each edge under every cell its
 * widened box overlaps. remove_edge recomputes those cells from the current vertex positions, so
 * it unfiles an edge correctly only if its ends have not moved since it was added. The queries
 * walk the cells around a point and then test each filed edge geometrically.
 */
#include "mesh/twostage/working_mesh.hpp"

#include <cmath>

#include "base/fault.hpp"
#include "base/numeric.hpp"

namespace qm::mesh {

VertexKey vertex_key(double x, double y) {
  const PositionKey key = position_key(x, y);
  return {key.first, key.second};
}

TwostageMesh::TwostageMesh(const ReferenceModel* reference_model, const CellGrid& cell_grid, double ox, double oy)
    : reference(reference_model), grid(&cell_grid), origin_x(ox), origin_y(oy) {}

const Point3& TwostageMesh::vertex(std::uint64_t index) const {
  base::check_index(index < vertices.size());
  return vertices[static_cast<std::size_t>(index)];
}

std::optional<std::uint64_t> TwostageMesh::find_key(const VertexKey& key) const {
  if (keys.empty()) return std::nullopt;
  const auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::uint64_t add_vertex(TwostageMesh& mesh, const Point3& p, const VertexSource& source) {
  const std::uint64_t index = mesh.vertices.size();
  // An earlier vertex with the same key stays in the arrays but loses its entry here, so find_key
  // returns the newest one.
  mesh.keys[vertex_key(p[0], p[1])] = index;
  mesh.vertices.push_back(p);
  mesh.sources.push_back(source);
  mesh.positions.push_back(p);
  mesh.fixed.push_back(0);
  // Records the stage current at append time; a later change to mesh.stage leaves existing
  // vertices unchanged.
  mesh.stages.push_back(mesh.stage);
  mesh.vertex_cells[Cell{cell_of(p[0]), cell_of(p[1])}].push_back(index);
  return index;
}

namespace {

// The cells from (x_lo, y_lo) to (x_hi, y_hi), x outer, y inner; empty when a range is empty.
template <class Visit>
void for_cells(std::int32_t x_lo, std::int32_t x_hi, std::int32_t y_lo, std::int32_t y_hi, Visit&& visit) {
  // The loops count in 64 bits, so cx <= x_hi still ends when x_hi is the largest int32.
  if (x_lo > x_hi || y_lo > y_hi) return;
  for (std::int64_t cx = x_lo; cx <= x_hi; ++cx)
    for (std::int64_t cy = y_lo; cy <= y_hi; ++cy)
      visit(Cell{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)});
}

}  // namespace

std::vector<Cell> register_edge(const std::vector<Point3>& vertices, std::uint64_t a, std::uint64_t b) {
  base::check_index(a < vertices.size() && b < vertices.size());
  const Point3& pa = vertices[static_cast<std::size_t>(a)];
  const Point3& pb = vertices[static_cast<std::size_t>(b)];
  // fmin and fmax ignore a NaN operand.
  const std::int32_t x_lo = cell_of(std::fmin(pa[0], pb[0]) - 0.001);
  const std::int32_t x_hi = cell_of(std::fmax(pa[0], pb[0]) + 0.001);
  const std::int32_t y_lo = cell_of(std::fmin(pa[1], pb[1]) - 0.001);
  const std::int32_t y_hi = cell_of(std::fmax(pa[1], pb[1]) + 0.001);
  std::vector<Cell> cells;
  for_cells(x_lo, x_hi, y_lo, y_hi, [&](Cell c) { cells.push_back(c); });
  return cells;
}

void add_edge(TwostageMesh& mesh, std::uint64_t a, std::uint64_t b, bool fixed) {
  const MeshEdge e = mesh_edge(a, b);
  const std::vector<Cell> cells = register_edge(mesh.vertices, a, b);
  mesh.edges.insert(e);
  // A later add_edge with fixed false does not clear a fixed mark.
  if (fixed) mesh.fixed_edges.insert(e);
  for (const Cell& c : cells) mesh.edge_cells[c].insert(e);
}

void remove_edge(TwostageMesh& mesh, std::uint64_t a, std::uint64_t b) {
  const MeshEdge e = mesh_edge(a, b);
  const std::vector<Cell> cells = register_edge(mesh.vertices, a, b);
  mesh.edges.erase(e);
  if (mesh.edge_cells.empty()) return;
  for (const Cell& c : cells) {
    const auto it = mesh.edge_cells.find(c);
    if (it != mesh.edge_cells.end()) it->second.erase(e);
  }
}

namespace {

// Every edge filed under the cells from (x - r, y - r) to (x + r, y + r), cell by cell: an edge
// filed in several of them comes as often.
template <class Visit>
void for_edges_in_radius(const TwostageMesh& mesh, double x, double y, double r, Visit&& visit) {
  if (mesh.edge_cells.empty()) return;
  for_cells(cell_of(x - r), cell_of(x + r), cell_of(y - r), cell_of(y + r), [&](Cell c) {
    const auto it = mesh.edge_cells.find(c);
    if (it == mesh.edge_cells.end()) return;
    for (const MeshEdge& e : it->second) visit(e);
  });
}

}  // namespace

EdgeSet edges_in_radius(const TwostageMesh& mesh, double x, double y, double r) {
  EdgeSet out;
  for_edges_in_radius(mesh, x, y, r, [&](const MeshEdge& e) { out.insert(e); });
  return out;
}

bool edges_near(const TwostageMesh& mesh, double x, double y, double r) {
  if (mesh.fixed_edges.empty()) return false;
  bool near = false;
  for_edges_in_radius(mesh, x, y, r, [&](const MeshEdge& e) {
    // The walk cannot break early, so once a hit is found the flag turns each later visit into a
    // no-op; non-fixed edges are ignored.
    if (near || !mesh.fixed_edges.contains(e)) return;
    const Point3& a = mesh.vertex(e.first);
    const Point3& b = mesh.vertex(e.second);
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    // A zero-length edge, or one whose len2 is NaN, is measured from its first end (t = 0).
    if (!(len2 <= 0.0)) {
      t = ((x - a[0]) * dx + (y - a[1]) * dy) / len2;
      if (t < 0.0) t = 0.0;
      else if (t > 1.0) t = 1.0;
    }
    const double nx = a[0] + t * dx;
    const double ny = a[1] + t * dy;
    if (std::hypot(nx - x, ny - y) < r) near = true;
  });
  return near;
}

std::optional<EdgeHit> edge_at(const TwostageMesh& mesh, double x, double y) {
  // The lowest edge that passes the test: the edges come unsorted.
  std::optional<EdgeHit> first;
  for_edges_in_radius(mesh, x, y, 0.001, [&](const MeshEdge& e) {
    // Edges come cell by cell, so a smaller edge may appear after a larger hit; any edge not below
    // the current best is skipped, which leaves the smallest hit.
    if (first && MeshEdge{first->a, first->b} <= e) return;
    const Point3& a = mesh.vertex(e.first);
    const Point3& b = mesh.vertex(e.second);
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double qx = x - a[0];
    const double qy = y - a[1];
    const double len2 = dx * dx + dy * dy;
    // For a zero-length edge t is NaN, every comparison below fails, and that edge is never a hit.
    const double t = (qx * dx + qy * dy) / len2;
    const double distance = std::fabs(dx * qy - dy * qx) / std::sqrt(len2);
    // Distance is taken to the infinite line (cross product over length), and t is required to be
    // strictly inside (0, 1). A point at an end vertex is therefore not an edge hit.
    if (t < 1.0 && distance < 0.001 && t > 0.0) first = EdgeHit{e.first, e.second, t};
  });
  return first;
}

}  // namespace qm::mesh
