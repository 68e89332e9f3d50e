#pragma once
// The host's published view of one frame: an immutable `Snapshot` built by `frame_end` from the
// thread's `LuaState` and read by every route and worker through a `SnapshotSlot`. The host's
// thread only tries the snapshot lock (to publish, and for `status`); the module's threads wait for
// it, and every holder keeps it only to swap or copy one reference (src/concurrency.md).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/host_state.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace qm::host {

struct Snapshot {
  std::optional<std::uint64_t> self_id;
  std::optional<MissionInfo> mission;
  std::vector<UnitRecord> aircraft;  // ascending id
  std::vector<UnitRecord> neutrals;  // ascending id
  std::uint64_t sequence = 0;        // 1 for the first publication; 0 in an idle snapshot
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

// A new idle snapshot: no mission, no units, sequence 0.
SnapshotRef idle_snapshot();

// Builds a snapshot of a thread state with the given sequence number.
SnapshotRef build_snapshot(const LuaState& state, std::uint64_t sequence);

// The least time between two publications that were not asked for at once.
inline constexpr platform::Nanos kPublicationSpacing = 100ms;

// Where the host's thread publishes its snapshots and every reader takes the latest. The process
// has one, in its context; tests make their own. Threads: see the top of this file.
class SnapshotSlot {
 public:
  SnapshotSlot() = default;
  SnapshotSlot(const SnapshotSlot&) = delete;
  SnapshotSlot& operator=(const SnapshotSlot&) = delete;

  // The latest published snapshot (an idle one before the first publication). Waits for the
  // snapshot lock, which is only ever held to swap or copy one reference.
  SnapshotRef current() const;

  // As `current`, but only tries the lock: busy when it is held right now.
  platform::Tried<SnapshotRef> try_current() const;

  // The publication step of `frame_end` at the instant `now`: publishes when the state changed and
  // either an immediate publication was asked for, nothing was published yet, or at least
  // `kPublicationSpacing` passed since the last publication. Never waits for the snapshot lock:
  // when it is held the state stays changed for a later frame. Returns whether it published.
  bool publish_if_due(LuaState& state, platform::Instant now);

 private:
  friend platform::Mutex& snapshot_lock(SnapshotSlot& slot) QM_RETURN_CAPABILITY(slot.lock_);

  mutable platform::Mutex lock_;
  SnapshotRef published_ QM_GUARDED_BY(lock_);
  // Relaxed: only the host's thread numbers snapshots; the snapshot lock publishes them.
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace qm::host
