#pragma once
// What is wrong with built pieces, on their own and where two of them meet: the checks that the
// store's pieces and a page's pieces must pass alike. Any two pieces must meet along every side
// they share at the same points with the same heights, and no border vertex of one may lie inside
// a border edge of the other.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mesh/grid/cell_grid.hpp"
#include "mesh/outline/cell_mesh.hpp"
#include "mesh/outline/cell_sides.hpp"

namespace qm::mesh::seams {

using Vertex = std::array<double, 3>;
using Edge = std::pair<std::uint64_t, std::uint64_t>;

inline std::string at(const Vertex& v) {
  std::ostringstream out;
  out.precision(17);
  out << "(" << v[0] << ", " << v[1] << ", " << v[2] << ")";
  return out.str();
}

// The edges that only one triangle of the mesh has.
inline std::set<Edge> border_edges(const mesh::CellMesh& m) {
  std::map<Edge, int> uses;
  for (const auto& [a, b, c] : m.triangles)
    for (const Edge& e : {Edge{a, b}, Edge{b, c}, Edge{c, a}}) ++uses[{std::min(e.first, e.second), std::max(e.first, e.second)}];
  std::set<Edge> out;
  for (const auto& [e, n] : uses)
    if (n == 1) out.insert(e);
  return out;
}

// What is wrong with one stored piece on its own: triangles that are not counter-clockwise, or
// stray out of its cells, or do not add up to its cells' area.
inline void piece_faults(const mesh::CellMesh& m, std::vector<std::string>& faults) {
  const mesh::CellGrid grid = mesh::lattice_from_cells(std::set<mesh::Cell>(m.cells.begin(), m.cells.end()));
  double area = 0.0;
  for (const auto& t : m.triangles) {
    const Vertex &a = m.vertices.at(t[0]), &b = m.vertices.at(t[1]), &c = m.vertices.at(t[2]);
    const double twice = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (!(twice > 0.0)) faults.push_back("piece " + std::to_string(m.id) + ": a triangle that is not counter-clockwise");
    area += 0.5 * twice;
    for (const Vertex* v : {&a, &b, &c}) {
      if ((mesh::lattice_cells_at(grid, (*v)[0], (*v)[1]) & 0x1010101u) == 0 || !std::isfinite((*v)[2]))
        faults.push_back("piece " + std::to_string(m.id) + ": vertex " + at(*v) + " off its cells or without height");
    }
  }
  const double want = 4096.0 * static_cast<double>(m.cells.size());
  if (std::fabs(area - want) > 1e-6)
    faults.push_back("piece " + std::to_string(m.id) + ": area " + std::to_string(area) + " of " + std::to_string(want));
}

// The vertices of a mesh on one cell side, by their position along it.
inline std::map<double, double> on_side(const mesh::CellMesh& m, const mesh::PieceSide& side) {
  std::map<double, double> out;
  for (const Vertex& v : m.vertices) {
    const double fix = side.axis == 0 ? v[0] : v[1], pos = side.axis == 0 ? v[1] : v[0];
    if (fix == side.c && pos >= side.a && pos <= side.a + 64.0) out[pos] = v[2];
  }
  return out;
}

// Where two stored pieces do not meet: a side they share with other points or heights on it, a
// border vertex of one inside a border edge of the other (a T-junction), or two border vertices
// that nearly, but not exactly, coincide.
inline void pair_faults(const mesh::CellMesh& p, const mesh::CellMesh& q, std::vector<std::string>& faults) {
  const std::string names = "pieces " + std::to_string(p.id) + " and " + std::to_string(q.id);
  for (const auto& [cx, cy] : p.cells) {
    const double x0 = 64.0 * cx, y0 = 64.0 * cy;
    const struct {
      Cell neighbour;
      mesh::PieceSide side;
    } sides[4] = {{{cx - 1, cy}, {x0, y0, 0}}, {{cx + 1, cy}, {x0 + 64, y0, 0}},
                  {{cx, cy - 1}, {y0, x0, 1}}, {{cx, cy + 1}, {y0 + 64, x0, 1}}};
    for (const auto& s : sides) {
      if (!q.cells.contains(s.neighbour)) continue;
      const auto a = on_side(p, s.side), b = on_side(q, s.side);
      if (a == b) continue;
      std::ostringstream out;
      out.precision(17);
      out << names << " differ on the side " << (s.side.axis == 0 ? "x = " : "y = ") << s.side.c << " from "
          << s.side.a << ":";
      for (const auto* m : {&a, &b}) {
        out << " {";
        for (const auto& [pos, z] : *m) out << " " << pos << ":" << z;
        out << " }";
      }
      faults.push_back(out.str());
    }
  }
  for (const auto& [m, other] : {std::pair{&p, &q}, std::pair{&q, &p}}) {
    std::set<std::uint64_t> border;
    for (const auto& [i, j] : border_edges(*other)) border.insert({i, j});
    for (const auto& [i, j] : border_edges(*m)) {
      const Vertex &u = m->vertices[i], &v = m->vertices[j];
      const double dx = v[0] - u[0], dy = v[1] - u[1], len2 = dx * dx + dy * dy;
      for (const std::uint64_t k : border) {
        const Vertex& w = other->vertices[k];
        if ((w[0] == u[0] && w[1] == u[1]) || (w[0] == v[0] && w[1] == v[1])) continue;
        const double near_u = std::hypot(w[0] - u[0], w[1] - u[1]);
        if (near_u < 0.001) faults.push_back(names + ": border vertices " + at(u) + " and " + at(w) + " nearly meet");
        const double t = ((w[0] - u[0]) * dx + (w[1] - u[1]) * dy) / len2;
        const double off = std::fabs(dx * (w[1] - u[1]) - dy * (w[0] - u[0])) / std::sqrt(len2);
        if (t > 0.0 && t < 1.0 && off < 0.001) {
          faults.push_back(names + ": border vertex " + at(w) + " inside the border edge " + at(u) + " - " + at(v) +
                           ", height gap " + std::to_string(std::fabs(w[2] - (u[2] + t * (v[2] - u[2])))));
        }
      }
    }
  }
}

}  // namespace qm::mesh::seams
