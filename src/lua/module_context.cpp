#include "lua/module_context.hpp"

namespace qm::lua {

routes::Context& module_context() {
  static routes::Context* const context = new routes::Context();
  return *context;
}

}  // namespace qm::lua
