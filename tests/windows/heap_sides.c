/* A Lua module for Wine's lua.exe that counts the heap calls another DLL makes, by thread side.

   require "qm_heap_sides" gives:
     install(dll)  replaces the entries of `dll`'s import table for every heap function (the system's
                   heap, local and global memory functions, and the C runtime's allocation functions)
                   with counting forwarders, and returns how many it replaced. The calling thread is
                   the host's; every other thread that calls them is counted as the module's.
     report()      one line of counts, "sides host.process=N host.crt=N host.other=N module.process=N
                   module.crt=N module.other=N", then one line per call site that breaks the rule
                   below: "cross SIDE TARGET FUNCTION +0xOFFSET COUNT" (the offset of the return
                   address in `dll`, for addr2line).
     sleep(s)      sleeps s seconds (the Windows Lua has no sleep).

   A call's target is "process" when it goes to the process heap (its handle, or the local and
   global memory functions), "crt" when it goes to the C runtime's allocator, and "other" for any
   other heap, which for the module is its own. The rule: a module thread never calls the process
   heap or the C runtime's, and a host thread never calls another heap. x64 passes the first four
   arguments in registers and every one of these functions takes at most four, so one forwarder
   shape fits them all. */
#include <windows.h>

#include <lauxlib.h>
#include <lua.h>
#include <stdio.h>
#include <string.h>

enum { kHost = 0, kModule = 1 };
enum { kProcess = 0, kCrt = 1, kOther = 2 };
enum { kByHandle = 0, kProcessAlways = 1, kCrtAlways = 2 };

typedef void *(*Forward)(void *, void *, void *, void *);

struct Function {
  const char *name;
  int kind;
};

static const struct Function kFunctions[] = {
    {"HeapAlloc", kByHandle},       {"HeapReAlloc", kByHandle},      {"HeapFree", kByHandle},
    {"HeapSize", kByHandle},        {"RtlAllocateHeap", kByHandle},  {"RtlReAllocateHeap", kByHandle},
    {"RtlFreeHeap", kByHandle},     {"RtlSizeHeap", kByHandle},      {"LocalAlloc", kProcessAlways},
    {"LocalReAlloc", kProcessAlways}, {"LocalFree", kProcessAlways}, {"GlobalAlloc", kProcessAlways},
    {"GlobalReAlloc", kProcessAlways}, {"GlobalFree", kProcessAlways}, {"malloc", kCrtAlways},
    {"calloc", kCrtAlways},         {"realloc", kCrtAlways},         {"free", kCrtAlways},
    {"_strdup", kCrtAlways},        {"strdup", kCrtAlways},          {"_wcsdup", kCrtAlways},
    {"_msize", kCrtAlways},         {"_expand", kCrtAlways},         {"_recalloc", kCrtAlways},
    {"_aligned_malloc", kCrtAlways}, {"_aligned_realloc", kCrtAlways}, {"_aligned_free", kCrtAlways},
    {"_aligned_offset_malloc", kCrtAlways}, {"_aligned_offset_realloc", kCrtAlways},
    {"_malloc_base", kCrtAlways},   {"_calloc_base", kCrtAlways},    {"_realloc_base", kCrtAlways},
    {"_free_base", kCrtAlways},
};
enum { kFunctionCount = sizeof kFunctions / sizeof kFunctions[0], kSlots = 64, kSites = 64 };

struct Slot {
  int function;
  Forward original;
};

struct Site {
  int side, target, function;
  size_t offset;
  volatile LONG count;
};

static struct Slot slots[kSlots];
static volatile LONG counts[2][3];
static struct Site sites[kSites];
static volatile LONG site_count;
static volatile LONG site_lock;
static volatile LONG sites_dropped;
static DWORD host_thread;
static HANDLE process_heap;
static char *module_base;

static void record_site(int side, int target, int function, void *address) {
  const size_t offset = (size_t)((char *)address - module_base);
  while (InterlockedExchange(&site_lock, 1)) {
  }
  int found = -1;
  for (int i = 0; i < site_count; ++i) {
    if (sites[i].side == side && sites[i].target == target && sites[i].function == function &&
        sites[i].offset == offset) {
      found = i;
      break;
    }
  }
  if (found < 0 && site_count < kSites) {
    found = site_count;
    sites[found].side = side;
    sites[found].target = target;
    sites[found].function = function;
    sites[found].offset = offset;
    sites[found].count = 0;
    site_count = found + 1;
  }
  if (found >= 0) {
    sites[found].count++;
  } else {
    sites_dropped++;
  }
  InterlockedExchange(&site_lock, 0);
}

static void count(int slot, void *first, void *address) {
  const int function = slots[slot].function;
  const int side = GetCurrentThreadId() == host_thread ? kHost : kModule;
  int target = kCrt;
  if (kFunctions[function].kind == kByHandle) target = (HANDLE)first == process_heap ? kProcess : kOther;
  if (kFunctions[function].kind == kProcessAlways) target = kProcess;
  InterlockedIncrement(&counts[side][target]);
  const int crossing = side == kModule ? target != kOther : target == kOther;
  if (crossing) record_site(side, target, function, address);
}

