// A benchmark, not a test: what one call of a module function costs through the module's call frame,
// measured from Lua as a game's script makes it. It embeds whichever Lua it is linked with (PUC Lua
// 5.1 or LuaJIT), loads the module file through package.cpath as a game's require does, files one
// aircraft on the own server, and then calls each measured function in a Lua loop.
//
// Each figure is the nanoseconds of one call, the Lua loop included, the least of many short rounds
// (the round the machine disturbed least). A round is timed by the thread's own CPU time, so the
// moments that a busy machine gives to other processes are not counted. The line "c function" is a
// C function that does nothing, called the same way: what the Lua side of a call costs without the
// module.
//
// Usage: call_frame_bench CPATH LUA [ROUNDS [CALLS]]   (CPATH finds the module, e.g.
// build/default/?.so; LUA names the embedded Lua in the output; CALLS fixes the calls of a round,
// for a run under callgrind, whose counts of instructions per call are the same every run).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// The measured calls, one for each of the module's 26 functions: each a loop of `n` calls with the
// same arguments every time. The mission runs on the own server, the aircraft is filed, and the
// scan is open, as during a host's frame; no server runs. A call that changes what the next one meets
// is measured as a host repeats it: `start` with a port it refuses (a start that succeeds replaces
// the server and has its threads started, which no frame repeats), `stop` with no server running,
// `scan_end` and `set_self` on the state their first call left, `gone` with an id not filed, and
// the terrain exchange with no question asked. `mission_start` and `mission_stop` replace the
// mission's state, so they come last.
const char* const kSetupChunk = R"(
local m, nothing = ...
local own = '<< QuillMarsh Server  P-V-E>>'
assert(m.mission_start(own, 'a mission', 'Caucasus', 7) == true)
m.scan_begin()
assert(m.unit(16777300, 1.5, 2, 1, 1, 0, 0, true, false, 'a type', 'a name', 'a group', 42.1, 41.9, 300, 0.5, 10))
assert(m.move(16777300, 2.5, 42.2, 41.8, 310, 0.6, 12) == true)
local anchors = {}
for i = 1, 18 do anchors[i] = i * 0.5 end
local a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18 = unpack(anchors)
local function loop(f, ...)
  local args = {...}
  local n_args = select('#', ...)
  if n_args == 0 then return function(n) for _ = 1, n do f() end end end
  if n_args == 1 then
    local x = args[1]
    return function(n) for _ = 1, n do f(x) end end
  end
  error('a loop of more arguments is written out')
end
local unit, move, projection_anchors, terrain_answer, mission_start =
  m.unit, m.move, m.projection_anchors, m.terrain_answer, m.mission_start
return {
  {'c function', loop(nothing)},
  {'api', loop(m.api)},
  {'clock', loop(m.clock)},
  {'lan_changes', loop(m.lan_changes)},
  {'lan_status', loop(m.lan_status)},
  {'status', loop(m.status)},
  {'start', loop(m.start, 80)},
  {'frame', loop(m.frame, 12.5)},
  {'frame_end', loop(m.frame_end)},
  {'projection_anchors', function(n)
    for _ = 1, n do
      projection_anchors(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18)
    end
  end},
  {'scan_begin', loop(m.scan_begin)},
  {'unit', function(n)
    for _ = 1, n do
      unit(16777300, 1.5, 2, 1, 1, 0, 0, true, false, 'a type', 'a name', 'a group', 42.1, 41.9, 300, 0.5, 10)
    end
  end},
  {'move', function(n) for _ = 1, n do move(16777300, 2.5, 42.2, 41.8, 310, 0.6, 12) end end},
  {'scan_end', loop(m.scan_end)},
  {'set_self', loop(m.set_self, 16777300)},
  {'gone', loop(m.gone, 16777301)},
  {'terrain_take', loop(m.terrain_take)},
  {'terrain_point', loop(m.terrain_point, 1)},
  {'terrain_answer', function(n) for _ = 1, n do terrain_answer(1, 100, 0) end end},
  {'export_frame', loop(m.export_frame)},
  {'export_state', loop(m.export_state)},
  {'export_frame_end', loop(m.export_frame_end)},
  {'request_scan', loop(m.request_scan)},
  {'scan_done', loop(m.scan_done)},
  {'stop', loop(m.stop)},
  {'mission_start', function(n) for _ = 1, n do mission_start(own, 'a mission', 'Caucasus', 7) end end},
  {'mission_stop', loop(m.mission_stop)},
}
)";

int nothing(lua_State*) { return 0; }

// Seconds of CPU time that the calling thread has used.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void fail(lua_State* L, const char* what) {
  std::fprintf(stderr, "call_frame_bench: %s: %s\n", what, lua_tostring(L, -1));
  std::exit(2);
}

// CPU seconds of one pcall of the loop function at `index` with `n` calls.
double run_loop(lua_State* L, int index, long n) {
  lua_pushvalue(L, index);
  lua_pushnumber(L, static_cast<lua_Number>(n));
  const double t0 = thread_seconds();
  if (lua_pcall(L, 1, 0, 0) != 0) fail(L, "a measured loop");
  return thread_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: call_frame_bench CPATH LUA [ROUNDS [CALLS]]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 41;
  const long fixed_calls = argc > 4 ? std::max(1L, std::atol(argv[4])) : 0;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, argv[1]);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  lua_getglobal(L, "require");
  lua_pushstring(L, "quillmarsh_exporter");
  if (lua_pcall(L, 1, 1, 0) != 0) fail(L, "require");
  const int module = lua_gettop(L);

  if (luaL_loadstring(L, kSetupChunk) != 0) fail(L, "the setup chunk");
  lua_pushvalue(L, module);
  lua_pushcfunction(L, nothing);
  if (lua_pcall(L, 2, 1, 0) != 0) fail(L, "the setup");
  const int loops = lua_gettop(L);
  const int count = static_cast<int>(lua_objlen(L, loops));

  std::printf("call frame (%s): ns per call, least of %d rounds\n", argv[2], rounds);
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, loops, i);
    lua_rawgeti(L, -1, 1);
    const std::string name = lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_rawgeti(L, -1, 2);
    const int loop = lua_gettop(L);
    // Calls enough for a round of about 10 ms, found from a short first run.
    long n = 1000;
    run_loop(L, loop, n);
    const double first = run_loop(L, loop, n);
    n = std::max(1000L, static_cast<long>(0.01 / std::max(first / static_cast<double>(n), 1e-10)));
    if (fixed_calls != 0) n = fixed_calls;
    std::vector<double> per_call;
    for (int r = 0; r < rounds; ++r) per_call.push_back(run_loop(L, loop, n) / static_cast<double>(n) * 1e9);
    std::sort(per_call.begin(), per_call.end());
    std::printf("  %-18s %8.1f  (median %.1f, %ld calls a round)\n", name.c_str(), per_call.front(),
                per_call[per_call.size() / 2], n);
    lua_pop(L, 2);
  }
  lua_close(L);
  return 0;
}
