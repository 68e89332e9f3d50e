// A host that calls each of the module's 26 functions while Lua raises its own errors inside the
// call: a finalizer that fails in the collection step the call's allocation check runs, and an
// allocator that fails at one allocation of the call, swept over every allocation the call makes.
// Every call is made twice: once by a plain lua_pcall, and once by a lua_pcall inside a catch block
// of the host's own, as a game engine that runs a script from its error handler does. It embeds
// whichever Lua it is linked with: PUC Lua 5.1 (errors are longjmps), LuaJIT 2.1 (errors unwind as
// foreign C++ exceptions) or Lua 5.1 compiled as C++ (errors are C++ throws), and loads the module
// file through package.cpath as a game's require does.
//
// What must hold for every call: the host lives; the call either answers as usual (the same number
// and types of results as an unarmed call, no panic) or fails with Lua's own error (the finalizer's
// "gc boom", or "not enough memory"), never with a result that swallowed the error; the Lua stack
// is back where it was; and at the end the module has recorded no panic. Under AddressSanitizer
// nothing leaks either. Each function's calls run in a child process, so a host that dies is
// counted rather than ending the run. Prints one line per function and mode with its failures, and
// a summary "lua error host (LUA): N calls, M anomalies"; exits 1 on an anomaly.
//
// Usage: lua_error_host CPATH LUA   (CPATH finds the module, e.g. build/default/?.so; LUA names the
// embedded Lua in the output). With QM_LUA_ERROR_HOST_VERBOSE set, every call's outcome goes to
// stderr.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const char* cpath = nullptr;

// The calls, each a Lua function of no arguments that calls one module function with the arguments
// it needs to do its work. The order keeps a mission running for the calls that need one.
const char* const kCallsChunk = R"(
local m = ...
local own = '<< QuillMarsh Server  P-V-E>>'
local anchors = {}
for i = 1, 18 do anchors[i] = i * 0.5 end
return {
  {'start', function() return m.start('not a port') end},
  {'stop', function() return m.stop() end},
  {'status', function() return m.status() end},
  {'lan_changes', function() return m.lan_changes() end},
  {'lan_status', function() return m.lan_status() end},
  {'frame', function() return m.frame(12.5) end},
  {'mission_start', function() return m.mission_start(own, 'a mission', 'Caucasus', 7) end},
  {'projection_anchors', function() return m.projection_anchors(unpack(anchors)) end},
  {'scan_begin', function() return m.scan_begin() end},
  {'unit', function()
    return m.unit(16777300, 1.5, 2, 1, 1, 0, 0, true, false, 'a type', 'a name', 'a group', 42.1, 41.9, 300, 0.5, 10)
  end},
  {'scan_end', function() return m.scan_end() end},
  {'move', function() return m.move(16777300, 2.5, 42.2, 41.8, 310, 0.6, 12) end},
  {'set_self', function() return m.set_self(16777300) end},
  {'gone', function() return m.gone(16777301) end},
  {'terrain_take', function() return m.terrain_take() end},
  {'terrain_point', function() return m.terrain_point(1) end},
  {'terrain_answer', function() return m.terrain_answer(1, 100, 0) end},
  {'frame_end', function() return m.frame_end() end},
  {'api', function() return m.api() end},
  {'clock', function() return m.clock() end},
  {'export_frame', function() return m.export_frame() end},
  {'export_state', function() return m.export_state() end},
  {'export_frame_end', function() return m.export_frame_end() end},
  {'request_scan', function() return m.request_scan() end},
  {'scan_done', function() return m.scan_done() end},
  {'mission_stop', function() return m.mission_stop() end},
}
)";

constexpr int kFunctions = 26;
constexpr int kMostSweptAllocations = 200;

// The allocator of the Lua state, wrapped: it counts the growing allocations while a call runs and
// fails the chosen one. LuaJIT on x64 makes its states with its own allocator only, so the wrapper
// goes around whatever allocator the state has.
struct FailingAllocator {
  lua_Alloc inner = nullptr;
  void* inner_data = nullptr;
  bool counting = false;
  long count = 0;
  long fail_at = 0;  // 0: none fails
};

FailingAllocator allocator;

void* failing_alloc(void*, void* block, size_t old_size, size_t new_size) {
  if (allocator.counting && new_size > old_size && ++allocator.count == allocator.fail_at) return nullptr;
  return allocator.inner(allocator.inner_data, block, old_size, new_size);
}

bool finalizer_ran = false;
int settle_ref = LUA_NOREF;

int gc_boom(lua_State* L) {
  finalizer_ran = true;
  return luaL_error(L, "gc boom");
}

// Leaves a userdata whose finalizer fails, unreachable, for the next allocation check to collect:
// the collector is stopped while it is made, then set so that its next step runs a whole cycle,
// finalizers included, and restarted, so that the next check makes that step.
void arm_finalizer(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_gc(L, LUA_GCSTOP, 0);
  lua_newuserdata(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gc_boom);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_gc(L, LUA_GCSETSTEPMUL, 0);
  lua_gc(L, LUA_GCRESTART, 0);
}

