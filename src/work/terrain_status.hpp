#pragma once
// The terrain facts of the status document, copied out of a terrain work state under its locks, each
// let go before the status is written. With wait false every lock is only tried and a held one makes
// the call busy; with wait true the call waits for them.
#include <optional>

#include "platform/result.hpp"
#include "work/terrain_state.hpp"
#include "work/terrain_status_facts.hpp"

namespace qm::work {

Tried<TerrainFacts> terrain_facts_of(TerrainState& state, bool wait);

// The facts of the process-wide terrain work state: none before the first `start` made it.
Tried<std::optional<TerrainFacts>> terrain_facts(bool wait);

}  // namespace qm::work
