#pragma once
// For tests: what the triangulations keep that the mesh code does not read (the vertex count of a
// Delaunay triangulation), and the parts of the constrained triangulation that only tests use (a
// bulk load with heights, a constraint that gives up at a crossing, and reads of its vertices and
// constraint edges). Included by tests only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mesh/triangulation/constrained.hpp"
#include "mesh/triangulation/triangulation.hpp"

namespace qm::mesh {

struct TriangulationTestAccess {
  static std::size_t vertex_count(const Triangulation& t) { return t.vertex_count_; }

  using Edge = ConstrainedTriangulation::Edge;
  static ConstrainedTriangulation bulk_load(std::span<const std::array<double, 3>> points, std::span<const Edge> edges,
                                            const std::function<void(std::size_t edge)>& on_conflict) {
    return ConstrainedTriangulation::bulk_load(points, edges, on_conflict);
  }
  static bool try_add_constraint(ConstrainedTriangulation& t, std::uint64_t a, std::uint64_t b) {
    return t.try_add_constraint(a, b);
  }
  static std::uint64_t vertex_of(const ConstrainedTriangulation& t, std::uint64_t id) { return t.vertex_of(id); }
  static bool is_constraint(const ConstrainedTriangulation& t, std::uint64_t a, std::uint64_t b) {
    return t.is_constraint(a, b);
  }
  static std::vector<Edge> constraint_edges(const ConstrainedTriangulation& t) { return t.constraint_edges(); }
};

}  // namespace qm::mesh
