#include "lua/module_context.hpp"

namespace qm {

Context& module_context() {
  static Context* const context = new Context();
  return *context;
}

}  // namespace qm