/* Forwarder h * 8 + l serves slot h * 8 + l. */
#define FORWARDER(h, l)                                                        \
  static void *forward_##h##l(void *a, void *b, void *c, void *d) {           \
    count(h * 8 + l, a, __builtin_return_address(0));                          \
    return slots[h * 8 + l].original(a, b, c, d);                              \
  }
#define FORWARDERS8(h)                                                                                  \
  FORWARDER(h, 0) FORWARDER(h, 1) FORWARDER(h, 2) FORWARDER(h, 3) FORWARDER(h, 4) FORWARDER(h, 5) \
  FORWARDER(h, 6) FORWARDER(h, 7)
FORWARDERS8(0) FORWARDERS8(1) FORWARDERS8(2) FORWARDERS8(3) FORWARDERS8(4) FORWARDERS8(5) FORWARDERS8(6) FORWARDERS8(7)
#define NAMES8(h) \
  forward_##h##0, forward_##h##1, forward_##h##2, forward_##h##3, forward_##h##4, forward_##h##5, forward_##h##6, forward_##h##7
static const Forward forwarders[kSlots] = {NAMES8(0), NAMES8(1), NAMES8(2), NAMES8(3),
                                           NAMES8(4), NAMES8(5), NAMES8(6), NAMES8(7)};

static int function_named(const char *name) {
  for (int i = 0; i < kFunctionCount; ++i) {
    if (strcmp(kFunctions[i].name, name) == 0) return i;
  }
  return -1;
}

/* Walks the DLL's import descriptors and points every entry of a counted function at a forwarder. */
static int patch_imports(char *base) {
  IMAGE_DOS_HEADER *dos = (IMAGE_DOS_HEADER *)base;
  IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return 0;
  int used = 0;
  for (IMAGE_IMPORT_DESCRIPTOR *d = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); d->Name; ++d) {
    IMAGE_THUNK_DATA *names = (IMAGE_THUNK_DATA *)(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    IMAGE_THUNK_DATA *entries = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++entries) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME *by_name = (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
      const int function = function_named((const char *)by_name->Name);
      if (function < 0 || used == kSlots) continue;
      slots[used].function = function;
      slots[used].original = (Forward)(void *)entries->u1.Function;
      DWORD old;
      VirtualProtect(&entries->u1.Function, sizeof entries->u1.Function, PAGE_READWRITE, &old);
      entries->u1.Function = (ULONG_PTR)(void *)forwarders[used];
      VirtualProtect(&entries->u1.Function, sizeof entries->u1.Function, old, &old);
      ++used;
    }
  }
  return used;
}

static int install(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  HMODULE module = GetModuleHandleA(name);
  if (module == NULL) return luaL_error(L, "%s is not loaded", name);
  // The patched imports point into this library, and the module stays loaded (and its threads
  // running) after the host closes its Lua state, which unloads this library: so it stays too.
  HMODULE self = NULL;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, (LPCSTR)&install, &self))
    return luaL_error(L, "this library cannot pin itself");
  host_thread = GetCurrentThreadId();
  process_heap = GetProcessHeap();
  module_base = (char *)module;
  lua_pushnumber(L, patch_imports(module_base));
  return 1;
}

static const char *const kSideNames[] = {"host", "module"};
static const char *const kTargetNames[] = {"process", "crt", "other"};

static int report(lua_State *L) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  char line[256];
  snprintf(line, sizeof line, "sides host.process=%ld host.crt=%ld host.other=%ld module.process=%ld module.crt=%ld module.other=%ld\n",
           counts[0][0], counts[0][1], counts[0][2], counts[1][0], counts[1][1], counts[1][2]);
  luaL_addstring(&b, line);
  while (InterlockedExchange(&site_lock, 1)) {
  }
  for (int i = 0; i < site_count; ++i) {
    snprintf(line, sizeof line, "cross %s %s %s +0x%llx %ld\n", kSideNames[sites[i].side], kTargetNames[sites[i].target],
             kFunctions[sites[i].function].name, (unsigned long long)sites[i].offset, sites[i].count);
    luaL_addstring(&b, line);
  }
  if (sites_dropped) {
    snprintf(line, sizeof line, "cross unrecorded %ld\n", sites_dropped);
    luaL_addstring(&b, line);
  }
  InterlockedExchange(&site_lock, 0);
  luaL_pushresult(&b);
  return 1;
}

static int sleep_seconds(lua_State *L) {
  const lua_Number seconds = luaL_checknumber(L, 1);
  Sleep(seconds > 0 ? (DWORD)(seconds * 1000.0) : 0);
  return 0;
}

__declspec(dllexport) int luaopen_qm_heap_sides(lua_State *L) {
  static const luaL_Reg functions[] = {{"install", install}, {"report", report}, {"sleep", sleep_seconds}, {NULL, NULL}};
  luaL_register(L, "qm_heap_sides", functions);
  return 1;
}
