#pragma once
// The builder thread's loop: it takes one sampled group at a time, checks that the store still
// holds what the group was sampled against, copies what the piece build reads under the schedule
// lock (in holds of bounded size), builds the piece with the lock released, and retakes the lock to commit the piece to the
// store or to count why it is not committed. Every outcome wakes the mesh streams and the sampler.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/build/piece_build.hpp"
#include "work/terrain_state.hpp"

namespace qm::work {

// Whether every item agrees with the store's cell map: a present item names the key that covers
// its cell now, an absent one a cell that nothing covers.
bool snapshot_matches(const Store& store, const std::vector<mesh::CellHolder>& items);

// Whether every item's cell is still covered, or still free, as the item says; which entry covers
// a covered cell does not matter. A group's frame passes this from its plan to its build when no
// cell of it was built or emptied meanwhile: a neighbour that a commit re-cut (and so stored under
// a new key) does not cost the group its sampling.
bool coverage_matches(const Store& store, const std::vector<mesh::CellHolder>& items);

// What the build reads instead of the store: the holders of the items, made without the schedule
// lock, and the stored meshes they name, copied under it over as many holds as they take.
struct SnapshotPlan {
  mesh::BuildSnapshot snapshot;     // the holder map, its meshes as far as copied
  std::vector<std::uint64_t> keys;  // the keys of the present items, ascending, each once
  std::size_t copied = 0;           // the keys whose meshes are in the snapshot
};

// The most bytes of stored meshes (entry_bytes) the builder copies into a snapshot in one hold of
// the schedule lock, at least one mesh a hold: the meshes around a window of a 38 km view come to
// megabytes. Between two holds the group's pin keeps them stored, and the check before the commit
// compares every one the build read.
inline constexpr std::uint64_t kSnapshotBytesPerHold = 262144;

SnapshotPlan plan_build_snapshot(const std::vector<mesh::CellHolder>& items, CancelFlag cancel, std::uint64_t group_id);

// Copies the plan's next meshes until `most` bytes were copied, at least one mesh (span
// "scheme.snapshot"). False, and nothing copied, when the store lacks one of the keys it would copy.
bool copy_snapshot_meshes(const Store& store, SnapshotPlan& plan, std::uint64_t most);

// The piece build as the builder calls it; tests give their own.
using PieceBuild = platform::Result<mesh::MeshPiece, mesh::Stopped> (*)(const mesh::BuildRequest&, const mesh::BuildSnapshot&,
                                                             const mesh::StopCheck&);

// What one pass of the builder did.
enum class BuilderStep : std::uint8_t { idle, built };

// One pass: builds and settles at most one group. Idle when no group was ready (or one is in build).
// The build stops early when the group is cancelled or `stop` (when given) is set.
BuilderStep builder_step(TerrainState& state, PieceBuild build = &mesh::scheme_build,
                         const std::atomic<bool>* stop = nullptr);

// The builder thread's loop. The module's builder passes no stop and runs for the life of the
// process (nothing ever stops the terrain work); a test that runs the loop on a thread of its own
// passes a flag, and the loop returns once it sees it set.
void builder_run(TerrainState& state, PieceBuild build = &mesh::scheme_build, const std::atomic<bool>* stop = nullptr);

}  // namespace qm::work
