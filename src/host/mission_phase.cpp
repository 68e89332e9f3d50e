/*
 * Derives the export hook's state name and the mission phase from the relaxed counters and stamps
 * of `ModuleStats` at a given instant. `hook_state` first asks whether any export frame came after
 * the last mission change. `mission_phase_of` uses `hook_frames_late` to tell loading from
 * running. `mission_phase` applies it to the current published snapshot at the monotonic time now.
 */
#include "host/mission_phase.hpp"

#include "base/clock.hpp"
#include "base/numeric.hpp"

namespace qm::host {

namespace {
constexpr platform::Nanos kExportHookQuiet = 10s;    // no export frame this long while mission frames went on: "stopped"
constexpr platform::Nanos kExportHookMissing = 60s;  // no export frame this long after a mission change: "not-installed"
constexpr platform::Nanos kMissionFramesLate = 2s;   // no mission frame this long: the frames are late
}  // namespace

std::optional<std::string_view> hook_state(const ModuleStats& stats, bool mission_runs, platform::Instant now) {
  if (!mission_runs) return std::nullopt;
  if (stats.other_thread.load(std::memory_order_relaxed)) return "other-thread";
  const std::uint64_t mission_frames = stats.mission_frames.load(std::memory_order_relaxed);
  // Export frames came after the last mission change, so the hook has run and only "running" or
  // "stopped" are left.
  if (stats.export_frames.load(std::memory_order_relaxed) > stats.export_frames_at_change.load(std::memory_order_relaxed)) {
    const std::uint64_t last = stats.last_export_frame.load(std::memory_order_relaxed);
    // "Stopped" needs two things: the last export frame is unstamped or more than 10 s back, and
    // at least 601 mission frames passed since it. saturating_sub gives 0 instead of wrapping when
    // the stored count is larger than the current one.
    const bool quiet = last == 0 || base::since_stamp(now, last) > kExportHookQuiet;
    const bool frames_went_on =
        base::saturating_sub(mission_frames, stats.mission_frames_at_export.load(std::memory_order_relaxed)) >= 601;
    return quiet && frames_went_on ? "stopped" : "running";
  }
  const std::uint64_t change = stats.last_mission_change.load(std::memory_order_relaxed);
  const bool many_frames =
      base::saturating_sub(mission_frames, stats.mission_frames_at_change.load(std::memory_order_relaxed)) >= 3001;
  // "Not-installed" needs a stamped change more than 60 s back and at least 3001 mission frames
  // since it. Otherwise the hook is still "starting".
  if (change != 0 && many_frames && base::since_stamp(now, change) > kExportHookMissing) return "not-installed";
  return "starting";
}

bool hook_frames_late(const ModuleStats& stats, platform::Instant now) {
  const std::uint64_t last = stats.last_mission_frame.load(std::memory_order_relaxed);
  return last == 0 || base::since_stamp(now, last) > kMissionFramesLate;
}

MissionPhase mission_phase_of(const ModuleStats& stats, const Snapshot& snapshot, platform::Instant now) {
  MissionPhase phase;
  if (!snapshot.mission) return phase;
  if (!snapshot.mission->on_own_server) {
    phase.code = MissionPhase::other_server;
    return phase;
  }
  // A snapshot on the own server counts as loading until mission frames arrive on time.
  phase.code = hook_frames_late(stats, now) ? MissionPhase::loading : MissionPhase::running;
  phase.theatre = snapshot.mission->theatre;
  return phase;
}

MissionPhase mission_phase(const ModuleStats& stats, const SnapshotSlot& snapshots) {
  const SnapshotRef current = snapshots.current();
  return mission_phase_of(stats, *current, platform::monotonic_now());
}

}  // namespace qm::host
