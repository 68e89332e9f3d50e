// A host that calls the module from its threads' exit callbacks, the way a game may: a C++
// thread-local destructor made before the module's records (so it runs after they are destroyed) or
// after them, a thread-specific-data destructor on POSIX, and on Windows a fiber-local storage
// callback and a TLS callback. It embeds whichever Lua it is linked with (PUC Lua 5.1 or LuaJIT),
// loads the module file through package.cpath as a game's require does, and in each callback calls
// `status`, `lan_status`, `scan_begin` and `terrain_take`, once as they are and once with a finalizer
// armed that fails in the collection step the module's next push runs (a raising push).
//
// What must hold, checked here: the process neither aborts nor crashes; `status` and `lan_status`
// need no record of the thread and answer as always; a call that needs a record the thread no longer
// has answers nil and the fault's own text; a raising push ends the call with the finalizer's Lua
// error (false from pcall), never with a result that carries it. Run under LeakSanitizer, nothing
// leaks either. Prints one line per call and "teardown host: N calls, M failed"; exits 1 on a
// failure.
//
// Usage: teardown_host CPATH   (the package.cpath that finds the module, e.g. build/default/?.so)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

const char* cpath = nullptr;
int calls = 0;
int failures = 0;

// What the thread's records are expected to be when a callback runs: still there, already
// destroyed, or either (where the system does not fix the order of the callbacks).
enum class Records { alive, gone, either };

struct Scenario {
  const char* name;
  Records records;
  lua_State* L = nullptr;
  bool ran = false;
};

// The scenario whose thread runs now: one thread at a time. Callbacks reach it through this global,
// never through a thread-local object's own storage (mingw's emulated TLS frees that storage before
// the destructor runs).
Scenario* current = nullptr;

// Runs one call of the module inside a Lua chunk and reports its outcome as text: whether the armed
// finalizer ran inside the call, what pcall gave. Only locals between arming and the call, so no
// allocation check runs the collection step before the module's push does.
const char* const kCallChunk = R"(
local m, name, armed = ...
local ran = {false}
local function outcome(ok, ...) return ok, select('#', ...), ... end
local function show(v)
  if type(v) == 'string' then return v:sub(1, 200) end
  return tostring(v)
end
local f = m[name]
if armed ~= 'no' then
  collectgarbage('collect')
  collectgarbage('stop')
  if armed == 'ffi' then
    local ffi = require('ffi')
    local c = ffi.gc(ffi.new('int[1]'), function() ran[1] = true error('teardown finalizer fails') end)
    c = nil
  else
    local p = newproxy(true)
    getmetatable(p).__gc = function() ran[1] = true error('teardown finalizer fails') end
    p = nil
  end
  collectgarbage('setstepmul', 0)  -- a step runs the whole cycle, finalizers included
  collectgarbage('restart')        -- the next allocation check makes one
end
local before = ran[1]
local ok, count, a, b, c = outcome(pcall(f))
local after = ran[1]
collectgarbage('setstepmul', 200)
collectgarbage('restart')
pcall(collectgarbage, 'collect')  -- a finalizer that no push ran fails here, not in the next call
return tostring(before) .. '|' .. tostring(after) .. '|' .. tostring(ok) .. '|' .. count .. '|' ..
       show(a) .. '|' .. show(b) .. '|' .. show(c)
)";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string::npos || parts.size() == 6) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Whether one outcome is right. `parts`: ran before, ran after, ok, count, a, b, c.
std::string judge(const Scenario& s, const char* name, const char* armed, const std::vector<std::string>& parts) {
  if (parts.size() != 7) return "no outcome";
  const bool ran_before = parts[0] == "true";
  const bool ran_inside = !ran_before && parts[1] == "true";
  const bool ok = parts[2] == "true";
  const std::string count = parts[3];
  const std::string& a = parts[4];
  const std::string& b = parts[5];
  if (ran_before) return "the finalizer ran before the call";
  if (a.find("teardown finalizer fails") != std::string::npos && ok) return "success carrying the finalizer's error";
  if (b.find("teardown finalizer fails") != std::string::npos) return "a result carries the finalizer's error";
  if (ran_inside) {
    if (ok || a.find("teardown finalizer fails") == std::string::npos) return "the push's error was swallowed";
    return "";
  }

  const std::string call = name;
  const bool pushes_text = call == "status" || call == "lan_status";
  if (std::strcmp(armed, "no") != 0 && pushes_text) return "the finalizer did not run inside the push";
  if (!ok) return "the call raised a Lua error";
  if (call == "status") {
    return count == "1" && starts_with(a, "{\"api\":1,") ? "" : "not the status document";
  }
  if (call == "lan_status") return count == "1" && a == "off" ? "" : "not \"off\"";

  const std::string gone_text = "panic: the thread's state is gone (thread ending)";
  const bool answered_gone = count == "2" && a == "nil" && b == gone_text;
  const bool answered_alive = call == "scan_begin" ? count == "0" : (count == "1" && a == "0");
  if (s.records != Records::alive && answered_gone) {
    if (std::strcmp(armed, "no") != 0) return "the finalizer did not run inside the panic's push";
    return "";
  }
  if (s.records != Records::gone && answered_alive) return "";
  return s.records == Records::alive ? "expected the thread's records" : "expected \"" + gone_text + "\"";
}

