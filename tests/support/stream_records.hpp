#pragma once
// A test's own records for its mesh streams: what a stream reads besides the terrain work.
#include <utility>

#include "geo/blocks.hpp"
#include "geo/projection.hpp"
#include "host/height_queue.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "streams/mesh_records.hpp"
#include "streams/registry.hpp"
#include "work/terrain_state.hpp"

namespace qm::test {

struct StreamRecords {
  ModuleStats stats;
  SnapshotSlot snapshots;
  StreamRegistry registry;
  ProjectionCache projections;
  BlockFitCache block_fits;
  terrain::HeightQueues queues;

  // These records over the given terrain work (none: before it exists).
  MeshRecords over(TerrainStateRef terrain) {
    return MeshRecords{stats, snapshots, std::move(terrain), registry, projections, block_fits, queues};
  }
};

}  // namespace qm::test
