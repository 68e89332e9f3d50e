#pragma once
// The bodies of the module table's 26 functions. Each runs inside `lua_entry` (the call frame): it
// reads its arguments, does its work and hands back its answer, which the frame pushes.
#include "lua/lua_api.hpp"
#include "lua/lua_frame.hpp"

namespace qm::lua {

Answer start(lua_State* L);
Answer stop(lua_State* L);
Answer status(lua_State* L);
Answer lan_changes(lua_State* L);
Answer lan_status(lua_State* L);
Answer frame(lua_State* L);
Answer frame_end(lua_State* L);
Answer mission_start(lua_State* L);
Answer projection_anchors(lua_State* L);
Answer mission_stop(lua_State* L);
Answer scan_begin(lua_State* L);
Answer unit(lua_State* L);
Answer scan_end(lua_State* L);
Answer move(lua_State* L);
Answer gone(lua_State* L);
Answer set_self(lua_State* L);
Answer terrain_take(lua_State* L);
Answer terrain_point(lua_State* L);
Answer terrain_answer(lua_State* L);
Answer api(lua_State* L);
Answer clock(lua_State* L);
Answer export_frame(lua_State* L);
Answer export_frame_end(lua_State* L);
Answer export_state(lua_State* L);
Answer request_scan(lua_State* L);
Answer scan_done(lua_State* L);

}  // namespace qm::lua
