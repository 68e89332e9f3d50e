#pragma once
// Checks of a cell mesh that the piece build's and the piece cut's tests share.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "mesh/grid/cell_grid.hpp"
#include "mesh/outline/cell_mesh.hpp"

namespace qm::mesh::fixture {

// The area of a triangle of the mesh, positive when it is counter-clockwise.
inline double signed_area(const CellMesh& m, const std::array<std::uint64_t, 3>& t) {
  const auto &a = m.vertices.at(t[0]), &b = m.vertices.at(t[1]), &c = m.vertices.at(t[2]);
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// The mesh covers exactly its cells: counter-clockwise triangles with every corner in or on a cell
// of the set (each triangle inside one cell's closure), areas adding up to the cells' area.
inline void expect_covers(const CellMesh& mesh, const std::set<Cell>& cells) {
  EXPECT_EQ(mesh.cells, cells);
  const CellGrid grid = lattice_from_cells(cells);
  double area = 0.0;
  for (const auto& t : mesh.triangles) {
    const double a = signed_area(mesh, t);
    EXPECT_GT(a, 0.0);
    area += a;
    for (const auto i : t) {
      ASSERT_LT(i, mesh.vertices.size());
      EXPECT_NE(lattice_cells_at(grid, mesh.vertices[i][0], mesh.vertices[i][1]) & 0x1010101u, 0u);
    }
  }
  EXPECT_NEAR(area, 4096.0 * static_cast<double>(cells.size()), 1e-6);
}

}  // namespace qm::mesh::fixture
