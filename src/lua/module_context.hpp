#pragma once
// The Lua functions' way to their context. A Lua C function is handed nothing but its Lua state, so
// each function of the module table carries its context as its one upvalue, set when the table is
// made: the module's loader makes the table over the process's context. The functions, and only
// they, reach the context through `table_context`; they hand the records on to what they call.
#include "lua/lua_api.hpp"
#include "routes/context.hpp"

namespace qm::lua {

// The process's one context: made by the first call, the module's loader on the host's thread, and
// never destroyed (detached threads use its records while the process exits).
routes::Context& module_context();

// The context of the module table whose function runs on `L` now, read from its upvalue; a function
// without one is a fault. Reading it never raises a Lua error.
routes::Context& table_context(lua_State* L);

}  // namespace qm::lua
