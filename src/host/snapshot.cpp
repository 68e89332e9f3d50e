#include "host/snapshot.hpp"

#include <utility>

#include "host/testing.hpp"
#include "platform/handback.hpp"
#include "platform/mutex.hpp"

namespace qm::host {

platform::Mutex& snapshot_lock(SnapshotSlot& slot) { return slot.lock_; }

// Snapshots are made by the host's thread and let go by the server and worker threads that read
// them: each is freed on the side that made it.
SnapshotRef idle_snapshot() { return platform::make_sided<const Snapshot>(); }

SnapshotRef SnapshotSlot::current() const {
  SnapshotRef published;
  {
    platform::MutexLock guard(lock_);
    published = published_;
  }
  return published ? published : idle_snapshot();
}

platform::Tried<SnapshotRef> SnapshotSlot::try_current() const {
  SnapshotRef published;
  {
    platform::UniqueLock guard(lock_, std::defer_lock);
    if (!guard.try_lock()) return platform::busy();
    published = published_;
  }
  return published ? published : idle_snapshot();
}

SnapshotRef build_snapshot(const LuaState& state, std::uint64_t sequence) {
  auto built = platform::make_sided<Snapshot>();
  built->self_id = state.self_id;
  built->mission = state.mission;
  built->aircraft.reserve(state.aircraft.size());
  for (const auto& entry : state.aircraft) built->aircraft.push_back(entry.second);
  built->neutrals.reserve(state.neutrals.size());
  for (const auto& entry : state.neutrals) built->neutrals.push_back(entry.second);
  built->sequence = sequence;
  return built;
}

bool SnapshotSlot::publish_if_due(LuaState& state, platform::Instant now) {
  if (!state.changed) return false;
  const bool due = state.publish_now || !state.last_publication ||
                   (now > *state.last_publication && now - *state.last_publication >= kPublicationSpacing);
  if (!due) return false;
  const std::uint64_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  SnapshotRef fresh = build_snapshot(state, sequence);
  SnapshotRef previous;
  {
    platform::UniqueLock guard(lock_, std::defer_lock);
    if (!guard.try_lock()) return false;  // a reader holds it: a later frame_end tries again
    previous = std::exchange(published_, std::move(fresh));
  }
  previous.reset();  // dropped outside the lock
  state.changed = false;
  state.publish_now = false;
  state.last_publication = now;
  return true;
}

}  // namespace qm::host
