/*
 * Wakes both worker threads through their stored handles, sampler first.
 */
#include "work/terrain_state.hpp"

namespace qm::work {

void unpark_workers(const TerrainState& state) {
  state.sampler.unpark();
  state.builder.unpark();
}

}  // namespace qm::work
