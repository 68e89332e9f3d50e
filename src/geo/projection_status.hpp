#pragma once
// The projection the status document shows.
#include "geo/projection.hpp"
#include "host/snapshot.hpp"
#include "platform/result.hpp"

namespace qm::geo {

// A copy of the projection fitted (through the cache) for the snapshot's anchors when it has a
// mission on the own server with anchors present, else of none. With wait false the cache lock is
// only tried and a held one makes the call busy; with true it is waited for.
platform::Tried<Projection> status_projection(ProjectionCache& cache, const host::Snapshot& snapshot,
                                              platform::LockWait how);

}  // namespace qm::geo
