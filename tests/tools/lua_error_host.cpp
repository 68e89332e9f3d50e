// A host that calls each of the module's 26 functions while Lua raises its own errors inside the
// call: a finalizer that fails in the collection step the call's allocation check runs, and an
// allocator that fails at one allocation of the call, swept over every allocation the call makes.
// The finalizer raises a string, a table and a full userdata in turn: the caller's pcall must get
// that very value back. Every call is made three ways: by a plain lua_pcall, by a lua_pcall inside
// a catch block of the host's own, as a game engine that runs a script from its error handler does,
// and by a lua_resume of a coroutine that runs it, as a game whose hooks run in coroutines does. It embeds whichever Lua it is linked with: PUC Lua 5.1 (errors are longjmps),
// LuaJIT 2.1 (errors unwind as foreign C++ exceptions) or Lua 5.1 compiled as C++ (errors are C++
// throws), on Linux or on Windows, and loads the module file through package.cpath as a game's
// require does.
//
// The module is busy meanwhile as in a game: its server runs (started on a free 127.0.0.1 port
// before the calls), and a client thread of this host keeps two mesh streams open on it (probe
// streams, which send a state record every second), opening them again when a call ends them.
// Every call waits until both are open; `stop` is called with the server started again first.
//
// What must hold for every call: the host lives; the call either answers as usual (the same number
// and types of results as an unarmed call, no panic; `nil, "busy"` counts as usual for a text
// answer, since the server's threads may hold a lock) or fails with Lua's own error (the value the
// finalizer raised, or "not enough memory"), never with a result that swallowed the error (in a
// coroutine: the error that ends the coroutine); the Lua
// stack is back where it was; and at the end the module has recorded no panic. Under
// AddressSanitizer nothing leaks either. Each function's calls run in a child process (forked on
// Linux, this program started again on Windows), so a host that dies is counted rather than ending
// the run. Prints one line per function and mode with its failures and the stream heads its client
// received, and a summary "lua error host (LUA): N calls, M anomalies"; exits 1 on an anomaly.
//
// Usage: lua_error_host CPATH LUA   (CPATH finds the module, e.g. build/default/?.so; LUA names the
// embedded Lua in the output). With QM_LUA_ERROR_HOST_VERBOSE set, every call's outcome goes to
// stderr.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <array>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

using namespace std::chrono_literals;

const char* cpath = nullptr;

// The calls, each {name, a Lua function of no arguments that calls one module function with the
// arguments it needs to do its work, and optionally what to do unarmed before each call}. The
// order keeps a mission running for the calls that need one; the server runs for all of them.
const char* const kCallsChunk = R"(
local m, port = ...
local own = '<< QuillMarsh Server  P-V-E>>'
local anchors = {}
for i = 1, 18 do anchors[i] = i * 0.5 end
return {
  {'start', function() return m.start(port) end},
  {'start', function() return m.start('not a port') end},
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
  {'stop', function() return m.stop() end, function() m.start(port) end},
}
)";

constexpr int kMostSweptAllocations = 200;
constexpr int kStreams = 2;  // as many as one peer may keep open
constexpr auto kStreamsOpenLimit = 20s;

// ---- The platform: sockets, and the child process each function's calls run in.

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { closesocket(s); }
bool receive_timed_out() { return WSAGetLastError() == WSAETIMEDOUT; }
constexpr int kSendFlags = 0;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { close(s); }
bool receive_timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port of 127.0.0.1 that nothing listens on now.
std::uint16_t free_port() {
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (s == kNoSocket || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::fprintf(stderr, "lua error host: no free port on 127.0.0.1\n");
    std::exit(2);
  }
  close_socket(s);
  return ntohs(address.sin_port);
}

