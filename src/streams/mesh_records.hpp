#pragma once
// The records of the process that the mesh route and its streams work with, each named: the route
// table hands them over from the process's context; tests make their own.
#include "geo/blocks.hpp"
#include "geo/projection.hpp"
#include "host/height_queue.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "streams/registry.hpp"
#include "work/terrain_state.hpp"

namespace qm::streams {

struct MeshRecords {
  host::ModuleStats& stats;               // the refusals' counter and the mission phase's frames
  const host::SnapshotSlot& snapshots;    // the published mission: phase, anchors, theatre
  work::TerrainStateRef terrain;          // the terrain work; null before the first `start`
  StreamRegistry& registry;         // the open and ended streams
  geo::ProjectionCache& projections;     // the fitted map projection
  geo::BlockFitCache& block_fits;        // the block fits of maps no transverse Mercator fits
  host::HeightQueues& queues;    // the map conversions asked of the host
};

}  // namespace qm::streams
