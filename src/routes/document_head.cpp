/*
 * Writes the opening members that the game-data documents share. The host state comes from the
 * snapshot's mission and the age of the hook's frames, and the object is left open for the caller.
 */
#include "routes/document_head.hpp"

#include "base/clock.hpp"
#include "host/mission_phase.hpp"
#include "base/json.hpp"
#include "base/version.hpp"

namespace qm::routes {

std::string_view mission_json(base::JsonWriter& w, const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now) {
  std::string_view state = "menu";
  if (snapshot.mission) {
    if (!snapshot.mission->on_own_server) {
      state = "other-server";
    } else {
      // On the module's own server, hook frames that are late at `now` turn the mission state into
      // "loading".
      state = hook_frames_late(stats, now) ? "loading" : "mission";
    }
  }
  const bool mission_runs = state == "loading" || state == "mission";
  const std::uint64_t last_frame = stats.last_mission_frame.load(std::memory_order_relaxed);

  w.begin_object();
  w.key("api").integer(base::kApiVersion);
  w.key("exporter").text(base::kExporterVersion);
  w.key("state").text(state);
  w.key("exportState").opt_text(hook_state(stats, mission_runs, now));
  std::optional<double> since;
  // A last-frame stamp of zero means no frame has been seen yet, so secondsSinceFrame is written
  // as null; it is also null on another server.
  if (last_frame != 0 && state != "other-server") since = base::to_seconds(base::since_stamp(now, last_frame));
  w.key("secondsSinceFrame").number(since, 3);
  std::optional<double> model_time;
  if (mission_runs) model_time = stats.host_time.load(std::memory_order_relaxed);
  w.key("modelTime").number(model_time, 3);
  return state;
}

}  // namespace qm::routes
