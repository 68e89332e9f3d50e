// A small host that embeds Lua 5.1: functions run through the call frame turn every kind of fault
// into nil and "panic: ...", and the module file stays loaded after its Lua state is closed.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "lua_test_host.hpp"
#include "module_preload.hpp"
#include "thread_end.hpp"
#include "base/fault.hpp"
#include "lua/lua_frame.hpp"

namespace qm {
namespace {

struct LuaHost {
  lua_State* L = luaL_newstate();
  LuaHost() { luaL_openlibs(L); }
  ~LuaHost() { lua_close(L); }

  void run(const char* chunk) {
    ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1);
  }
  std::string global_string(const char* name) {
    lua_getglobal(L, name);
    std::string out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
    lua_pop(L, 1);
    return out;
  }
  double global_number(const char* name) {
    lua_getglobal(L, name);
    const double out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return out;
  }
};

std::string last_panic_text() {
  const auto last = base::last_panic(platform::LockWait::try_only);
  return last && *last ? **last : std::string("(none)");
}

unsigned fault_line = 0;

lua::Answer faults(lua_State* L) {
  lua_pushnumber(L, 7);  // half-built results must not survive the fault
  lua_pushnumber(L, 8);
  fault_line = __LINE__ + 1;
  base::fault("a broken invariant");
}

lua::Answer throws_library_error(lua_State* L) {
  lua_pushnumber(L, 7);
  throw std::runtime_error("from the library");
}

// A fault whose payload carries no text.
struct NoText : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

lua::Answer throws_non_text(lua_State*) { throw NoText(); }

lua::Answer runs_out_of_memory(lua_State* L) {
  lua_pushnumber(L, 7);
  throw std::bad_alloc();
}

lua::Answer answers(lua_State*) {
  lua::Answer answer;
  answer.number(1).text(std::string("two"));
  return answer;
}

TEST(CallFrame, EveryKindOfFaultBecomesNilAndPanicWithAnEmptyStackBelow) {
  base::install_panic_hook();
  struct Case {
    lua_CFunction function;
    const char* result;
    std::string panic_prefix;
  };
  const Case cases[] = {
      {lua::lua_entry<faults>, "panic: a broken invariant", "a broken invariant at tests/unit/lua/test_call_frame.cpp:"},
      {lua::lua_entry<throws_library_error>, "panic: from the library", "from the library at src/lua/"},
      {lua::lua_entry<throws_non_text>, "panic: unknown", "unknown at src/lua/"},
      {lua::lua_entry<runs_out_of_memory>, "panic: out of memory", "out of memory at src/lua/"},
  };
  for (const Case& c : cases) {
    LuaHost host;
    lua_pushnumber(host.L, 1);
    lua_pushstring(host.L, "argument");
    lua_pushboolean(host.L, 1);
    EXPECT_EQ(c.function(host.L), 2) << c.result;
    ASSERT_EQ(lua_gettop(host.L), 2) << c.result;
    EXPECT_TRUE(lua_isnil(host.L, 1)) << c.result;
    ASSERT_EQ(lua_type(host.L, 2), LUA_TSTRING) << c.result;
    EXPECT_EQ(std::string(lua_tostring(host.L, 2)), c.result);
    EXPECT_EQ(last_panic_text().rfind(c.panic_prefix, 0), 0u) << last_panic_text();
  }
}

TEST(CallFrame, TheLastPanicNamesTheFaultingLineRelativeToTheRepository) {
  LuaHost host;
  lua::lua_entry<faults>(host.L);
  EXPECT_EQ(last_panic_text(), "a broken invariant at tests/unit/lua/test_call_frame.cpp:" + std::to_string(fault_line));
}

// What a Lua compiled as C++ throws for its errors: no exception of the module's.
struct LuaThrow {};

lua::Answer throws_as_lua_does(lua_State*) { throw LuaThrow(); }

// The frame catches only the module's own faults: a throw of any other type is Lua's error, which
// goes on to Lua's caller untouched and is recorded nowhere.
TEST(CallFrame, AThrowThatIsNotTheModulesPassesThroughUntouched) {
  base::install_panic_hook();
  LuaHost host;
  lua::lua_entry<faults>(host.L);
  const std::string before = last_panic_text();
  bool passed_through = false;
  try {
    lua::lua_entry<throws_as_lua_does>(host.L);
  } catch (const LuaThrow&) {
    passed_through = true;
  }
  EXPECT_TRUE(passed_through);
  EXPECT_EQ(last_panic_text(), before);
}

lua::Answer faults_at_length(lua_State*) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "\xE2\x82\xAC";  // 2100 bytes of three-byte characters
  base::fault(text);
}

