#include "work/builder_run.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <tuple>
#include <utility>

#include "base/clock.hpp"
#include "base/fault.hpp"
#include "base/span.hpp"
#include "platform/handback.hpp"
#include "platform/heap_trim.hpp"
#include "platform/mutex.hpp"
#include "work/sampler_run.hpp"
#include "work/sampler_steps.hpp"
#include "work/store_eviction.hpp"
#include "work/schedule_hold.hpp"
#include "work/worker_message.hpp"

namespace qm::work {

// The builder's way to the Schedule (a friend of the terrain state).
struct BuilderLoop {
  static Schedule& schedule(TerrainState& state) QM_REQUIRES(state.schedule_lock()) { return state.schedule_; }
};

bool snapshot_matches(const Store& store, const std::vector<mesh::CellHolder>& items) {
  if (items.empty()) return true;
  if (store.cell_map().empty()) {
    return std::none_of(items.begin(), items.end(), [](const mesh::CellHolder& item) { return item.holder.has_value(); });
  }
  for (const mesh::CellHolder& item : items) {
    if (store.cell_map().key_of(Cell{item.x, item.y}) != item.holder) return false;
  }
  return true;
}

bool coverage_matches(const Store& store, const std::vector<mesh::CellHolder>& items) {
  return std::all_of(items.begin(), items.end(), [&](const mesh::CellHolder& item) {
    return store.cell_map().contains(Cell{item.x, item.y}) == item.holder.has_value();
  });
}

SnapshotPlan plan_build_snapshot(const std::vector<mesh::CellHolder>& items, CancelFlag cancel, std::uint64_t group_id) {
  SnapshotPlan plan;
  for (const mesh::CellHolder& item : items) {
    if (!item.holder) continue;
    plan.snapshot.holder_map[Cell{item.x, item.y}] = *item.holder;
    plan.keys.push_back(*item.holder);
  }
  std::sort(plan.keys.begin(), plan.keys.end());
  plan.keys.erase(std::unique(plan.keys.begin(), plan.keys.end()), plan.keys.end());
  plan.snapshot.cancel = std::move(cancel);
  plan.snapshot.key = group_id;
  return plan;
}

bool copy_snapshot_meshes(const Store& store, SnapshotPlan& plan, std::uint64_t most) {
  base::SpanTimer span("scheme.snapshot");
  std::size_t end = plan.copied;
  std::uint64_t bytes = 0;
  // The entries are found first, so that nothing is copied from a plan the store no longer holds.
  std::vector<const mesh::CellMesh*> found;
  while (end < plan.keys.size() && (end == plan.copied || bytes < most)) {
    const auto entry = store.meshes().find(plan.keys[end]);
    if (entry == store.meshes().end()) return false;
    found.push_back(&entry->second);
    bytes += entry_bytes(entry->second);
    ++end;
  }
  for (std::size_t i = 0; i < found.size(); ++i) plan.snapshot.meshes.emplace(plan.keys[plan.copied + i], *found[i]);
  plan.copied = end;
  return true;
}

namespace {

// Whether every stored piece the build read is still stored under its key with the cells the
// snapshot copied. A neighbour that another build re-cut (it gave cells up) or that was evicted
// meanwhile fails it: its border may no longer be the one this piece was seeded from.
bool sources_unchanged(const Store& store, const mesh::BuildSnapshot& snapshot) {
  for (const auto& [key, copy] : snapshot.meshes) {
    const auto entry = store.meshes().find(key);
    if (entry == store.meshes().end() || entry->second.cells != copy.cells) return false;
  }
  return true;
}

// Why a build gave no piece: its stop poll stopped it, or it faulted.
enum class Unbuilt : std::uint8_t { stopped, faulted };
using Outcome = platform::Result<mesh::MeshPiece, Unbuilt>;

// The meshes a piece brings into the store keep no spare room: a list grown item by item holds up
// to twice its items, for as long as the store keeps the entry. Done before the lock is taken.
void fit_meshes(mesh::MeshPiece& piece) {
  const auto fit = [](std::optional<mesh::CellMesh>& m) {
    if (!m) return;
    m->vertices.shrink_to_fit();
    m->triangles.shrink_to_fit();
    m->cells.shrink_to_fit();
  };
  fit(piece.mesh);
  for (mesh::RecutPiece& recut : piece.recut) fit(recut.mesh);
}

// Whether the built piece may enter the store: the store still holds the group's theatre, every
// older piece it re-cut is stored with the cells it had, and every holder and source the build read
// is as it was.
bool sound(const Store& store, const base::SharedText& theatre, const mesh::MeshPiece& piece,
           const mesh::BuildSnapshot& snapshot) {
  if (!store.theatre() || !base::same_theatre(store.theatre(), theatre)) return false;
  for (const mesh::RecutPiece& recut : piece.recut) {
    const auto entry = store.meshes().find(recut.id);
    if (entry == store.meshes().end() || entry->second.cells != recut.cells_before) return false;
  }
  return snapshot_matches(store, piece.holders) && sources_unchanged(store, snapshot);
}

// What becomes of the build. A sound piece enters the store in the group's place
// (Schedule::commit_group), and the store is swept.
void settle(TerrainState& state, std::uint64_t group_id, const mesh::BuildSnapshot& snapshot, Outcome& outcome,
            std::uint64_t cells, platform::Instant build_start) QM_REQUIRES(state.schedule_lock()) {
  Schedule& schedule = BuilderLoop::schedule(state);
  if (!outcome) {
    switch (outcome.error()) {
      case Unbuilt::faulted:
        schedule.fail_group(group_id);
        return;
      case Unbuilt::stopped:
        state.counters.builds_stopped.fetch_add(1);
        schedule.cancel_group(group_id);
        return;
    }
  }
  mesh::MeshPiece& piece = *outcome;

  const SampledGroup* group = schedule.group(group_id);
  if (!group) return;  // pruned while it was built
  if (!sound(schedule.store(), group->theatre, piece, snapshot)) {
    schedule.drop_conflicting_group(group_id);
    return;
  }
  (void)schedule.commit_group(group_id, piece);
  (void)split_store_into_cells(schedule);
  if constexpr (kCheckInvariants) check_invariants(schedule);

  platform::MutexLock lock(state.last_built_lock);
  state.last_built = TurnRecord{cells, 0, 0, saturating_sub(platform::monotonic_now(), build_start)};
}

}  // namespace

BuilderStep builder_step(TerrainState& state, PieceBuild build, const std::atomic<bool>* stop) {
  ScheduleHold lock(state);
  Schedule& schedule = BuilderLoop::schedule(state);
  for (const auto& [id, group] : schedule.groups()) {
    if (group.state == group_in_build) return BuilderStep::idle;
  }

  std::uint64_t group_id = 0;
  std::uint64_t group_bytes = 0;
  mesh::BuildRequest request;
  CancelFlag cancel;
  for (;;) {
    const std::optional<std::uint64_t> next = schedule.next_to_build();
    if (!next) return BuilderStep::idle;
    group_id = *next;
    // What the group holds at its most, as the sampler last estimated it, let go of once the build
    // is settled.
    group_bytes = schedule.group(group_id)->memory;
    request = schedule.start_build(group_id);
    if (!coverage_matches(schedule.store(), request.holders)) {
      schedule.drop_conflicting_group(group_id);
      continue;
    }
    // The build reads the holders around the frame as they are now (the sides and corners of its
    // border and the ring it re-cuts); the check before the commit compares the same cells.
    request.holders = holders_of(schedule.store(), halo_of(request.cells));
    cancel = schedule.group(group_id)->cancel;
    break;
  }
  ScheduleReleased dropped = schedule.take_released();  // the conflicting groups, destroyed after the lock
  lock.unlock();
  dropped = ScheduleReleased{};
  // The meshes the build reads are copied in holds of at most kSnapshotBytesPerHold bytes each.
  // The group's pin keeps them stored meanwhile; when the group went (pruned or cancelled) or the
  // store lost one of them anyway (the group is then dropped as a conflict), nothing is built.
  SnapshotPlan plan = plan_build_snapshot(request.holders, cancel, group_id);
  while (plan.copied < plan.keys.size()) {
    bool copied = false;
    // A thread that waits for the lock takes it first (the copies are one hold after another).
    platform::let_waiters_in(state.schedule_lock(), kLetWaitersIn);
    lock.lock();
    if (schedule.group(group_id)) {
      copied = copy_snapshot_meshes(schedule.store(), plan, kSnapshotBytesPerHold);
      if (!copied) schedule.drop_conflicting_group(group_id);
    }
    dropped = schedule.take_released();
    lock.unlock();
    dropped = ScheduleReleased{};
    if (!copied) {
      notify_all(state);
      state.sampler.unpark();
      platform::note_let_go(group_bytes);
      return BuilderStep::built;
    }
  }
  mesh::BuildSnapshot snapshot = std::move(plan.snapshot);

  state.building.store(1);
  const platform::Instant build_start = platform::monotonic_now();
  Outcome outcome = platform::failure(Unbuilt::faulted);
  try {
    const mesh::StopFlags flags{cancel.get(), stop};
    platform::Result<mesh::MeshPiece, mesh::Stopped> built = build(request, snapshot, mesh::scheme_stop_check(flags));
    if (built) {
      outcome = std::move(built).value();
    } else {
      outcome = platform::failure(Unbuilt::stopped);
    }
  } catch (...) {
    (void)base::caught_message();
  }

  if (outcome) fit_meshes(*outcome);
  const platform::Nanos took = saturating_sub(platform::monotonic_now(), build_start);
  lock.lock();
  schedule.charge_build(took);
  settle(state, group_id, snapshot, outcome, request.cells.size(), build_start);
  ScheduleReleased released = schedule.take_released();
  lock.unlock();
  let_go(released);  // what the commit and the sweep let go of, freed outside the lock

  notify_all(state);
  state.building.store(0);
  state.sampler.unpark();
  platform::note_let_go(group_bytes);  // the request, the snapshot and the piece go as this returns
  return BuilderStep::built;
}

void builder_run(TerrainState& state, PieceBuild build, const std::atomic<bool>* stop) {
  std::shared_ptr<platform::Parker> self = platform::current_parker();
  while (!(stop && stop->load())) {
    platform::free_returns();
    (void)platform::give_back_let_go();
    if (builder_step(state, build, stop) == BuilderStep::built) continue;
    self->park(state.idle_park);
  }
}

}  // namespace qm::work
