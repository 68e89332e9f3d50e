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
  host::ModuleStats stats;
  host::SnapshotSlot snapshots;
  streams::StreamRegistry registry;
  geo::ProjectionCache projections;
  geo::BlockFitCache block_fits;
  host::HeightQueues queues;

  // These records over the given terrain work (none: before it exists).
  streams::MeshRecords over(work::TerrainStateRef terrain) {
    return streams::MeshRecords{stats, snapshots, std::move(terrain), registry, projections, block_fits, queues};
  }
};

}  // namespace qm::test
