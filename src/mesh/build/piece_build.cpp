// The piece build's driver: the stages in their order, the stop polls between them, the outcome.
#include "mesh/build/piece_build.hpp"

#include <utility>

#include "base/fault.hpp"
#include "base/span.hpp"
#include "mesh/pieces/face_pieces.hpp"
#include "mesh/reference/reference.hpp"
#include "mesh/outline/piece_cut.hpp"
#include "mesh/twostage/creases.hpp"
#include "mesh/twostage/twostage.hpp"

namespace qm::mesh {

namespace {

// Adapts `scheme_cancelled` to the `StopCheck` calling form, which passes the flags as an untyped
// pointer.
bool flags_stopped(const void* context) { return scheme_cancelled(*static_cast<const StopFlags*>(context)); }

// Only the holders are set, so the counters stay default, the recut list stays empty and there is
// no mesh.
MeshPiece meshless_piece(const BuildRequest& request) {
  MeshPiece piece;
  piece.holders = request.holders;
  return piece;
}

// The older pieces that give up ring cells, each with its ring cells, ascending by piece id.
std::map<std::uint64_t, std::set<Cell>> ring_cells_by_holder(const std::set<Cell>& ring,
                                                             const base::HashMap<Cell, std::uint64_t>& holder_map) {
  // `std::map` keys the result by piece id in ascending order, which is what keeps
  // `MeshPiece::recut` ascending. For example, ring cells (0,0) held by 7 and (1,0) held by 3 give
  // {3: {(1,0)}, 7: {(0,0)}}.
  std::map<std::uint64_t, std::set<Cell>> out;
  for (const Cell& cell : ring) {
    const auto held = holder_map.find(cell);
    if (held == holder_map.end()) base::fault("a ring cell is held");
    out[held->second].insert(cell);
  }
  return out;
}

}  // namespace

bool scheme_cancelled(const StopFlags& flags) {
  // A null flag counts as clear; acquire loads read each flag as another thread set it.
  if (flags.cancel != nullptr && flags.cancel->load(std::memory_order_acquire)) return true;
  return flags.stop != nullptr && flags.stop->load(std::memory_order_acquire);
}

// The check keeps the address of `flags`, so `flags` must outlive every poll.
StopCheck scheme_stop_check(const StopFlags& flags) { return StopCheck{&flags, &flags_stopped}; }

platform::Result<MeshPiece, Stopped> scheme_build(const BuildRequest& request, const BuildSnapshot& snapshot,
                                        const StopCheck& stop) {
  if (!request.sampling) return meshless_piece(request);
  // A sampled request must be in phase 1, carry its refined points and have a non-zero
  // `refine_done`.
  if (request.phase != 1 || !request.refined || request.refine_done == 0) base::fault("a request is built once sampled");
  base::SpanTimer build_span("scheme.build");
  base::check(request.refined.has_value(), "a sampled request has refined");
  const FaceWork& refined = *request.refined;

  // Faces, on a copy of the refined points (the request stays as it is), held until the pieces
  // are made.
  std::optional<FaceSet> faces;
  {
    // `faces_build` takes its points by mutable reference, so it is given a copy and `request` is
    // left unchanged.
    RefinePoints copy = refined.points;
    platform::Result<FaceSet, Stopped> built = faces_build(copy, kPieceMode, stop);
    if (!built) return stopped();
    faces = std::move(built).value();
  }
  if (stop()) return stopped();

  std::optional<FacePieces> pieces = faces_pieces(refined.points, *faces);
  // The faces are released once the pieces exist, and the pieces once the reference and creases
  // are built, bounding peak memory.
  faces.reset();
  if (stop()) return stopped();

  std::optional<ReferenceModel> reference;
  {
    base::SpanTimer span("twostage.reference");
    reference = reference_build(*pieces);
  }
  std::optional<CreaseSet> creases;
  {
    base::SpanTimer span("twostage.creases");
    creases = twostage_creases(refined.points, *pieces);
  }
  pieces.reset();
  if (stop()) return stopped();

  const CellGrid grid = lattice_from_cells(request.cells);
  const std::int32_t origin_x = refined.points.origin_x;
  const std::int32_t origin_y = refined.points.origin_y;

  std::vector<SeedLine> seed_lines;
  {
    base::SpanTimer span("scheme.build.outline");
    const ReferenceModel& model = *reference;
    // The outline is seeded with heights from the reference model through the lambda, which holds
    // `model` by reference inside this scope.
    seed_lines = outline_seed_lines(request.cells, snapshot.holder_map, snapshot.meshes, origin_x, origin_y,
                                    [&model](double x, double y) { return reference_height(model, x, y); });
  }
  if (stop()) return stopped();

  MeshPiece piece;
  {
    // `twostage` receives the creases by move. Creases and reference are released before the
    // result is tested, so they are freed on the stopped path too.
    platform::Result<TwostageResult, Stopped> result =
        twostage(*reference, origin_x, origin_y, std::move(*creases), grid, seed_lines, stop);
    creases.reset();
    reference.reset();
    if (!result) return stopped();
    // Only the `BuildCounters` part of the result is copied.
    piece.counters = static_cast<const BuildCounters&>(*result);
    // Copied into the store's own blocks (cell_mesh.hpp), at their size.
    piece.mesh = CellMesh{{result->vertices.begin(), result->vertices.end()},
                          {result->triangles.begin(), result->triangles.end()}, 0, request.cells};
  }
  // Seed lines are dropped before the cut stage, which does not read them.
  seed_lines = {};
  if (stop()) return stopped();

  {
    base::SpanTimer span("scheme.build.cut");
    // The stop poll runs before each older piece. Each piece's stored mesh is cut back to the
    // cells it keeps, and `cells_before` records its cells as the snapshot had them.
    for (const auto& [id, ring_cells] : ring_cells_by_holder(request.ring, snapshot.holder_map)) {
      if (stop()) return stopped();
      const auto older = snapshot.meshes.find(id);
      if (older == snapshot.meshes.end()) base::fault("no entry found for key");
      piece.recut.push_back(RecutPiece{id, older->second.cells, scheme_build_cut(older->second, ring_cells)});
    }
  }
  // The holders are copied unchanged from the request, as in the meshless case.
  piece.holders = request.holders;
  return piece;
}

}  // namespace qm::mesh
