/*
 * Keeps one process-wide context, made on first use and never freed, and reads a module function's
 * context back from its light-userdata upvalue.
 */
#include "lua/module_context.hpp"

#include "base/fault.hpp"

namespace qm::lua {

routes::Context& module_context() {
  static routes::Context* const context = new routes::Context();
  return *context;
}

routes::Context& table_context(lua_State* L) {
  auto* const context = static_cast<routes::Context*>(lua_touserdata(L, lua_upvalueindex(1)));
  base::check(context != nullptr, "a module function without its context");
  return *context;
}

}  // namespace qm::lua