// Runs what is left to collect, a finalizer that no call ran included, and sets the collector back.
int settle(lua_State* L) {
  lua_gc(L, LUA_GCSETSTEPMUL, 200);
  lua_gc(L, LUA_GCRESTART, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

int pcall_plain(lua_State* L) { return lua_pcall(L, 0, LUA_MULTRET, 0); }

// The host runs the script from inside its own error handler.
int pcall_in_catch(lua_State* L) {
  int status = -1;
  try {
    throw 1;
  } catch (...) {
    status = lua_pcall(L, 0, LUA_MULTRET, 0);
  }
  return status;
}

// What a call gave: its status, and its results (the error value when it failed) as
// type names, with the texts.
struct Outcome {
  int status = 0;
  std::vector<int> types;
  std::vector<std::string> texts;
};

Outcome take_outcome(lua_State* L, int base, int status) {
  Outcome outcome;
  outcome.status = status;
  for (int i = base + 1; i <= lua_gettop(L); ++i) {
    outcome.types.push_back(lua_type(L, i));
    std::size_t n = 0;
    const char* s = lua_type(L, i) == LUA_TSTRING ? lua_tolstring(L, i, &n) : nullptr;
    outcome.texts.push_back(s != nullptr ? std::string(s, n > 200 ? 200 : n) : std::string());
  }
  lua_settop(L, base);
  return outcome;
}

std::string shown(const Outcome& outcome) {
  std::string out = "status " + std::to_string(outcome.status) + ":";
  for (std::size_t i = 0; i < outcome.types.size(); ++i) {
    out += " ";
    out += outcome.types[i] == LUA_TSTRING ? "\"" + outcome.texts[i] + "\"" : lua_typename(nullptr, outcome.types[i]);
  }
  return out;
}

bool answered_as_usual(const Outcome& outcome, const Outcome& usual) {
  if (outcome.status != 0 || outcome.types != usual.types) return false;
  for (const std::string& text : outcome.texts)
    if (text.rfind("panic:", 0) == 0) return false;
  return true;
}

bool failed_with(const Outcome& outcome, const char* error) {
  return outcome.status != 0 && outcome.types.size() == 1 && outcome.types[0] == LUA_TSTRING &&
         outcome.texts[0].find(error) != std::string::npos;
}

enum class Fault { finalizer, allocator };

struct Trial {
  Fault fault;
  long fail_at;  // the allocation that fails
};

// One call of the function at the top of the stack under one fault; the stack is left as it was.
// Gives the reason the outcome is wrong, or an empty text.
std::string try_call(lua_State* L, int (*call)(lua_State*), const Trial& trial, const Outcome& usual, bool& swept) {
  const int base = lua_gettop(L);
  lua_pushvalue(L, -1);
  lua_gc(L, LUA_GCCOLLECT, 0);  // the call's texts are new to the state
  // Armed with no call of its own: a call's end checks the collector, which would run the step.
  if (trial.fault == Fault::finalizer) arm_finalizer(L);
  finalizer_ran = false;
  allocator.count = 0;
  allocator.fail_at = trial.fault == Fault::allocator ? trial.fail_at : 0;
  allocator.counting = true;
  const int status = call(L);
  allocator.counting = false;
  const bool failed_allocation = allocator.fail_at != 0 && allocator.count >= allocator.fail_at;
  swept = trial.fault == Fault::allocator && !failed_allocation;
  const bool ran_inside = finalizer_ran;
  const Outcome outcome = take_outcome(L, base, status);
  if (std::getenv("QM_LUA_ERROR_HOST_VERBOSE") != nullptr)
    std::fprintf(stderr, "trial %d/%ld: %ld allocations, finalizer %s: %s\n", static_cast<int>(trial.fault),
                 trial.fail_at, allocator.count, ran_inside ? "ran" : "-", shown(outcome).c_str());
  // Made before, so that nothing allocates between the call and the settling call.
  lua_rawgeti(L, LUA_REGISTRYINDEX, settle_ref);
  const bool settled = lua_pcall(L, 0, 0, 0) == 0 || failed_with(take_outcome(L, base, 1), "gc boom");
  lua_settop(L, base);
  if (!settled) return "the collection after the call failed otherwise";
  if (trial.fault == Fault::finalizer && ran_inside) {
    if (failed_with(outcome, "gc boom")) return "";
    return "the finalizer's error came back as " + shown(outcome);
  }
  if (failed_allocation) {
    if (failed_with(outcome, "not enough memory")) return "";
    return "allocation " + std::to_string(trial.fail_at) + " failed and the call gave " + shown(outcome);
  }
  if (answered_as_usual(outcome, usual)) return "";
  return "no fault reached the call, yet it gave " + shown(outcome) + " where it gives " + shown(usual);
}

lua_State* open_host_state() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  allocator.inner = lua_getallocf(L, &allocator.inner_data);
  lua_setallocf(L, failing_alloc, nullptr);
  lua_pushcfunction(L, settle);
  settle_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_getglobal(L, "package");
  lua_pushstring(L, cpath);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  if (luaL_dostring(L, "m = require('quillmarsh_exporter')") != 0 || luaL_loadstring(L, kCallsChunk) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  lua_getglobal(L, "m");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  return L;  // the calls' table on the stack
}

// Runs every call before `index` once unarmed, so the function meets the state it meets in a
// host's frame; leaves the call's name and function on the stack.
void reach_call(lua_State* L, int index) {
  for (int i = 1; i <= index; ++i) {
    lua_rawgeti(L, 1, i);
    lua_rawgeti(L, -1, 2);
    if (i < index) {
      if (lua_pcall(L, 0, 0, 0) != 0) {
        std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
        std::exit(2);
      }
      lua_pop(L, 1);
    }
  }
  lua_rawgeti(L, -2, 1);
  lua_insert(L, -2);
}

// The writes of a child to its parent: one byte per call tried ('.' as it should be, 'x' not),
// then the reasons of the failures, one a line after a '\n'.
void child(int index, int (*call)(lua_State*), int out) {
  lua_State* L = open_host_state();
  reach_call(L, index);
  const std::string name = lua_tostring(L, -2);
  Outcome usual;
  {
    lua_pushvalue(L, -1);
    const int base = lua_gettop(L) - 1;
    usual = take_outcome(L, base, call(L));
  }
  std::string reasons;
  const auto note = [&](const std::string& reason) {
    const char mark = reason.empty() ? '.' : 'x';
    if (write(out, &mark, 1) != 1) std::_Exit(3);
    if (!reason.empty()) reasons += name + ": " + reason + "\n";
  };
  if (usual.status != 0) note("an unarmed call failed: " + shown(usual));
  bool swept = false;
  note(try_call(L, call, Trial{Fault::finalizer, 0}, usual, swept));
  for (long k = 1; k <= kMostSweptAllocations; ++k) {
    note(try_call(L, call, Trial{Fault::allocator, k}, usual, swept));
    if (swept) break;
  }
  if (!swept) note("more than " + std::to_string(kMostSweptAllocations) + " allocations in one call");
  // The module recorded no panic: every error was Lua's.
  lua_settop(L, 0);
  if (luaL_dostring(L, "return m.status()") != 0 || lua_type(L, -1) != LUA_TSTRING) {
    note("status failed at the end");
  } else if (std::strstr(lua_tostring(L, -1), "\"lastPanic\":null") == nullptr) {
    const char* doc = std::strstr(lua_tostring(L, -1), "\"lastPanic\":");
    note(std::string("the module recorded a panic: ") + std::string(doc ? doc : "?").substr(0, 120));
  }
  const std::string text = "\n" + reasons;
  if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
  lua_close(L);
  std::exit(0);
}

struct Tally {
  long calls = 0;
  long anomalies = 0;
};

Tally run_function(int index, int (*call)(lua_State*), const char* mode) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::exit(2);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    close(pipe_ends[0]);
    child(index, call, pipe_ends[1]);
  }
  close(pipe_ends[1]);
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  Tally tally;
  const std::size_t marks_end = received.find('\n');
  const std::string marks = received.substr(0, marks_end);
  for (const char mark : marks) {
    ++tally.calls;
    if (mark == 'x') ++tally.anomalies;
  }
  std::string reasons = marks_end == std::string::npos ? std::string() : received.substr(marks_end + 1);
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    // The call that was running when the host died.
    ++tally.calls;
    ++tally.anomalies;
    reasons += "function " + std::to_string(index) + ": the host died (" +
               (WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                         : "exit " + std::to_string(WEXITSTATUS(wait_status))) +
               ") after " + std::to_string(marks.size()) + " calls\n";
  }
  std::printf("%s function %2d %s: %ld calls, %ld anomalies\n%s", tally.anomalies == 0 ? "ok  " : "FAIL", index, mode,
              tally.calls, tally.anomalies, reasons.c_str());
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lua_error_host CPATH LUA\n");
    return 2;
  }
  cpath = argv[1];
  Tally total;
  const struct {
    const char* name;
    int (*call)(lua_State*);
  } modes[] = {{"plain pcall", pcall_plain}, {"pcall in a catch block", pcall_in_catch}};
  for (const auto& mode : modes) {
    for (int index = 1; index <= kFunctions; ++index) {
      const Tally tally = run_function(index, mode.call, mode.name);
      total.calls += tally.calls;
      total.anomalies += tally.anomalies;
    }
  }
  std::printf("lua error host (%s): %ld calls, %ld anomalies\n", argv[2], total.calls, total.anomalies);
  return total.anomalies == 0 ? 0 : 1;
}
