#pragma once
// The mesh of one piece over a set of 64-unit cells: what a piece build makes, what a re-cut of an
// older piece gives back and what the store keeps per piece. Its lists come from the module's own
// blocks (base/page_vector.hpp), not from the heap of the worker that made them: the store keeps
// them for long among the workers' short-lived memory, which they would keep from going back.
#include <array>
#include <cstdint>

#include "base/page_vector.hpp"
#include "mesh/grid/cell_set.hpp"

namespace qm::mesh {

struct CellMesh {
  base::PageVector<std::array<double, 3>> vertices;          // x, y, z in terrain units (z may be NaN)
  base::PageVector<std::array<std::uint64_t, 3>> triangles;  // indices into vertices
  std::uint64_t id = 0;                                      // 0 until the store commits the piece
  CellSet cells;                                             // the cells the mesh covers

  friend bool operator==(const CellMesh&, const CellMesh&) = default;
};

}  // namespace qm::mesh
