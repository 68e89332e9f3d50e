// The export hook's calls: its frame brackets, its state name and the scan-wanted flag.
#include <utility>

#include "base/clock.hpp"
#include "lua/frame_marks.hpp"
#include "host/host_state.hpp"
#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/mission_phase.hpp"
#include "host/stats.hpp"

namespace qm::lua {

Answer export_frame(lua_State* L) {
  const platform::Instant now = platform::monotonic_now();
  // `export_frame_end` takes this thread-local mark to measure the frame's cost; without it, the
  // end call records nothing.
  export_mark() = now;
  routes::Context& context = table_context(L);
  host::ModuleStats& stats = context.stats;
  stats.export_frames.fetch_add(1, std::memory_order_relaxed);
  stats.last_export_frame.store(base::stamp_of(now), std::memory_order_relaxed);
  // Keeps how many mission frames had run when this export frame began, beside the export frame
  // count.
  stats.mission_frames_at_export.store(stats.mission_frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const bool mission_thread = thread_mark();
  // `thread_mark` is true only if `frame` ran on this thread, so an export frame on another thread
  // sets the flag, which `reset_mission` clears on each mission change.
  if (!mission_thread) stats.other_thread.store(true, std::memory_order_relaxed);
  const std::optional<double> since = seconds_since_request(stats, now);
  bool exporting = false;
  std::uint64_t generation = 0;
  {
    host::LuaStateBorrow state;
    // Exporting needs both: this thread ran `frame`, and the thread state says it is on the own
    // server.
    exporting = mission_thread && state->on_own_server();
    generation = state->mission_generation;
  }
  // A request flag between the host's hooks; no data rides on it.
  const bool scan_wanted = context.scan_requested.load(std::memory_order_relaxed);
  Answer answer;
  // Four values in order: seconds since the last request (or nil), exporting, mission generation,
  // scan wanted.
  answer.number_or_nil(since).boolean(exporting).number(static_cast<double>(generation)).boolean(scan_wanted);
  return answer;
}

Answer export_frame_end(lua_State* L) {
  // The mark is cleared as it is read, so an end call with no export frame open, or a second one,
  // returns early and adds no cost.
  const std::optional<platform::Instant> mark = std::exchange(export_mark(), std::nullopt);
  if (!mark) return {};
  const platform::Instant now = platform::monotonic_now();
  table_context(L).stats.export_cost.add(saturating_sub(now, *mark), base::since_origin(now));
  return {};
}

Answer export_state(lua_State* L) {
  bool mission_runs = false;
  {
    host::LuaStateBorrow state;
    mission_runs = state->mission.has_value();
  }
  // The state name is nil when `hook_state` gives none.
  const std::optional<std::string_view> name = hook_state(table_context(L).stats, mission_runs, platform::monotonic_now());
  Answer answer;
  if (name) {
    answer.text(*name);
  } else {
    answer.nil();
  }
  return answer;
}

Answer request_scan(lua_State* L) {
  // `request_scan` and `scan_done` only set and clear the flag that `export_frame` reports as its
  // fourth value.
  table_context(L).scan_requested.store(true, std::memory_order_relaxed);
  return {};
}

Answer scan_done(lua_State* L) {
  table_context(L).scan_requested.store(false, std::memory_order_relaxed);
  return {};
}

}  // namespace qm::lua