// Receives exactly `size` bytes; false when the connection ended or `stop` was set.
bool receive(Socket s, char* data, std::size_t size, const std::atomic<bool>& stop) {
  while (size > 0) {
    const int n = recv(s, data, static_cast<int>(size), 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && receive_timed_out() && !stop.load()) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

std::uint32_t little_endian_u32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The page: keeps `kStreams` mesh streams open on the server at `port`, each on a thread of its
// own that reads its frames and opens it again when it ends (a replaced or stopped server, a busy
// answer). A stream counts as open from its head frame to its end.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) : port_(port) {
    for (int i = 0; i < kStreams; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~StreamClient() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Heads received so far, per stream.
  using Heads = std::array<long, kStreams>;
  Heads heads_each() const {
    Heads heads{};
    for (int i = 0; i < kStreams; ++i) heads[i] = heads_[i].load();
    return heads;
  }
  long heads() const {
    long sum = 0;
    for (const long n : heads_each()) sum += n;
    return sum;
  }

  // Waits until every stream is open with more heads than `since`: on the server started after
  // that count was taken.
  bool wait_open(const Heads& since) const {
    const auto deadline = std::chrono::steady_clock::now() + kStreamsOpenLimit;
    for (;;) {
      bool all = true;
      for (int i = 0; i < kStreams; ++i) all = all && open_[i].load() && heads_[i].load() > since[i];
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  void run(int i) {
    while (!stop_.load()) {
      stream_once(i);
      open_[i].store(false);
      if (!stop_.load()) std::this_thread::sleep_for(20ms);
    }
  }

  void stream_once(int i) {
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return;
#ifdef _WIN32
    const DWORD timeout = 100;
#else
    const timeval timeout{0, 100000};
#endif
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    const sockaddr_in address = loopback(port_);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string request = "GET /v1/mesh?page=error-host-" + std::to_string(i) +
                                "&theatre=Caucasus&probe=3600 HTTP/1.1\r\nHost: " + host +
                                "\r\nOrigin: http://localhost\r\n\r\n";
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), kSendFlags) == static_cast<int>(request.size())) {
      read_stream(s, i);
    }
    close_socket(s);
  }

  void read_stream(Socket s, int i) {
    std::string head;
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
      if (!receive(s, &c, 1, stop_)) return;
      head += c;
    }
    if (head.rfind("HTTP/1.1 200", 0) != 0) return;
    std::vector<char> payload;
    for (;;) {
      char frame[8];
      if (!receive(s, frame, sizeof frame, stop_)) return;
      const std::uint32_t size = little_endian_u32(frame);
      const std::uint32_t kind = little_endian_u32(frame + 4);
      payload.resize(size);
      if (size > 0 && !receive(s, payload.data(), size, stop_)) return;
      if (kind == 1) {
        heads_[i].fetch_add(1);
        open_[i].store(true);
      }
      if (kind == 6) return;
    }
  }

  const std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_[kStreams] = {};
  std::atomic<long> heads_[kStreams] = {};
  std::vector<std::thread> threads_;
};

StreamClient* client = nullptr;

// ---- The faults.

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

// What the finalizer raises: a string (Lua's own "gc boom"), or a table or a full userdata that the
// registry keeps, so that the caller's pcall can be checked to hand back that very value.
enum class Raised { text, table, userdata };
const char* const kRaisedNames[] = {"a string", "a table", "a userdata"};

Raised raising = Raised::text;
int raised_refs[3] = {LUA_NOREF, LUA_NOREF, LUA_NOREF};
bool finalizer_ran = false;
int settle_ref = LUA_NOREF;

int gc_boom(lua_State* L) {
  finalizer_ran = true;
  if (raising == Raised::text) return luaL_error(L, "gc boom");
  lua_rawgeti(L, LUA_REGISTRYINDEX, raised_refs[static_cast<int>(raising)]);
  return lua_error(L);
}

