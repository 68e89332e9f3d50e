#pragma once
// Handles on this layer's locks for tests, which hold one to see that a caller only tries it.
// Included by tests, and by the files that define these beside the locks.
#include "geo/projection.hpp"
#include "platform/mutex.hpp"

namespace qm::geo {

// A projection cache's lock.
platform::Mutex& projection_cache_lock(ProjectionCache& cache);

}  // namespace qm::geo
