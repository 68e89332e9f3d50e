// The terrain facts of the status document, read from the terrain work state.
#include "work/terrain_status.hpp"

#include <mutex>
#include <utility>

#include "platform/mutex.hpp"

namespace qm::work {

// The status's way to the Schedule (a friend of the terrain state): it only reads.
struct StatusRead {
  static const Schedule& schedule(const TerrainState& state) QM_REQUIRES(state.schedule_lock_) { return state.schedule_; }
  static ScheduleFacts& scratch(TerrainState& state) QM_REQUIRES(state.schedule_lock_) { return state.facts_scratch_; }
};

namespace {

// Fills `out` from the schedule (its theatre's text assigned in place, so a publish allocates
// nothing once it has seen the name).
void read_schedule_facts(const Schedule& schedule, ScheduleFacts& out) {
  const Store& store = schedule.store();
  StoreFacts& facts = out.store;
  if (store.theatre()) {
    if (facts.theatre) {
      facts.theatre->assign(*store.theatre());
    } else {
      facts.theatre.emplace(*store.theatre());
    }
  } else {
    facts.theatre.reset();
  }
  facts.pieces = store.meshes().size();
  facts.samples = store.sample_count();
  facts.bytes = store_bytes(store);
  facts.pinned = store.pinned_bytes();
  facts.reserved = 0;
  for (const auto& [job, bytes] : schedule.reservations()) facts.reserved += bytes;
  facts.owner_squares = 0;
  for (const auto& [theatre, squares] : store.owners()) facts.owner_squares += squares.size();
  facts.pieces_evicted = store.pieces_evicted();
  facts.samples_evicted = store.samples_evicted();
  facts.squares_forgotten = store.squares_forgotten();
  facts.reservation_cap = schedule.reservation_cap();

  out.sampling = 0;
  out.sampled = 0;
  for (const auto& [id, group] : schedule.groups()) {
    if (group.state == group_sampling) ++out.sampling;
    if (group.state == group_sampled) ++out.sampled;
  }
  const WorkCounters& c = schedule.counters();
  out.counters = {c.started, c.built, c.cancelled, c.conflicts, c.failed, c.returned, c.held_back};
  out.owed_bytes = schedule.owed_bytes();
}

}  // namespace

void publish_schedule_facts(TerrainState& state) {
  ScheduleFacts& scratch = StatusRead::scratch(state);
  try {
    read_schedule_facts(StatusRead::schedule(state), scratch);
    platform::MutexLock slot(state.facts_lock);
    state.published_facts = scratch;
    state.facts_current = true;
  } catch (...) {
    // Only a theatre's name can fail to be copied: the facts stay stale, and a status that finds
    // the schedule lock held says busy until a publish succeeds.
    platform::MutexLock slot(state.facts_lock);
    state.facts_current = false;
  }
}

platform::Tried<TerrainFacts> terrain_facts_of(TerrainState& state, platform::LockWait how) {
  TerrainFacts terrain;
  ScheduleFacts facts;
  {
    platform::UniqueLock hold(state.schedule_lock(), std::defer_lock);
    if (hold.take(how)) {
      read_schedule_facts(StatusRead::schedule(state), facts);
    } else {
      // Held by a worker or a stream: what its hold, or the last one, published as it let go.
      platform::UniqueLock slot(state.facts_lock, std::defer_lock);
      if (!slot.take(how) || !state.facts_current) return platform::busy();
      facts = state.published_facts;
    }
  }

  WorkFacts& work = terrain.work;
  {
    platform::UniqueLock sampled(state.last_sampled_lock, std::defer_lock);
    if (!sampled.take(how)) return platform::busy();
    work.last_sampled = state.last_sampled;
  }
  {
    platform::UniqueLock built(state.last_built_lock, std::defer_lock);
    if (!built.take(how)) return platform::busy();
    work.last_built = state.last_built;
  }
  {
    platform::UniqueLock message(state.message_lock, std::defer_lock);
    if (!message.take(how)) return platform::busy();
    work.error = state.message;
  }

  terrain.store = std::move(facts.store);
  work.sampling = facts.sampling;
  work.sampled = facts.sampled;
  work.counters = facts.counters;
  work.owed_bytes = facts.owed_bytes;
  work.building = state.building.load() != 0;
  const TerrainCounters& t = state.counters;
  work.builds_stopped = t.builds_stopped.load();
  work.points_asked = t.points_asked.load();
  work.zeroed_points = t.zeroed_points.load();
  work.run_ahead_full = t.run_ahead_full.load();
  work.sampler = SamplerTiming{t.looks.load(),    t.look.load(),    t.start.load(),
                               t.advances.load(), t.advance.load(), t.answers.load()};
  return terrain;
}

}  // namespace qm::work
