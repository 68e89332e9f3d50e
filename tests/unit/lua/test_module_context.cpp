// Which context the module's functions use: the loader's table the process's, a table made over a
// context that one, each its own; a function without a context answers a panic.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "lua_test_host.hpp"
#include "module_preload.hpp"
#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"

namespace qm {
namespace {

// Reads the context's scan request flag, which request_scan sets and scan_done clears in these
// tests.
bool scan_requested(const routes::Context& context) { return context.scan_requested.load(); }

TEST(ModuleContext, TheLoadersTableUsesTheProcesssContext) {
  // A bare Lua state is used instead of LuaTestHost, so the table comes from require through the
  // preloaded loader and uses lua::module_context(). With no host owning the state, it is closed
  // by hand at the end.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  test::preload_module(L);
  ASSERT_EQ(luaL_dostring(L, "m = require('quillmarsh_exporter') m.request_scan()"), 0) << lua_tostring(L, -1);
  EXPECT_TRUE(scan_requested(lua::module_context()));
  ASSERT_EQ(luaL_dostring(L, "m.scan_done()"), 0) << lua_tostring(L, -1);
  EXPECT_FALSE(scan_requested(lua::module_context()));
  lua_close(L);
}

// first and sharing run over one context and second over its own; none of them is the process's
// context.
TEST(ModuleContext, EachTableUsesTheContextItWasMadeOver) {
  test::LuaTestHost first;
  test::LuaTestHost second;
  test::LuaTestHost sharing(first.context());
  first.run("m.request_scan()");
  EXPECT_TRUE(scan_requested(first.context()));
  EXPECT_FALSE(scan_requested(second.context()));
  EXPECT_FALSE(scan_requested(lua::module_context()));
  // export_frame's fourth result reports whether a scan is requested on the table's context, so
  // sharing sees the request made through first.
  sharing.run("local _, _, _, wanted = m.export_frame() m.export_frame_end() return wanted");
  EXPECT_TRUE(sharing.boolean(1)) << "a table over the same context sees its request";
  second.run("local _, _, _, wanted = m.export_frame() m.export_frame_end() return wanted");
  EXPECT_FALSE(second.boolean(1));
  // scan_done through sharing clears the flag on the context that first and sharing both use.
  sharing.run("m.scan_done()");
  EXPECT_FALSE(scan_requested(first.context()));
}

TEST(ModuleContext, AFunctionWithoutItsContextAnswersAPanic) {
  test::LuaTestHost host;
  // The entry is registered under a global name, not through the module's table, so it runs
  // without a context. The call returns nil and a panic message instead of raising an error, and
  // the host's flag stays unset.
  lua_register(host.state(), "bare", lua::lua_entry<lua::request_scan>);
  host.run("return bare()");
  ASSERT_EQ(host.results(), 2);
  EXPECT_TRUE(host.is_nil(1));
  EXPECT_EQ(host.text(2), "panic: a module function without its context");
  EXPECT_FALSE(scan_requested(host.context()));
}

}  // namespace
}  // namespace qm
