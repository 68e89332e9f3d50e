#pragma once
// The terrain facts of the status document, copied out of a terrain work state under its locks, each
// let go before the status is written. With wait false every lock is only tried and a held one makes
// the call busy; with wait true the call waits for them.
#include "platform/result.hpp"
#include "work/terrain_state.hpp"
#include "work/terrain_status_facts.hpp"

namespace qm::work {

platform::Tried<TerrainFacts> terrain_facts_of(TerrainState& state, platform::LockWait how);

}  // namespace qm::work
