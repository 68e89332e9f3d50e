// `api` and `clock`: the interface number and the module's time.
#include "base/clock.hpp"
#include "lua/lua_functions.hpp"

namespace qm::lua {

Answer api(lua_State*) {
  Answer answer;
  answer.number(1);
  return answer;
}

Answer clock(lua_State*) {
  Answer answer;
  answer.number(base::seconds_since_origin());
  return answer;
}

}  // namespace qm::lua
