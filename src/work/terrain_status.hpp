#pragma once
// The terrain facts of the status document, copied out of a terrain work state under its locks, each
// let go before the status is written. The schedule's part is read under the schedule lock when it
// is free (or waited for), else copied from what the last hold of that lock published.
#include "platform/result.hpp"
#include "work/terrain_state.hpp"
#include "work/terrain_status_facts.hpp"

namespace qm::work {

// With wait true every lock is waited for. With wait false every lock is only tried: a held schedule
// lock is passed by with the published facts, and any other held lock (the facts lock among them,
// or published facts left stale by a failed publish) makes the call busy.
platform::Tried<TerrainFacts> terrain_facts_of(TerrainState& state, platform::LockWait how);

// Publishes the schedule's facts for the status (TerrainState::published_facts): a walk over the
// reservations, groups, owners and the leased jobs' pins. ScheduleHold calls it as it lets go.
void publish_schedule_facts(TerrainState& state) QM_REQUIRES(state.schedule_lock());

}  // namespace qm::work
