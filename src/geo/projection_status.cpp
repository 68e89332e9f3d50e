#include "geo/projection_status.hpp"

namespace qm::geo {

platform::Tried<Projection> status_projection(ProjectionCache& cache, const host::Snapshot& snapshot,
                                              platform::LockWait how) {
  // Without a mission on the own server that converted its anchors, nothing is fitted.
  if (!snapshot.mission || !snapshot.mission->on_own_server || !snapshot.mission->anchors.is_present()) {
    return Projection{};
  }
  const host::Anchors& anchors = snapshot.mission->anchors;
  if (how == platform::LockWait::wait) return *projection_for(cache, anchors);
  platform::Tried<ProjectionRef> tried = try_projection_for(cache, anchors);
  if (!tried) return platform::busy();
  return **tried;
}

}  // namespace qm::geo
