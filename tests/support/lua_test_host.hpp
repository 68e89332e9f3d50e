#pragma once
// A small test host: a Lua state with the standard libraries and the module registered through
// package.preload, so a test can drive the module from Lua and look at its state from C++. The
// module's functions use a context of the host's own unless the test hands it one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "lua/testing.hpp"
#include "routes/context.hpp"

namespace qm::test {

class LuaTestHost {
 public:
  // The module over a context of this host's own, made here and destroyed after the state.
  LuaTestHost() : owned_(std::make_unique<routes::Context>()), context_(*owned_) { open(); }
  // The module over `context`, which outlives this host and every thread its functions start
  // (`start` starts threads that run for the life of the process: such a test's context is never
  // destroyed).
  explicit LuaTestHost(routes::Context& context) : context_(context) { open(); }
  ~LuaTestHost() { lua_close(L_); }
  LuaTestHost(const LuaTestHost&) = delete;
  LuaTestHost& operator=(const LuaTestHost&) = delete;

  // Runs a chunk; its results are left on the stack (cleared by the next `run`). Raises a test
  // failure on a Lua error.
  void run(const std::string& code) {
    lua_settop(L_, 0);
    if (luaL_loadstring(L_, code.c_str()) != 0 || lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
      ADD_FAILURE() << "Lua error: " << lua_tostring(L_, -1) << "\n in: " << code;
      lua_settop(L_, 0);
    }
  }

  int results() const { return lua_gettop(L_); }
  bool is_nil(int i) const { return lua_isnil(L_, i); }
  bool boolean(int i) const { return lua_toboolean(L_, i) != 0; }
  double number(int i) const { return lua_tonumber(L_, i); }
  std::string text(int i) const {
    std::size_t n = 0;
    const char* s = lua_tolstring(L_, i, &n);
    return s ? std::string(s, n) : std::string();
  }
  lua_State* state() const { return L_; }
  // The context the module's functions use.
  routes::Context& context() const { return context_; }

 private:
  // Registers the module over the context in package.preload and requires it as `m`.
  void open() {
    luaL_openlibs(L_);
    lua_getglobal(L_, "package");
    lua_getfield(L_, -1, "preload");
    lua_pushlightuserdata(L_, &context_);
    lua_pushcclosure(L_, open_over_upvalue, 1);
    lua_setfield(L_, -2, "quillmarsh_exporter");
    lua_pop(L_, 2);
    run("m = require('quillmarsh_exporter')");
  }
  static int open_over_upvalue(lua_State* L) {
    return lua::open_module_over(L, *static_cast<routes::Context*>(lua_touserdata(L, lua_upvalueindex(1))));
  }

  std::unique_ptr<routes::Context> owned_;  // destroyed after the state, whose functions use it
  routes::Context& context_;
  lua_State* L_ = luaL_newstate();
};

}  // namespace qm::test
