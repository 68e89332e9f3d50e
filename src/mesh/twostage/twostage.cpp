/*
 * Refines one piece in a fixed order: seeding, corners, insertion rounds, vertex removal, flips,
 * then compaction into world-coordinate output. The stop check is polled after seeding and after
 * corners, and passed into the rounds, removal and flips; any Stopped abandons the piece with no
 * partial result. The deviation memo and the scratch buffer are made before the rounds and handed
 * on to removal and flips, so they outlive the rounds. Each stage's counters are copied into the
 * result as soon as that stage ends.
 */
#include "mesh/twostage/twostage.hpp"

#include <cmath>
#include <utility>

#include "base/fault.hpp"
#include "base/span.hpp"
#include "mesh/reference/reference.hpp"
#include "mesh/twostage/corners.hpp"
#include "mesh/twostage/flips.hpp"
#include "mesh/twostage/removal.hpp"
#include "mesh/twostage/rounds.hpp"

namespace qm::mesh {

void seed_mesh(TwostageMesh& mesh, std::span<const SeedLine> seed_lines) {
  std::vector<std::uint64_t> indices;
  // Fixed lines go first, so a point shared with a plain line is created by the fixed pass, marked
  // fixed and lifted onto the reference; the plain pass then reuses it through its key.
  for (const bool fixed_pass : {true, false}) {
    for (const SeedLine& line : seed_lines) {
      if (line.fixed != (fixed_pass ? 1 : 0) || line.points.empty()) continue;
      indices.clear();
      for (const auto& w : line.points) {
        const Point3 p{w[0] - mesh.origin_x, w[1] - mesh.origin_y, w[2]};
        // Points whose key already names a vertex reuse it. For example, (10.0004, 5) and
        // (10.0001, 5) both key to (10000, 5000) and share one vertex.
        if (const auto existing = mesh.find_key(vertex_key(p[0], p[1]))) {
          indices.push_back(*existing);
          continue;
        }
        const std::uint64_t index = add_vertex(mesh, p, VertexSource::seed(w[0], w[1], w[2]));
        if (fixed_pass) {
          mesh.fixed[index] = 1;
          const double h = reference_height(*mesh.reference, p[0], p[1]);
          // Only the probe position takes the reference height; the vertex keeps the seed's own z.
          // A non-finite height leaves the position as the seed point.
          if (std::isfinite(h)) mesh.positions[index] = {p[0], p[1], h};
        }
        indices.push_back(index);
      }
      for (std::size_t k = 0; k + 1 < indices.size(); ++k)
        if (indices[k] != indices[k + 1]) add_edge(mesh, indices[k], indices[k + 1], fixed_pass);
    }
  }
}

void remap_triangles(std::vector<MeshTriangle>& triangles, const std::vector<std::uint64_t>& remap) {
  for (MeshTriangle& t : triangles)
    for (std::uint64_t& v : t) {
      base::check_index(v < remap.size());
      v = remap[static_cast<std::size_t>(v)];
    }
}

void compact_result(const TwostageMesh& mesh, std::vector<MeshTriangle> triangles, TwostageResult& result) {
  const std::size_t n = mesh.vertex_count();
  // Vertices that no triangle uses are dropped from the output.
  std::vector<bool> used(n, false);
  for (const MeshTriangle& t : triangles)
    for (const std::uint64_t v : t) {
      base::check_index(v < n);
      used[static_cast<std::size_t>(v)] = true;
    }
  // Entries for unused vertices stay 0; they are never read, because only used indices occur in
  // the triangles.
  std::vector<std::uint64_t> remap(n, 0);
  result.vertices.clear();
  result.stages.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    remap[i] = result.vertices.size();
    const VertexSource& source = mesh.sources[i];
    // Seed vertices output their exact seed point rather than a value round-tripped through local
    // coordinates; inserted ones get the origin added back.
    if (source.tag == VertexSource::kSeed) {
      result.vertices.push_back(source.world);
    } else {
      const Point3& v = mesh.vertices[i];
      result.vertices.push_back({v[0] + mesh.origin_x, v[1] + mesh.origin_y, v[2]});
    }
    result.stages.push_back(mesh.stages[i]);
  }
  remap_triangles(triangles, remap);
  result.triangles = std::move(triangles);
}

platform::Result<TwostageResult, Stopped> twostage(const ReferenceModel& reference, std::int32_t origin_x, std::int32_t origin_y,
                                         CreaseSet creases, const CellGrid& grid, std::span<const SeedLine> seed_lines,
                                         const StopCheck& stop) {
  base::SpanTimer span("twostage");
  TwostageMesh mesh(&reference, grid, static_cast<double>(origin_x), static_cast<double>(origin_y));
  TwostageResult result;

  seed_mesh(mesh, seed_lines);
  if (stop()) return stopped();
  // Counted before the corner stage, so it covers only seed vertices.
  result.seed_vertices = mesh.vertex_count();

  CornerStage corner_stage = twostage_corners(mesh, std::move(creases));
  result.crease_lines = corner_stage.counts.crease_lines;
  result.crease_points = corner_stage.counts.crease_points;
  result.corners = corner_stage.counts.corners;
  result.rejected_clusters = corner_stage.counts.rejected_clusters;
  if (stop()) return stopped();

  DeviationMemo memo;
  std::vector<std::uint32_t> scratch;
  platform::Result<RoundsResult, Stopped> rounds = twostage_rounds(mesh, corner_stage.corners, memo, scratch, stop);
  if (!rounds) return stopped();
  result.last_round = rounds->last_round;
  result.triangles_over = rounds->triangles_over;
  result.worst_error = rounds->worst_error;
  result.fixed_triangles_over = rounds->fixed_triangles_over;
  std::vector<MeshTriangle> triangles = std::move(rounds->triangles);

  {
    base::SpanTimer remove_span("twostage.remove");
    const platform::Result<std::uint64_t, Stopped> removed = twostage_remove(mesh, triangles, scratch, stop);
    if (!removed) return stopped();
    result.removed_vertices = *removed;
  }
  const platform::Result<std::uint64_t, Stopped> flips = twostage_flips(mesh, triangles, memo, scratch, stop);
  if (!flips) return stopped();
  result.flips = *flips;

  result.refused_edges = mesh.refused;
  compact_result(mesh, std::move(triangles), result);
  return result;
}

}  // namespace qm::mesh
