#pragma once
// A point set made by hand for the face build and the refine pass: points added one by one over
// the given cells, and faces set directly with their planes and members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "mesh/faces/refine_points.hpp"
#include "mesh/grid/cell_grid.hpp"
#include "mesh/grid/plane.hpp"

namespace qm::mesh::fixture {

struct HandPoints {
  RefinePoints w;

  // Over `cells`, the point set's origin at (ox, oy).
  explicit HandPoints(std::set<Cell> cells = {{0, 0}}, std::int32_t ox = 0, std::int32_t oy = 0) {
    w.cell_grid = lattice_from_cells(cells);
    w.origin_x = ox;
    w.origin_y = oy;
  }
  // Adds a point; returns its index.
  std::uint64_t point(double x, double y, double h) {
    EXPECT_TRUE(add_point(w, x, y, h));
    return w.xs.size() - 1;
  }
  // Face `id` with its plane and members; each member carries the id.
  void face(std::uint32_t id, Plane plane, const std::vector<std::uint64_t>& members) {
    w.planes[id] = plane;
    w.members[id] = members;
    for (const auto m : members) tag(m, id);
  }
  // Gives the point the face id without making it a member (a point's ids stay ascending, each once).
  void tag(std::uint64_t p, std::uint32_t id) {
    auto& ids = w.point_faces[p];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
  }
};

}  // namespace qm::mesh::fixture
