#pragma once
// The state rules shared by the documents, the mesh routes and the workers: the export hook's state
// name (`hook_state`) and the mission phase (`mission_phase`), at a given instant, against the time
// stamps of the module statistics.
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/host_state.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/time.hpp"

namespace qm::host {

// The export hook's state: none outside a mission; else "other-thread", "running", "stopped",
// "starting" or "not-installed".
std::optional<std::string_view> hook_state(const ModuleStats& stats, bool mission_runs, platform::Instant now);

// Whether the mission hook's frames are late: none counted yet, or the last one more than 2.0 s
// before `now`.
bool hook_frames_late(const ModuleStats& stats, platform::Instant now);

struct MissionPhase {
  enum Code : std::uint8_t { none = 0, other_server = 1, loading = 2, running = 3 };
  Code code = none;
  base::SharedText theatre;  // set for loading and running
};

// The phase of a given snapshot at a given moment.
MissionPhase mission_phase_of(const ModuleStats& stats, const Snapshot& snapshot, platform::Instant now);

// The phase of the slot's latest published snapshot now (takes the snapshot lock, waiting for it).
MissionPhase mission_phase(const ModuleStats& stats, const SnapshotSlot& snapshots);

// How the terrain workers learn the mission phase: an operations-only object that the worker start
// hands to the sampler thread. Tests give the sampler their own source.
class PhaseSource {
 public:
  virtual ~PhaseSource() = default;
  virtual MissionPhase phase() const = 0;
};

// `mission_phase` of the given statistics and published snapshots.
class PublishedPhase final : public PhaseSource {
 public:
  PublishedPhase(const ModuleStats& stats, const SnapshotSlot& snapshots) : stats_(stats), snapshots_(snapshots) {}
  MissionPhase phase() const override { return mission_phase(stats_, snapshots_); }

 private:
  const ModuleStats& stats_;
  const SnapshotSlot& snapshots_;
};

}  // namespace qm::host