// The answer's text lives in the call frame's own storage: a long fault text is cut there, never
// inside a character.
TEST(CallFrame, ALongFaultTextIsCutAtACharacter) {
  LuaHost host;
  ASSERT_EQ(lua::lua_entry<faults_at_length>(host.L), 2);
  std::size_t n = 0;
  const char* text = lua_tolstring(host.L, 2, &n);
  ASSERT_NE(text, nullptr);
  const std::string answer(text, n);
  EXPECT_EQ(answer.rfind("panic: \xE2\x82\xAC", 0), 0u);
  EXPECT_LE(answer.size(), lua::PanicText::kCapacity);
  EXPECT_GT(answer.size(), lua::PanicText::kCapacity - 3);
  EXPECT_EQ((answer.size() - 7) % 3, 0u) << "a character was cut";
}

TEST(CallFrame, LuaCallersSeeExactlyTwoResults) {
  LuaHost host;
  lua_register(host.L, "faults", lua::lua_entry<faults>);
  lua_register(host.L, "answers", lua::lua_entry<answers>);
  host.run(
      "n = select('#', faults(1, 2, 3)) "
      "a, b = faults(1, 2, 3) "
      "a_is_nil = tostring(a == nil) "
      "m = select('#', answers()) "
      "x, y = answers()");
  EXPECT_EQ(host.global_number("n"), 2);
  EXPECT_EQ(host.global_string("a_is_nil"), "true");
  EXPECT_EQ(host.global_string("b"), "panic: a broken invariant");
  EXPECT_EQ(host.global_number("m"), 2);  // a normal completion keeps its own results
  EXPECT_EQ(host.global_number("x"), 1);
  EXPECT_EQ(host.global_string("y"), "two");
}

// Owned texts share one string in the answer, each at its own offset: every value comes out in its
// place, the owned texts long enough to live on the heap.
lua::Answer answers_texts(lua_State*) {
  lua::Answer answer;
  const std::string second(200, 'b');
  answer.text(std::string(100, 'a')).boolean(true).text(second).text(std::string_view("constant"));
  return answer;
}

TEST(CallFrame, OwnedAndConstantTextsArePushedInTheirPlaces) {
  LuaHost host;
  ASSERT_EQ(lua::lua_entry<answers_texts>(host.L), 4);
  ASSERT_EQ(lua_gettop(host.L), 4);
  std::size_t n = 0;
  const char* first = lua_tolstring(host.L, 1, &n);
  EXPECT_EQ(std::string(first, n), std::string(100, 'a'));
  EXPECT_TRUE(lua_isboolean(host.L, 2) && lua_toboolean(host.L, 2));
  const char* second = lua_tolstring(host.L, 3, &n);
  EXPECT_EQ(std::string(second, n), std::string(200, 'b'));
  EXPECT_EQ(std::string(lua_tostring(host.L, 4)), "constant");
}

// Pushing a text may run a collection step before Lua copies it, and a finalizer that runs in that
// step may call the module, which pushes its own text meanwhile. The outer text must stay where it
// was: a short one lives inside its keep-alive entry, so moving the entry leaves Lua reading freed
// memory (AddressSanitizer reports it). A fresh thread starts with an empty keep-alive list, so the
// finalizer's push is the one that makes it grow.
TEST(CallFrame, ATextSurvivesAFinalizerThatCallsTheModuleDuringItsPush) {
  std::thread([] {
    qm::test::LuaTestHost host;
    host.run(
        "finalized = false "
        "local function arm() "
        "  local p = newproxy(true) "
        "  getmetatable(p).__gc = function() m.status() finalized = true end "
        "end "
        "collectgarbage('collect') "
        "collectgarbage('stop') "  // no step may take the proxy before the call below
        "arm() "
        "collectgarbage('setstepmul', 0) "  // a step runs the whole cycle, finalizers included
        "collectgarbage('restart') "  // the next allocation check, inside the push, makes one
        "before = finalized "
        "text = m.lan_status() "
        "after = finalized "
        "collectgarbage('setstepmul', 200) "
        "return before, after, text");
    ASSERT_EQ(host.results(), 3);
    EXPECT_FALSE(host.boolean(1)) << "the finalizer ran before the call";
    EXPECT_TRUE(host.boolean(2)) << "the finalizer did not run inside the push";
    EXPECT_EQ(host.text(3), "off");
  }).join();
}

