// `frame` and `frame_end`: the brackets of each mission-hook frame. `frame_end` publishes the
// thread's state as a new snapshot, ends the frame's terrain exchange and measures the hook's cost.
#include <cmath>
#include <utility>

#include "base/clock.hpp"
#include "lua/exchange_hook.hpp"
#include "lua/frame_marks.hpp"
#include "host/host_state.hpp"
#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"

namespace qm::lua {

// The marks are the calling thread's own: the host's hooks may run on more than one thread, and
// each measures its own frames.
std::optional<platform::Instant>& hook_mark() {
  thread_local std::optional<platform::Instant> mark;
  return mark;
}

bool& thread_mark() {
  thread_local bool mark = false;
  return mark;
}

std::optional<platform::Instant>& export_mark() {
  thread_local std::optional<platform::Instant> mark;
  return mark;
}

std::optional<double> seconds_since_request(const host::ModuleStats& stats, platform::Instant now) {
  const std::uint64_t last = stats.last_request.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  return base::to_seconds(base::since_stamp(now, last));
}

Answer frame(lua_State* L) {
  const std::optional<double> host_time = number_arg(L, 1);
  const platform::Instant now = platform::monotonic_now();
  hook_mark() = now;
  thread_mark() = true;
  host::ModuleStats& stats = table_context(L).stats;
  stats.mission_frames.fetch_add(1, std::memory_order_relaxed);
  stats.last_mission_frame.store(base::stamp_of(now), std::memory_order_relaxed);
  if (host_time && std::isfinite(*host_time)) stats.host_time.store(*host_time, std::memory_order_relaxed);
  const std::optional<double> since = seconds_since_request(stats, now);
  Answer answer;
  answer.number_or_nil(since);
  return answer;
}

Answer frame_end(lua_State* L) {
  routes::Context& context = table_context(L);
  {
    const platform::Instant now = platform::monotonic_now();
    host::LuaStateBorrow state;
    context.snapshots.publish_if_due(*state, now);
  }
  end_exchange_frame(context);
  const std::optional<platform::Instant> mark = std::exchange(hook_mark(), std::nullopt);
  if (mark) {
    const platform::Instant now = platform::monotonic_now();
    context.stats.hook_cost.add(saturating_sub(now, *mark), base::since_origin(now));
  }
  return {};
}

}  // namespace qm::lua
