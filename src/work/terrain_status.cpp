// The terrain facts of the status document, read from the terrain work state.
#include "work/terrain_status.hpp"

#include <mutex>
#include <utility>

#include "platform/mutex.hpp"

namespace qm::work {

// The status's way to the Schedule (a friend of the terrain state): it only reads.
struct StatusRead {
  static const Schedule& schedule(const TerrainState& state) QM_REQUIRES(state.schedule_lock_) { return state.schedule_; }
};

platform::Tried<TerrainFacts> terrain_facts_of(TerrainState& state, platform::LockWait how) {
  platform::UniqueLock hold(state.schedule_lock(), std::defer_lock);
  if (!hold.take(how)) return platform::busy();

  TerrainFacts terrain;
  WorkFacts& work = terrain.work;
  {
    platform::UniqueLock sampled(state.last_sampled_lock, std::defer_lock);
    if (!sampled.take(how)) return platform::busy();
    platform::UniqueLock built(state.last_built_lock, std::defer_lock);
    if (!built.take(how)) return platform::busy();
    work.last_sampled = state.last_sampled;
    work.last_built = state.last_built;
    built.unlock();
  }
  {
    platform::UniqueLock message(state.message_lock, std::defer_lock);
    if (!message.take(how)) return platform::busy();
    work.error = state.message;
  }

  const Schedule& schedule = StatusRead::schedule(state);
  const Store& store = schedule.store();
  StoreFacts& facts = terrain.store;
  if (store.theatre()) facts.theatre = *store.theatre();
  facts.pieces = store.meshes().size();
  facts.samples = store.sample_count();
  facts.bytes = store_bytes(store);
  facts.pinned = store.pinned_bytes();
  for (const auto& [job, bytes] : schedule.reservations()) facts.reserved += bytes;
  for (const auto& [theatre, squares] : store.owners()) facts.owner_squares += squares.size();
  facts.pieces_evicted = store.pieces_evicted();
  facts.samples_evicted = store.samples_evicted();
  facts.squares_forgotten = store.squares_forgotten();
  facts.reservation_cap = schedule.reservation_cap();

  for (const auto& [id, group] : schedule.groups()) {
    if (group.state == group_sampling) ++work.sampling;
    if (group.state == group_sampled) ++work.sampled;
  }
  work.building = state.building.load() != 0;
  const WorkCounters& c = schedule.counters();
  work.counters = {c.started, c.built, c.cancelled, c.conflicts, c.failed, c.returned, c.held_back};
  work.owed_bytes = schedule.owed_bytes();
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
