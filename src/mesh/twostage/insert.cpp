/*
 * Adds points and ordinary edges to the working mesh. insert_point first looks for a vertex with
 * the same key, then snaps a point that edge_at finds on an edge onto that edge and looks again.
 * It runs the cell and fixed-edge tests before it adds the vertex and splits the edge, so a
 * refusal leaves the mesh as it was. add_edge_checked takes the grid cells the new segment passes
 * through and tests the edges, then the vertices, filed in them before it adds anything.
 */
#include "mesh/twostage/insert.hpp"

#include <cmath>

#include "mesh/grid/cell_grid.hpp"
#include "mesh/reference/reference.hpp"

namespace qm::mesh {

bool lies_on_segment(const Point3& p, const Point3& u, const Point3& v) {
  const bool differs_u = p[0] != u[0] || p[1] != u[1];
  const bool differs_v = p[0] != v[0] || p[1] != v[1];
  // A point equal to either end in x and y counts as an end, not as a point on the segment.
  if (!differs_u || !differs_v) return false;
  const double dx = v[0] - u[0];
  const double dy = v[1] - u[1];
  const double len2 = dx * dx + dy * dy;
  if (len2 == 0.0) return false;
  const double qx = p[0] - u[0];
  const double qy = p[1] - u[1];
  const double t = (qx * dx + qy * dy) / len2;
  // t is where p projects onto u-v, and the negated test also turns away a NaN t. Example: u (0,
  // 0), v (10, 0) and p (5, 0.0005) give t 0.5 and a distance of 0.005 / 10 = 0.0005, so p lies on
  // the segment; p (10.0005, 0) gives t 1.00005 and does not.
  if (!(t > 0.0 && t < 1.0)) return false;
  return std::fabs(dx * qy - dy * qx) / std::sqrt(len2) < 0.001;
}

platform::Result<std::uint64_t, InsertRefusal> insert_point(TwostageMesh& mesh, double x, double y, double z) {
  if (const auto existing = mesh.find_key(vertex_key(x, y))) return *existing;

  const std::optional<EdgeHit> hit = edge_at(mesh, x, y);
  if (hit) {
    const Point3& a = mesh.vertex(hit->a);
    const Point3& b = mesh.vertex(hit->b);
    // Snaps the point onto the edge at its parameter t. The snapped place may already hold a
    // vertex, hence the second key lookup.
    x = a[0] + hit->t * (b[0] - a[0]);
    y = a[1] + hit->t * (b[1] - a[1]);
    if (const auto existing = mesh.find_key(vertex_key(x, y))) return *existing;
  }

  // The lattice is addressed in global coordinates, so the mesh origin is added to the local
  // point.
  if (!cells_inside_or_on(lattice_cells_at(*mesh.grid, x + mesh.origin_x, y + mesh.origin_y))) {
    return platform::failure(InsertRefusal::outside_cells);
  }
  if (edges_near(mesh, x, y, 0.001)) return platform::failure(InsertRefusal::near_edge);

  // A snapped point takes the reference height at its new place, because z was proposed for the
  // point before it moved.
  const double height = hit ? reference_height(*mesh.reference, x, y) : z;
  if (!std::isfinite(height)) return platform::failure(InsertRefusal::no_height);

  const std::uint64_t n = add_vertex(mesh, {x, y, height}, VertexSource::inserted());
  // The vertex is added first so that its index exists. The hit edge then gives way to its two
  // halves, which are added with the same flag add_edge_checked uses.
  if (hit) {
    remove_edge(mesh, hit->a, hit->b);
    add_edge(mesh, hit->a, n, false);
    add_edge(mesh, n, hit->b, false);
  }
  return n;
}

namespace {

// Whether the mesh edge `other` crosses the segment a-b (points pa, pb) or touches it anywhere but
// at a shared end.
bool edge_conflicts(const TwostageMesh& mesh, const Point3& pa, const Point3& pb, std::uint64_t a, std::uint64_t b,
                    const MeshEdge& other) {
  const auto [e, f] = other;
  const Point3& pe = mesh.vertex(e);
  const Point3& pf = mesh.vertex(f);
  const bool e_shared = e == a || e == b;
  const bool f_shared = f == a || f == b;
  // A proper crossing needs each segment's ends strictly on opposite sides of the other; an edge
  // that shares an end with a-b skips this test.
  if (!e_shared && !f_shared && orient(pa, pb, pe) * orient(pa, pb, pf) < 0.0 &&
      orient(pe, pf, pa) * orient(pe, pf, pb) < 0.0)
    return true;
  // Touching: an unshared end of the other edge lies inside a-b, or a or b lies inside the other
  // edge.
  return (!e_shared && lies_on_segment(pe, pa, pb)) || (!f_shared && lies_on_segment(pf, pa, pb)) ||
         (a != e && a != f && lies_on_segment(pa, pe, pf)) || (b != e && b != f && lies_on_segment(pb, pe, pf));
}

}  // namespace

void add_edge_checked(TwostageMesh& mesh, std::uint64_t a, std::uint64_t b) {
  // A loop edge or an existing edge is a silent no-op and does not add to `refused`.
  if (a == b || mesh.edges.contains(mesh_edge(a, b))) return;
  const Point3 pa = mesh.vertex(a);
  const Point3 pb = mesh.vertex(b);
  // Only edges and vertices filed in the cells this segment passes through are tested.
  const std::vector<Cell> cells = register_edge(mesh.vertices, a, b);

  bool conflict = false;
  // The edges of all the cells (an edge filed in several is tested again: the answer is the same).
  for (const Cell& cell : cells) {
    const auto it = mesh.edge_cells.find(cell);
    if (it == mesh.edge_cells.end()) continue;
    for (const MeshEdge& other : it->second) {
      if (edge_conflicts(mesh, pa, pb, a, b, other)) {
        conflict = true;
        break;
      }
    }
    if (conflict) break;
  }
  // The vertex scan runs only when no edge already conflicts.
  if (!conflict) {
    for (const Cell& cell : cells) {
      const auto it = mesh.vertex_cells.find(cell);
      if (it == mesh.vertex_cells.end()) continue;
      for (const std::uint64_t v : it->second) {
        if (v == a || v == b) continue;
        if (lies_on_segment(mesh.vertex(v), pa, pb)) {
          conflict = true;
          break;
        }
      }
      if (conflict) break;
    }
  }
  if (conflict) {
    ++mesh.refused;
    return;
  }
  add_edge(mesh, a, b, false);
}

}  // namespace qm::mesh
