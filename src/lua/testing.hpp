#pragma once
// For tests: the module table over a context of the test's own. Included by tests only.
#include "lua/lua_api.hpp"
#include "routes/context.hpp"

namespace qm::lua {

// Does what the module's loader does, over `context` instead of the process's: pushes the module
// table whose functions use `context`. The context must outlive every call of those functions and
// every thread they start (`start` starts the server's and, once per context, the workers', which
// run for the life of the process).
int open_module_over(lua_State* L, routes::Context& context);

}  // namespace qm::lua
