#pragma once
// For tests: the Schedule behind the terrain state's lock, the records the sampler thread keeps, and
// how many cells a mask holds. Included by tests only.
#include <cstdint>
#include <vector>

#include "work/terrain_state.hpp"
#include "work/sampler_run.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

struct WorkTestAccess {
  static const std::vector<work::InFlightGroup>& in_flight(const work::Sampler& sampler) {
    return sampler.in_flight_;
  }
  static Schedule& schedule(TerrainState& state) QM_REQUIRES(state.schedule_lock()) { return state.schedule_; }
  static std::uint64_t cell_count(const SquareMask& mask) {
    std::uint64_t n = 0;
    for (const auto& [square, bits] : mask.squares()) n += bits.count();
    return n;
  }
};

// The Schedule of a terrain state, for a test that holds its lock.
inline Schedule& schedule_of(TerrainState& state) QM_REQUIRES(state.schedule_lock()) {
  return WorkTestAccess::schedule(state);
}

}  // namespace qm::work
