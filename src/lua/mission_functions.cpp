// The mission hook's calls that build the thread's `LuaState`: mission start and stop, the unit
// scan, moves, removals, the player's own unit and the projection anchors.
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "host/host_state.hpp"
#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/stats.hpp"
#include "base/utf8.hpp"

namespace qm::lua {

namespace {

// A missing or non-string argument gives an empty text; a string is cut to 256 bytes, with invalid
// UTF-8 replaced.
base::SharedText text_arg(lua_State* L, int index) {
  std::optional<std::string> text = lua_string_arg(L, index);
  return base::make_text(text ? std::move(*text) : std::string());
}

// NaN and both infinities count as absent, like a non-number.
std::optional<double> finite_arg(lua_State* L, int index) {
  const std::optional<double> value = number_arg(L, index);
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// A level: a whole number with 0 <= x < 1e9.
std::optional<std::uint32_t> level_arg(lua_State* L, int index) {
  const std::optional<double> value = number_arg(L, index);
  if (!value) return std::nullopt;
  const double x = *value;
  // 3.0 passes; 2.5, -1.0 and 1e9 fail; NaN fails both comparisons.
  if (!(x - std::trunc(x) == 0.0) || !(x >= 0.0 && x < 1e9)) return std::nullopt;
  return static_cast<std::uint32_t>(x);
}

// Only exactly 0, 1 or 2 are coalitions; 1.5 or 3 is absent.
std::optional<std::uint8_t> coalition_arg(lua_State* L, int index) {
  const std::optional<double> value = number_arg(L, index);
  if (!value) return std::nullopt;
  if (*value == 0.0) return 0;
  if (*value == 1.0) return 1;
  if (*value == 2.0) return 2;
  return std::nullopt;
}

// Only a Lua boolean true counts; the number 1 or the string "true" gives false.
bool true_arg(lua_State* L, int index) { return boolean_arg(L, index).value_or(false); }

// A reported position: latitude, longitude and altitude (each finite), the heading in radians and
// the height above ground (finite), read from five arguments in a row.
struct PositionArgs {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<double> alt;
  std::optional<double> heading_radians;
  std::optional<double> ground;

  // Latitude, longitude and altitude are required; heading and ground may be absent.
  bool placed() const { return lat && lon && alt; }

  // Moves the record here, its heading turned to the map of the theatre (none when none was given).
  void place(host::UnitRecord& record, std::string_view theatre) const {
    record.lat = *lat;
    record.lon = *lon;
    record.alt = *alt;
    // An absent heading clears the record's heading, and an absent ground clears its ground, so a
    // report replaces the whole position.
    record.heading = heading_radians ? host::map_heading(theatre, *lat, *lon, *heading_radians) : std::nullopt;
    record.ground = ground;
  }
};

PositionArgs position_args(lua_State* L, int first) {
  // Argument order from `first`: latitude, longitude, altitude, heading, ground; `unit` starts at
  // 13, `move` at 3. The heading alone is read without the finite check.
  return PositionArgs{finite_arg(L, first), finite_arg(L, first + 1), finite_arg(L, first + 2),
                      number_arg(L, first + 3), finite_arg(L, first + 4)};
}

// Replaces the whole thread state for a new mission (or none) and records the change in the stats.
void reset_mission(routes::Context& context, std::optional<host::MissionInfo> mission) {
  // `fetch_add` returns the old value, so the first mission change gives generation 1; both start
  // and stop advance it.
  const std::uint64_t generation = context.mission_generations.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    host::LuaStateBorrow state;
    host::LuaState fresh;
    fresh.mission = std::move(mission);
    fresh.mission_generation = generation;
    fresh.changed = true;
    fresh.publish_now = true;
    *state = std::move(fresh);
  }
  host::ModuleStats& stats = context.stats;
  // The frame counts at this change become the new baselines, and the other-thread flag starts
  // over for the new mission.
  stats.mission_frames_at_change.store(stats.mission_frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
  stats.export_frames_at_change.store(stats.export_frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
  stats.last_mission_change.store(base::stamp_now(), std::memory_order_relaxed);
  stats.other_thread.store(false, std::memory_order_relaxed);
}

}  // namespace

Answer mission_start(lua_State* L) {
  // Read before `text_arg`, which turns a non-string into empty text: only a real string can make
  // the mission count as on the own server.
  const bool server_is_text = lua_type(L, 1) == LUA_TSTRING;
  host::MissionInfo mission;
  mission.server_name = text_arg(L, 1);
  mission.mission_name = text_arg(L, 2);
  mission.theatre = text_arg(L, 3);
  mission.start_time = finite_arg(L, 4);
  // Both sides are trimmed, so " Name " matches "Name".
  mission.on_own_server =
      server_is_text && base::trim_white_space(*mission.server_name) == base::trim_white_space(host::kOwnServerName);
  const bool own = mission.on_own_server;
  reset_mission(table_context(L), std::move(mission));
  Answer answer;
  answer.boolean(own);
  return answer;
}

Answer mission_stop(lua_State* L) {
  reset_mission(table_context(L), std::nullopt);
  return {};
}

Answer scan_begin(lua_State*) {
  host::LuaStateBorrow state;
  state->scan_set.emplace();
  return {};
}

Answer unit(lua_State* L) {
  // Arguments: id, time, coalition, four levels (only the first required; the others default to
  // 0), human, invisible, type, name, group, then the five position arguments from 13.
  const std::optional<std::uint64_t> id = host::valid_unit_id(number_arg(L, 1));
  const std::optional<double> t = finite_arg(L, 2);
  const std::optional<std::uint8_t> coalition = coalition_arg(L, 3);
  const std::optional<std::uint32_t> level1 = level_arg(L, 4);
  const std::uint32_t level2 = level_arg(L, 5).value_or(0);
  const std::uint32_t level3 = level_arg(L, 6).value_or(0);
  const std::uint32_t level4 = level_arg(L, 7).value_or(0);
  const bool human = true_arg(L, 8);
  const bool invisible = true_arg(L, 9);
  base::SharedText type = text_arg(L, 10);
  base::SharedText name = text_arg(L, 11);
  base::SharedText group = text_arg(L, 12);
  const PositionArgs position = position_args(L, 13);

  bool filed = false;
  {
    host::LuaStateBorrow state;
    // A report that is off the own server or lacks a required value files nothing and answers
    // false.
    if (state->on_own_server() && id && t && coalition && position.placed() && level1) {
      // Levels 1 and 3, say, erase a known aircraft with this id; only a level 2 of 1 or 2 keeps a
      // level-1 unit.
      if (*level1 == 1 && level2 != 1 && level2 != 2) {
        // No longer a valid aircraft: it leaves the map, and that removal is published.
        if (state->aircraft.erase(*id) != 0) state->changed = true;
      } else if (*level1 == 1 || *coalition == 0) {
        host::UnitRecord record;
        position.place(record, host::text_view(state->mission->theatre));
        record.type = std::move(type);
        record.name = std::move(name);
        record.group = std::move(group);
        record.id = *id;
        record.t = *t;
        record.levels = {*level1, level2, level3, level4};
        record.human = human;
        record.invisible = invisible;
        record.coalition = *coalition;
        if (record.is_aircraft()) {
          // A scan report without ground keeps the position of a recent move of the same aircraft.
          const auto known = state->aircraft.find(*id);
          // Example: a scan report at t=100.4 without ground, for an aircraft moved at t=100.0
          // with ground, keeps the move's time and position, since the gap is 0.4 ≤ 1.0.
          if (!record.ground && known != state->aircraft.end() && known->second.ground &&
              std::fabs(record.t - known->second.t) <= 1.0) {
            const host::UnitRecord& moved = known->second;
            record.heading = moved.heading;
            record.ground = moved.ground;
            record.t = moved.t;
            record.lat = moved.lat;
            record.lon = moved.lon;
            record.alt = moved.alt;
          }
          // An id is kept in one map only: filing into one erases it from the other, so a unit
          // that changes kind moves across.
          state->neutrals.erase(*id);
          state->aircraft.insert_or_assign(*id, std::move(record));
        } else {
          state->aircraft.erase(*id);
          state->neutrals.insert_or_assign(*id, std::move(record));
        }
        // The scan set exists only between `scan_begin` and `scan_end`; outside a scan, nothing is
        // marked seen.
        if (state->scan_set) state->scan_set->insert(*id);
        state->changed = true;
        filed = true;
      }
    }
  }
  Answer answer;
  answer.boolean(filed);
  return answer;
}

Answer scan_end(lua_State*) {
  std::size_t removed = 0;
  {
    host::LuaStateBorrow state;
    if (state->scan_set) {
      // The set is moved out and reset, so a `unit` call after `scan_end` marks nothing; every
      // unit not filed during the scan is then removed.
      const std::set<std::uint64_t> seen = std::move(*state->scan_set);
      state->scan_set.reset();
      const std::size_t before = state->aircraft.size() + state->neutrals.size();
      std::erase_if(state->aircraft, [&](const auto& entry) { return !seen.contains(entry.first); });
      std::erase_if(state->neutrals, [&](const auto& entry) { return !seen.contains(entry.first); });
      // With 5 units before and 3 seen, 2 are removed and returned.
      removed = before - (state->aircraft.size() + state->neutrals.size());
      if (removed != 0) state->changed = true;
      // The own unit is dropped when its aircraft did not survive the sweep.
      if (state->self_id && !state->aircraft.contains(*state->self_id)) state->self_id.reset();
    }
  }
  Answer answer;
  answer.number(static_cast<double>(removed));
  return answer;
}

Answer move(lua_State* L) {
  const std::optional<std::uint64_t> id = host::valid_unit_id(number_arg(L, 1));
  const std::optional<double> t = finite_arg(L, 2);
  const PositionArgs position = position_args(L, 3);

  bool moved = false;
  {
    host::LuaStateBorrow state;
    // Only a known aircraft moves; an unknown id or a neutral is ignored and the answer is false.
    if (state->on_own_server() && id && t && position.placed()) {
      const auto known = state->aircraft.find(*id);
      if (known != state->aircraft.end()) {
        host::UnitRecord& record = known->second;
        record.t = *t;
        position.place(record, host::text_view(state->mission->theatre));
        state->changed = true;
        moved = true;
      }
    }
  }
  Answer answer;
  answer.boolean(moved);
  return answer;
}

Answer gone(lua_State* L) {
  const std::optional<std::uint64_t> id = host::valid_unit_id(number_arg(L, 1));
  // An invalid id does nothing; a valid one is removed whatever server the mission is on.
  if (!id) return {};
  host::LuaStateBorrow state;
  // The neutral map is tried only when the id was not an aircraft.
  if (state->aircraft.erase(*id) != 0 || state->neutrals.erase(*id) != 0) state->changed = true;
  // Compares optionals: this clears the own unit only when it is set and equals `id`.
  if (state->self_id == id) state->self_id.reset();
  return {};
}

Answer set_self(lua_State* L) {
  const std::optional<double> value = number_arg(L, 1);
  const std::optional<std::uint64_t> id = host::valid_unit_id(value);
  host::LuaStateBorrow state;
  // Setting the same id again changes nothing; an invalid id, or a mission off the own server,
  // clears the own unit.
  if (id && state->on_own_server()) {
    if (state->self_id != id) {
      state->self_id = id;
      state->changed = true;
    }
  } else if (state->self_id) {
    state->self_id.reset();
    state->changed = true;
  }
  return {};
}

Answer projection_anchors(lua_State* L) {
  host::Anchors anchors;
  anchors.present = 1;
  // Eighteen numbers: a missing one is stored as 0.0, and any gap marks the anchors not present
  // while the others are kept.
  for (int i = 0; i < 18; ++i) {
    const std::optional<double> value = number_arg(L, i + 1);
    anchors.values[static_cast<std::size_t>(i)] = value.value_or(0.0);
    if (!value) anchors.present = 0;
  }
  host::LuaStateBorrow state;
  // Anchors are kept only on the own server, and `publish_now` flags the change for the next
  // snapshot.
  if (state->on_own_server()) {
    state->mission->anchors = anchors;
    state->changed = true;
    state->publish_now = true;
  }
  return {};
}

}  // namespace qm::lua
