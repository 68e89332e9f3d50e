#pragma once
// The Lua functions' way to the process's records. A Lua C function is handed nothing but its Lua
// state, so the functions of the module table, and only they, reach the process's context through
// this one accessor; they hand the records on to what they call.
#include "routes/context.hpp"

namespace qm::lua {

// The process's one context: made by the first call, the module's loader on the host's thread, and
// never destroyed (detached threads use its records while the process exits).
routes::Context& module_context();

}  // namespace qm::lua