// The exit callback of every scenario: the calls, then the Lua state is closed.
void on_thread_exit(const char* where) {
  Scenario* s = current;
  if (s == nullptr || s->L == nullptr || s->ran) return;
  s->ran = true;
  lua_State* L = s->L;
  const char* const names[] = {"status", "lan_status", "scan_begin", "terrain_take"};
  std::vector<const char*> arms = {"no", "proxy"};
  lua_getglobal(L, "jit");
  if (!lua_isnil(L, -1)) arms.push_back("ffi");
  lua_pop(L, 1);
  for (const char* name : names) {
    for (const char* armed : arms) {
      ++calls;
      std::string outcome;
      lua_settop(L, 0);
      if (luaL_loadstring(L, kCallChunk) != 0) {
        outcome = std::string("load: ") + lua_tostring(L, -1);
      } else {
        lua_getglobal(L, "m");
        lua_pushstring(L, name);
        lua_pushstring(L, armed);
        if (lua_pcall(L, 3, 1, 0) != 0) {
          outcome = std::string("chunk: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        } else {
          outcome = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        }
      }
      lua_settop(L, 0);
      const std::string verdict = judge(*s, name, armed, split(outcome));
      if (!verdict.empty()) ++failures;
      std::printf("%s %s (%s) %s armed=%s: %s%s%s\n", verdict.empty() ? "ok  " : "FAIL", s->name, where, name,
                  armed, outcome.c_str(), verdict.empty() ? "" : " -- ", verdict.c_str());
      std::fflush(stdout);
    }
  }
  lua_close(L);
  s->L = nullptr;
}

lua_State* open_host_state() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, cpath);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  if (luaL_dostring(L, "m = require('quillmarsh_exporter')") != 0) {
    std::fprintf(stderr, "teardown host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  return L;
}

// Makes the module's records of the calling thread: its state and its terrain exchange, and hands
// it a text.
void make_module_records(lua_State* L) {
  if (luaL_dostring(L, "m.mission_start('a server', 'a mission', 'a theatre') assert(m.terrain_take() == 0) "
                       "assert(m.lan_status() == 'off')") != 0) {
    std::fprintf(stderr, "teardown host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
}

// A thread-local object of the host whose destructor calls the module. It touches no storage of its
// own: on Windows that storage is freed before the destructor runs.
struct CallsAtExit {
  ~CallsAtExit() { on_thread_exit("thread-local destructor"); }
};

enum class Hook { thread_local_first, thread_local_after, specific_data, fiber_local, tls_callback };

#ifdef _WIN32
DWORD host_fls = FLS_OUT_OF_INDEXES;
DWORD host_tls = TLS_OUT_OF_INDEXES;

void WINAPI fls_callback(void* value) {
  if (value != nullptr) on_thread_exit("fiber-local storage callback");
}

void NTAPI tls_callback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH && host_tls != TLS_OUT_OF_INDEXES && TlsGetValue(host_tls) != nullptr)
    on_thread_exit("TLS callback");
}

// A crash ends the run at once as a failure, with its code and address. Left to Wine, the crash
// would start its debugger, which allocates in the process heap: after a fault inside that heap
// (its lock held, its lists broken) the debugger's start faults again and waits for itself forever.
// So this writes with the system alone and ends the process.
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* info) {
  char line[96] = "teardown host: crashed, code 0x";
  std::size_t size = std::strlen(line);
  const auto hex = [&](std::uint64_t value) {
    for (int shift = 60; shift >= 0; shift -= 4) line[size++] = "0123456789abcdef"[(value >> shift) & 0xf];
  };
  hex(info->ExceptionRecord->ExceptionCode);
  for (const char* c = " at 0x"; *c != 0; ++c) line[size++] = *c;
  hex(reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress));
  line[size++] = '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(size), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