// Whether the value at `index` is what the finalizer raised.
bool is_raised(lua_State* L, int index, Raised raised) {
  if (raised == Raised::text) return lua_type(L, index) == LUA_TSTRING && std::strstr(lua_tostring(L, index), "gc boom") != nullptr;
  lua_rawgeti(L, LUA_REGISTRYINDEX, raised_refs[static_cast<int>(raised)]);
  const bool same = lua_rawequal(L, index < 0 ? index - 1 : index, -1) != 0;
  lua_pop(L, 1);
  return same;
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

// A game that runs its hooks in coroutines: the function at the top moves into a coroutine of its
// own, made before the call's faults are armed.
void into_coroutine(lua_State* L) {
  lua_State* co = lua_newthread(L);
  lua_insert(L, -2);
  lua_xmove(L, co, 1);
}

// Resumes the coroutine at the top; its results, or the error that ended it, take its place as a
// pcall's would. Moving them over is the host's work, not the call's: no allocation of it fails.
int resume_coroutine(lua_State* L) {
  lua_State* co = lua_tothread(L, -1);
  const int status = lua_resume(co, 0);
  allocator.counting = false;
  const int results = status == 0 ? lua_gettop(co) : 1;  // a dead coroutine keeps its stack below the error
  if (!lua_checkstack(L, results)) std::abort();
  lua_xmove(co, L, results);
  lua_remove(L, -results - 1);
  return status;
}

// How a call is made: `enter` (when there is one) readies the function at the top unarmed, then
// `call` calls it with no arguments and leaves its results or its error value in its place.
struct Mode {
  const char* name;
  int (*call)(lua_State*);
  void (*enter)(lua_State*);
};
const Mode kModes[] = {{"plain pcall", pcall_plain, nullptr},
                       {"pcall in a catch block", pcall_in_catch, nullptr},
                       {"resumed in a coroutine", resume_coroutine, into_coroutine}};
constexpr int kModeCount = static_cast<int>(std::size(kModes));

// What a call gave: its status, and its results (the error value when it failed) as type names,
// with the texts; and whether the error value is what the finalizer raised.
struct Outcome {
  int status = 0;
  std::vector<int> types;
  std::vector<std::string> texts;
  bool raised = false;
};

Outcome take_outcome(lua_State* L, int base, int status, Raised raised = Raised::text) {
  Outcome outcome;
  outcome.status = status;
  outcome.raised = status != 0 && lua_gettop(L) == base + 1 && is_raised(L, -1, raised);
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

bool is_busy(const Outcome& outcome) {
  return outcome.types == std::vector<int>{LUA_TNIL, LUA_TSTRING} && outcome.texts[1] == "busy";
}

bool is_one_text(const Outcome& outcome) { return outcome.types == std::vector<int>{LUA_TSTRING}; }

bool answered_as_usual(const Outcome& outcome, const Outcome& usual) {
  if (outcome.status != 0) return false;
  for (const std::string& text : outcome.texts)
    if (text.rfind("panic:", 0) == 0) return false;
  if (outcome.types == usual.types) return true;
  // A text answer that needed a lock a server or worker thread held.
  return (is_busy(outcome) && is_one_text(usual)) || (is_one_text(outcome) && is_busy(usual));
}

bool failed_with(const Outcome& outcome, const char* error) {
  return outcome.status != 0 && outcome.types.size() == 1 && outcome.types[0] == LUA_TSTRING &&
         outcome.texts[0].find(error) != std::string::npos;
}

enum class Fault { finalizer, allocator };

struct Trial {
  Fault fault;
  long fail_at;   // the allocation that fails
  Raised raised;  // what the finalizer raises
};

// The servers started so far (`lan_changes` grows with every start), and the stream heads the
// client had received before the call that started the last of them: the streams are open on the
// running server once each has more heads than that.
double servers_seen = -1;
StreamClient::Heads heads_then{};

void unarmed(lua_State* L, int results) {
  if (lua_pcall(L, 0, results, 0) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
}

double servers_started(lua_State* L) {
  lua_getglobal(L, "m");
  lua_getfield(L, -1, "lan_changes");
  unarmed(L, 1);
  const double servers = lua_tonumber(L, -1);
  lua_pop(L, 2);
  return servers;
}

// After a call that may have started a server; `before`: the heads before the call.
void note_servers(lua_State* L, const StreamClient::Heads& before) {
  const double servers = servers_started(L);
  if (servers != servers_seen) {
    servers_seen = servers;
    heads_then = before;
  }
}

// Does what is to be done unarmed before each call of the function at the top of the stack (the
// slot below it), then waits for the streams to be open on the running server; false when they
// did not open.
bool prepare(lua_State* L) {
  if (!lua_isnil(L, -2)) {
    const StreamClient::Heads before = client->heads_each();
    lua_pushvalue(L, -2);
    unarmed(L, 0);
    note_servers(L, before);
  }
  return client->wait_open(heads_then);
}

// One call of the function at the top of the stack under one fault; the stack is left as it was.
// Gives the reason the outcome is wrong, or an empty text.
std::string try_call(lua_State* L, const Mode& mode, const Trial& trial, const Outcome& usual, bool& swept) {
  const StreamClient::Heads heads_before = client->heads_each();
  const int base = lua_gettop(L);
  lua_pushvalue(L, -1);
  if (mode.enter != nullptr) mode.enter(L);
  lua_gc(L, LUA_GCCOLLECT, 0);  // the call's texts are new to the state
  // Armed with no call of its own: a call's end checks the collector, which would run the step.
  if (trial.fault == Fault::finalizer) arm_finalizer(L);
  raising = trial.raised;
  finalizer_ran = false;
  allocator.count = 0;
  allocator.fail_at = trial.fault == Fault::allocator ? trial.fail_at : 0;
  allocator.counting = true;
  const int status = mode.call(L);
  allocator.counting = false;
  const bool failed_allocation = allocator.fail_at != 0 && allocator.count >= allocator.fail_at;
  swept = trial.fault == Fault::allocator && !failed_allocation;
  const bool ran_inside = finalizer_ran;
  const Outcome outcome = take_outcome(L, base, status, trial.raised);
  if (std::getenv("QM_LUA_ERROR_HOST_VERBOSE") != nullptr)
    std::fprintf(stderr, "trial %d/%ld/%d: %ld allocations, finalizer %s: %s%s\n", static_cast<int>(trial.fault),
                 trial.fail_at, static_cast<int>(trial.raised), allocator.count, ran_inside ? "ran" : "-",
                 shown(outcome).c_str(), outcome.raised ? " (the raised value)" : "");
  // Made before, so that nothing allocates between the call and the settling call.
  lua_rawgeti(L, LUA_REGISTRYINDEX, settle_ref);
  const bool settled = lua_pcall(L, 0, 0, 0) == 0 || take_outcome(L, base, 1, trial.raised).raised;
  lua_settop(L, base);
  note_servers(L, heads_before);
  if (!settled) return "the collection after the call failed otherwise";
  if (trial.fault == Fault::finalizer && ran_inside) {
    if (outcome.raised) return "";
    return std::string("the finalizer raised ") + kRaisedNames[static_cast<int>(trial.raised)] +
           " and the call gave " + shown(outcome);
  }
  if (failed_allocation) {
    if (failed_with(outcome, "not enough memory")) return "";
    return "allocation " + std::to_string(trial.fail_at) + " failed and the call gave " + shown(outcome);
  }
  if (answered_as_usual(outcome, usual)) return "";
  return "no fault reached the call, yet it gave " + shown(outcome) + " where it gives " + shown(usual);
}

// A Lua state with the module loaded and the server started on `port`, its error values and
// settling function in the registry; the calls' table on the stack.
lua_State* open_host_state(std::uint16_t port) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  allocator.inner = lua_getallocf(L, &allocator.inner_data);
  lua_setallocf(L, failing_alloc, nullptr);
  lua_pushcfunction(L, settle);
  settle_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pushliteral(L, "gc boom");
  raised_refs[static_cast<int>(Raised::text)] = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_createtable(L, 0, 0);
  raised_refs[static_cast<int>(Raised::table)] = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_newuserdata(L, 16);
  raised_refs[static_cast<int>(Raised::userdata)] = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_getglobal(L, "package");
  lua_pushstring(L, cpath);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  if (luaL_dostring(L, "m = require('quillmarsh_exporter')") != 0 || luaL_loadstring(L, kCallsChunk) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  lua_getglobal(L, "m");
  lua_pushinteger(L, port);
  if (lua_pcall(L, 2, 1, 0) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  const std::string start = "assert(m.start(" + std::to_string(port) + "))";
  if (luaL_dostring(L, start.c_str()) != 0) {
    std::fprintf(stderr, "lua error host: %s\n", lua_tostring(L, -1));
    std::exit(2);
  }
  return L;
}

// Runs every call before `index` once unarmed, so the function meets the state it meets in a
// host's frame; leaves the call's name, its preparation (or nil) and its function on the stack.
void reach_call(lua_State* L, int index) {
  for (int i = 1; i <= index; ++i) {
    lua_rawgeti(L, 1, i);
    if (i < index) {
      const StreamClient::Heads before = client->heads_each();
      lua_rawgeti(L, -1, 2);
      unarmed(L, 0);
      note_servers(L, before);
      lua_pop(L, 1);
    }
  }
  lua_rawgeti(L, -1, 1);
  lua_rawgeti(L, -2, 3);
  lua_rawgeti(L, -3, 2);
  lua_remove(L, -4);
}

// The child's writes to its parent.
#ifdef _WIN32
HANDLE child_out = INVALID_HANDLE_VALUE;
void write_out(const std::string& text) {
  DWORD written = 0;
  if (!WriteFile(child_out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
    TerminateProcess(GetCurrentProcess(), 3);
}
#else
int child_out = -1;
void write_out(const std::string& text) {
  if (write(child_out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}
#endif

// The calls of one function in one mode. The writes to the parent: one byte per call tried ('.' as
// it should be, 'x' not), then after a '\n' the stream heads the client received and a '\n', then
// the reasons of the failures, one a line.
void child(int index, const Mode& mode) {
  const std::uint16_t port = free_port();
  lua_State* L = open_host_state(port);
  servers_seen = servers_started(L);  // the client's first heads come from this server
  client = new StreamClient(port);
  reach_call(L, index);
  const std::string name = lua_tostring(L, -3);
  std::string reasons;
  const auto note = [&](const std::string& reason) {
    write_out(reason.empty() ? "." : "x");
    if (!reason.empty()) reasons += name + ": " + reason + "\n";
  };
  // Every call waits for the streams; the calls end at the first wait in vain.
  bool streams_open = prepare(L);
  Outcome usual;
  if (streams_open) {
    const StreamClient::Heads before = client->heads_each();
    const int base = lua_gettop(L);
    lua_pushvalue(L, -1);
    if (mode.enter != nullptr) mode.enter(L);
    usual = take_outcome(L, base, mode.call(L));
    note_servers(L, before);
    if (usual.status != 0) note("an unarmed call failed: " + shown(usual));
  }
  bool swept = false;
  for (const Raised raised : {Raised::text, Raised::table, Raised::userdata}) {
    streams_open = streams_open && prepare(L);
    if (streams_open) note(try_call(L, mode, Trial{Fault::finalizer, 0, raised}, usual, swept));
  }
  for (long k = 1; k <= kMostSweptAllocations && streams_open && !swept; ++k) {
    streams_open = prepare(L);
    if (streams_open) note(try_call(L, mode, Trial{Fault::allocator, k, Raised::text}, usual, swept));
  }
  if (!streams_open) {
    note("the mesh streams did not open before a call within " + std::to_string(kStreamsOpenLimit.count()) + " s");
  } else if (!swept) {
    note("more than " + std::to_string(kMostSweptAllocations) + " allocations in one call");
  }
  // The module recorded no panic: every error was Lua's. The server's threads may hold the status's
  // lock for a moment.
  lua_settop(L, 0);
  bool answered = false;
  for (int attempt = 0; attempt < 1000 && !answered; ++attempt) {
    if (luaL_dostring(L, "return m.status()") != 0) break;
    answered = lua_type(L, 1) == LUA_TSTRING;
    if (!answered) {
      lua_settop(L, 0);
      std::this_thread::sleep_for(5ms);
    }
  }
  if (!answered) {
    note("status failed at the end");
  } else if (std::strstr(lua_tostring(L, 1), "\"lastPanic\":null") == nullptr) {
    const char* doc = std::strstr(lua_tostring(L, 1), "\"lastPanic\":");
    note(std::string("the module recorded a panic: ") + std::string(doc ? doc : "?").substr(0, 120));
  }
  lua_settop(L, 0);
  if (luaL_dostring(L, "m.stop()") != 0) note("stop failed at the end");
  const long heads = client->heads();
  delete client;
  client = nullptr;
  write_out("\n" + std::to_string(heads) + "\n" + reasons);
  lua_close(L);
  std::exit(0);
}

// How the child ended: empty when it exited with 0.
struct ChildRun {
  std::string received;
  std::string death;
};

#ifdef _WIN32
// A crash ends the child at once as a failure, with its code and address, instead of starting
// Wine's debugger (see tests/tools/teardown_host.cpp).
LONG WINAPI end_on_crash(EXCEPTION_POINTERS* info) {
  char line[96];
  const int size = std::snprintf(line, sizeof line, "lua error host: crashed, code 0x%lx at %p\n",
                                 static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                                 info->ExceptionRecord->ExceptionAddress);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(size), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

const char* lua_name = nullptr;

// This program again, as "--child INDEX MODE CPATH LUA", its standard output a pipe to this side.
ChildRun run_child(int index, int mode) {
  ChildRun run;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) std::exit(2);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  char program[MAX_PATH];
  if (GetModuleFileNameA(nullptr, program, MAX_PATH) == 0) std::exit(2);
  std::string command = std::string("\"") + program + "\" --child " + std::to_string(index) + " " +
                        std::to_string(mode) + " \"" + cpath + "\" \"" + lua_name + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::fflush(stdout);
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "lua error host: CreateProcess failed (%lu)\n", GetLastError());
    std::exit(2);
  }
  CloseHandle(write_end);
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) run.received.append(buffer, n);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (code != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "exit 0x%lx", static_cast<unsigned long>(code));
    run.death = text;
  }
  return run;
}
#else
ChildRun run_child(int index, int mode) {
  ChildRun run;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::exit(2);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    close(pipe_ends[0]);
    child_out = pipe_ends[1];
    child(index, kModes[mode]);
  }
  close(pipe_ends[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.received.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_ends[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0)
    run.death = WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                         : "exit " + std::to_string(WEXITSTATUS(wait_status));
  return run;
}
#endif

struct Tally {
  long calls = 0;
  long anomalies = 0;
  long heads = 0;
};

Tally run_function(int index, int mode) {
  const ChildRun run = run_child(index, mode);
  Tally tally;
  const std::size_t marks_end = run.received.find('\n');
  const std::string marks = run.received.substr(0, marks_end);
  for (const char mark : marks) {
    ++tally.calls;
    if (mark == 'x') ++tally.anomalies;
  }
  std::string reasons;
  if (marks_end != std::string::npos) {
    const std::size_t heads_end = run.received.find('\n', marks_end + 1);
    tally.heads = std::atol(run.received.substr(marks_end + 1, heads_end - marks_end - 1).c_str());
    if (heads_end != std::string::npos) reasons = run.received.substr(heads_end + 1);
  }
  if (!run.death.empty()) {
    // The call that was running when the host died.
    ++tally.calls;
    ++tally.anomalies;
    reasons += "call " + std::to_string(index) + ": the host died (" + run.death + ") after " +
               std::to_string(marks.size()) + " calls\n";
  }
  std::printf("%s call %2d %s: %ld calls, %ld anomalies, %ld stream heads\n%s", tally.anomalies == 0 ? "ok  " : "FAIL",
              index, kModes[mode].name, tally.calls, tally.anomalies, tally.heads, reasons.c_str());
  return tally;
}

// The number of calls in the calls' table.
int count_calls() {
  lua_State* L = luaL_newstate();
  if (luaL_loadstring(L, kCallsChunk) != 0 || lua_pcall(L, 0, 1, 0) != 0) std::exit(2);
  const int count = static_cast<int>(lua_objlen(L, -1));
  lua_close(L);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
    SetUnhandledExceptionFilter(end_on_crash);
    cpath = argv[4];
    child_out = GetStdHandle(STD_OUTPUT_HANDLE);
    child(std::atoi(argv[2]), kModes[std::atoi(argv[3])]);
  }
#endif
  if (argc != 3) {
    std::fprintf(stderr, "usage: lua_error_host CPATH LUA\n");
    return 2;
  }
  cpath = argv[1];
#ifdef _WIN32
  lua_name = argv[2];
#endif
  const int calls = count_calls();
#ifdef _WIN32
  {
    // The Lua DLL the search path gave: the one its state's allocator lives in.
    lua_State* L = luaL_newstate();
    void* data = nullptr;
    HMODULE lua_dll = nullptr;
    char path[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(lua_getallocf(L, &data)), &lua_dll))
      GetModuleFileNameA(lua_dll, path, MAX_PATH);
    lua_close(L);
    std::printf("embedded Lua: %s\n", path);
  }
#endif
  Tally total;
  for (int mode = 0; mode < kModeCount; ++mode) {
    for (int index = 1; index <= calls; ++index) {
      const Tally tally = run_function(index, mode);
      total.calls += tally.calls;
      total.anomalies += tally.anomalies;
      total.heads += tally.heads;
    }
  }
  std::printf("lua error host (%s): %ld calls, %ld anomalies (%d calls of 26 functions, %d modes; %ld mesh stream heads)\n",
              argv[2], total.calls, total.anomalies, calls, kModeCount, total.heads);
  return total.anomalies == 0 ? 0 : 1;
}