// A finalizer that fails in the collection step a push runs raises a Lua error inside
// lua_pushlstring, which unwinds past the rest of the call: the error is Lua's and must reach the
// caller every time, from the push of a text and from the push of a fault's answer alike, and the
// unwound calls must leave nothing behind (LeakSanitizer checks that in the asan build; the texts
// are long enough to live on the heap).
TEST(CallFrame, APushThatALuaErrorUnwindsReachesTheCallerAndLeavesNothingBehind) {
  std::thread([] {
    qm::test::LuaTestHost host;
    lua_register(host.state(), "faults", lua::lua_entry<faults>);
    host.run(
        "local function during_next_push(finalizer) "
        "  collectgarbage('collect') "
        "  collectgarbage('stop') "
        "  local p = newproxy(true) "
        "  getmetatable(p).__gc = finalizer "
        "  p = nil "
        "  collectgarbage('setstepmul', 0) "
        "  collectgarbage('restart') "
        "end "
        "local function fails() error('the finalizer fails') end "
        "local texts, panics = 0, 0 "
        "for i = 1, 50 do "
        "  during_next_push(fails) "
        "  local ok, message = pcall(m.status) "
        "  if not ok and tostring(message):find('the finalizer fails') then texts = texts + 1 end "
        "  during_next_push(fails) "
        "  ok, message = pcall(faults) "
        "  if not ok and tostring(message):find('the finalizer fails') then panics = panics + 1 end "
        "end "
        "collectgarbage('setstepmul', 200) "
        "local a, b = faults() "
        "return texts, panics, m.lan_status(), a, b");
    ASSERT_EQ(host.results(), 5);
    EXPECT_EQ(host.number(1), 50) << "a text's push swallowed the finalizer's error";
    EXPECT_EQ(host.number(2), 50) << "a panic's push swallowed the finalizer's error";
    EXPECT_EQ(host.text(3), "off");
    EXPECT_TRUE(host.is_nil(4));
    EXPECT_EQ(host.text(5), "panic: a broken invariant");
  }).join();
}

namespace {

// A host that closes its Lua state as its thread ends, after the module's records of the thread
// have been destroyed: the state's finalizers call the module then. A call that needs no record
// answers as always, and one that needs the thread's state answers nil and its own fault's text.
struct LateState {
  lua_State* L = nullptr;
  std::string seen;
};

int report(lua_State* L) {
  lua_getglobal(L, "late_state");
  auto* late = static_cast<LateState*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  for (int i = 1; i <= lua_gettop(L); ++i) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, i, &n);
    late->seen.append(s ? std::string(s, n) : std::string(luaL_typename(L, i)));
    late->seen.push_back('|');
  }
  late->seen.push_back(';');
  return 0;
}

void close_late_state(void* argument) {
  auto* late = static_cast<LateState*>(argument);
  lua_close(late->L);
  late->L = nullptr;
}

}  // namespace

TEST(CallFrame, FinalizersRunAsTheThreadEndsGetAnswersAndTheirFaultsText) {
  LateState late;
  std::thread([&late] {
    late.L = luaL_newstate();
    luaL_openlibs(late.L);
    qm::test::preload_module(late.L);
    lua_pushlightuserdata(late.L, &late);
    lua_setglobal(late.L, "late_state");
    lua_register(late.L, "report", report);
    ASSERT_EQ(luaL_dostring(late.L,
                            "m = require('quillmarsh_exporter') "
                            "assert(m.lan_status() == 'off') "
                            "m.scan_begin() "  // the thread's state is made now
                            "kept = newproxy(true) "
                            "getmetatable(kept).__gc = function() report(m.lan_status()) report(m.scan_begin()) end"),
              0)
        << lua_tostring(late.L, -1);
    qm::test::at_thread_end(close_late_state, &late);
  }).join();
  EXPECT_EQ(late.L, nullptr) << "the state was not closed as the thread ended";
  EXPECT_EQ(late.seen, "off|;nil|panic: the thread's state is gone (thread ending)|;");
}

#ifdef QM_MODULE_FILE
// The module as a host loads it: require through package.cpath, then lua_close, which unloads every
// C library the state loaded. The module pinned itself, so it stays in the process.
TEST(ModuleFile, StaysLoadedAfterTheHostClosesItsState) {
  {
    LuaHost host;
    lua_pushstring(host.L, QM_MODULE_FILE);
    lua_setglobal(host.L, "module_file");
    host.run(
        "package.cpath = module_file "
        "local m = require('quillmarsh_exporter') "
        "fields = 0 for _ in pairs(m) do fields = fields + 1 end "
        "version = m.version "
        "package.loaded['quillmarsh_exporter'] = nil "
        "local again = require('quillmarsh_exporter') "
        "second_table_differs = tostring(again ~= m) "
        "api = again.api()");
    EXPECT_EQ(host.global_number("fields"), 27);
    EXPECT_EQ(host.global_string("version"), "1.1.0");
    EXPECT_EQ(host.global_string("second_table_differs"), "true");
    EXPECT_EQ(host.global_number("api"), 1);
  }
#ifdef _WIN32
  HMODULE still = GetModuleHandleA("quillmarsh_exporter.dll");
  EXPECT_NE(still, nullptr) << "the module was unloaded with its Lua state";
  if (still) {
    EXPECT_NE(GetProcAddress(still, "luaopen_quillmarsh_exporter"), nullptr);
    EXPECT_EQ(GetProcAddress(still, "_ZN2qm11open_moduleEP9lua_State"), nullptr);
  }
#else
  void* still = dlopen(QM_MODULE_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "the module was unloaded with its Lua state";
  if (still) {
    // Only the entry point is exported.
    EXPECT_NE(dlsym(still, "luaopen_quillmarsh_exporter"), nullptr);
    EXPECT_EQ(dlsym(still, "_ZN2qm11open_moduleEP9lua_State"), nullptr);
    dlclose(still);
  }
#endif
}
#endif

}  // namespace
}  // namespace qm