#else
pthread_key_t host_key;

void key_destructor(void*) { on_thread_exit("thread-specific data destructor"); }
#endif

struct ThreadArgs {
  Scenario* scenario;
  Hook hook;
};

void thread_body(const ThreadArgs& args) {
  Scenario& s = *args.scenario;
  s.L = open_host_state();
  switch (args.hook) {
    case Hook::thread_local_first: {
      thread_local CallsAtExit first;  // made before the module's records: destroyed after them
      (void)&first;
      make_module_records(s.L);
      break;
    }
    case Hook::thread_local_after: {
      make_module_records(s.L);
      thread_local CallsAtExit after;  // made after the module's records: destroyed before them
      (void)&after;
      break;
    }
#ifdef _WIN32
    case Hook::fiber_local:
      FlsSetValue(host_fls, &s);
      make_module_records(s.L);
      break;
    case Hook::tls_callback:
      TlsSetValue(host_tls, &s);
      make_module_records(s.L);
      break;
    case Hook::specific_data:
      break;
#else
    case Hook::specific_data:
      pthread_setspecific(host_key, &s);
      make_module_records(s.L);
      break;
    case Hook::fiber_local:
    case Hook::tls_callback:
      break;
#endif
  }
}

#ifdef _WIN32
DWORD WINAPI native_thread(void* p) {
  thread_body(*static_cast<ThreadArgs*>(p));
  return 0;
}
#else
void* native_thread(void* p) {
  thread_body(*static_cast<ThreadArgs*>(p));
  return nullptr;
}
#endif

void run(const char* name, Hook hook, Records records) {
  Scenario s{name, records};
  ThreadArgs args{&s, hook};
  current = &s;
#ifdef _WIN32
  HANDLE thread = CreateThread(nullptr, 0, native_thread, &args, 0, nullptr);
  if (thread == nullptr) std::exit(2);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_t thread;
  if (pthread_create(&thread, nullptr, native_thread, &args) != 0) std::exit(2);
  pthread_join(thread, nullptr);
#endif
  current = nullptr;
  if (!s.ran) {
    ++failures;
    std::printf("FAIL %s: the exit callback did not run\n", name);
  }
  if (s.L != nullptr) lua_close(s.L);
}

}  // namespace

#ifdef _WIN32
// The host's TLS callback, run at every thread's end after the fiber-local storage callbacks.
extern "C" {
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK qm_teardown_host_tls_callback = tls_callback;
}
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: teardown_host CPATH\n");
    return 2;
  }
  cpath = argv[1];
#ifdef _WIN32
  SetUnhandledExceptionFilter(end_on_crash);
  // Wine's msvcrt.dll frees a thread's C runtime data at the thread's DLL_THREAD_DETACH but keeps
  // the thread's pointer to it, and every later locale-aware call on that thread (Lua's lexer and
  // number formatting, printf) writes into the freed block, or into whatever has reused it: the
  // process heap breaks, now and then, far from the cause. This program's exit callbacks run after
  // every DLL's thread detach (its own TLS callback, and the thread-local destructors that its
  // runtime runs from a TLS callback too), and they run Lua and printf. So msvcrt is told of no
  // thread's end here: the runtime data of the few threads that end stays valid until the process
  // ends.
  DisableThreadLibraryCalls(GetModuleHandleW(L"msvcrt.dll"));
  host_fls = FlsAlloc(fls_callback);
  host_tls = TlsAlloc();
  // Every host exit callback on Windows runs after the module's records are destroyed, except a
  // fiber-local storage callback, whose order against the module's own the system leaves open.
  run("thread-local made first", Hook::thread_local_first, Records::gone);
  run("thread-local made after", Hook::thread_local_after, Records::gone);
  run("fiber-local storage", Hook::fiber_local, Records::either);
  run("TLS callback", Hook::tls_callback, Records::gone);
#else
  pthread_key_create(&host_key, key_destructor);
  run("thread-local made first", Hook::thread_local_first, Records::gone);
  run("thread-local made after", Hook::thread_local_after, Records::alive);
  run("thread-specific data", Hook::specific_data, Records::gone);
#endif
  std::printf("teardown host: %d calls, %d failed\n", calls, failures);
  return failures == 0 ? 0 : 1;
}
