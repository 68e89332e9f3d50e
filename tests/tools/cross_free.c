/* A preloaded library that watches frees crossing between the host's threads and the module's threads.

   glibc's malloc keeps an arena per thread (the main thread's is the main arena). A thread that frees
   a chunk of another thread's arena takes that arena's lock (once its own cache of free chunks of that
   size is full; small chunks go to a lock-free list), and the chunks it caches meanwhile become its
   own allocations later. So the module keeps memory from crossing at all: no host thread frees
   anything of a module thread's arena, and no module thread frees anything of a host thread's.

   Sides. A module thread is one that a module thread created, or that the module's own code created
   on any thread (the module file is the one whose path holds "quillmarsh_exporter"); every other
   thread, the main thread among them, is the host's. This library sees every thread start through
   pthread_create, so it knows each thread's side from its first instruction on, names or not.

   Arenas. Each thread, as it starts (the main thread as this library loads), takes one block too
   large for the per-thread cache from the C library, which serves it from the thread's own arena,
   and marks that arena with the thread's side (a chunk's arena: the main arena, or the one its heap
   names; chunks of their own mapping are in no arena and are left out). Blocks that a thread is
   handed later may come from another arena through its cache, so they mark nothing. A free (or a
   realloc, which frees) on one side of a chunk of an arena that only the other side's threads own is
   a crossing; a free of a chunk of an arena that threads of both sides own (the C library hands an
   ended thread's arena to a new thread) is a shared arena: both sides then take the same lock.
   Frees inside the C library count like any other: creating a thread frees what an ended thread
   left on the stack it reuses, on the creating thread.

   For each distinct call stack the library keeps the count, the chunk size and the return addresses,
   and at exit writes them to the file named by QM_CROSS_FREE_REPORT (else stderr), one line each:

     cross DIRECTION SIZE COUNT FILE+0xOFFSET ...   a free that crossed
     shared SIZE COUNT FILE+0xOFFSET ...             a free in an arena of both sides
     spawn host COUNT FILE+0xOFFSET ...              a thread the module's code created on a host thread

   with DIRECTION "host-frees-module" or "module-frees-host" and SIZE "small" (a chunk of at most 128
   bytes, freed without a lock) or "large" (a realloc is always large: it locks the chunk's arena). A
   line "total N" (the crossings and shared-arena frees) ends the report. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void __libc_free(void *ptr);

enum { kHost = 1, kModule = 2 };
enum { kCross = 0, kShared = 1, kSpawn = 2 };
enum { kDepth = 16, kSites = 256, kArenas = 512, kStarts = 256 };
/* A non-main arena's heaps are aligned to their largest size, and each begins with its arena's
   address (glibc's heap_info on 64-bit systems without huge-page arenas). */
static const uintptr_t kHeapMax = (uintptr_t)64 << 20;

struct Site {
  uint64_t hash;
  int kind;
  int direction; /* kCross: 0 the host frees module memory, 1 the module frees host memory */
  int large;
  atomic_ulong count;
  int depth;
  void *frames[kDepth];
};

static struct Site sites[kSites];
static atomic_int site_lock;
static atomic_ulong total;
static atomic_ulong dropped; /* stacks beyond the table */

/* The sides whose threads own each arena, by its address (an open table that only grows). */
static _Atomic(uintptr_t) arena_keys[kArenas];
static atomic_int arena_sides[kArenas];
static atomic_ulong arenas_dropped;

/* A started thread's side, handed from pthread_create to the new thread without an allocation. */
struct Start {
  atomic_int used;
  void *(*body)(void *);
  void *arg;
  int side;
};
static struct Start starts[kStarts];

/* 0 until known: a thread this library did not see start is the host's. */
static __thread int side __attribute__((tls_model("initial-exec")));
static __thread int inside __attribute__((tls_model("initial-exec")));

static int (*real_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static int thread_side(void) { return side == kModule ? kModule : kHost; }

/* Called straight from the interposed functions (the helpers between are inlined): the two frames
   it drops are its own and theirs. */
__attribute__((noinline)) static void record(int kind, int direction, int large) {
  if (inside) return;
  inside = 1;
  void *frames[kDepth + 3];
  int n = backtrace(frames, kDepth + 3);
  int skip = n > 2 ? 2 : n;
  uint64_t hash = 1469598103934665603ull ^ (uint64_t)(kind * 4 + direction * 2 + large);
  for (int i = skip; i < n; ++i) hash = (hash ^ (uint64_t)(uintptr_t)frames[i]) * 1099511628211ull;
  if (kind != kSpawn) atomic_fetch_add(&total, 1);
  while (atomic_exchange(&site_lock, 1)) {
  }
  int slot = -1;
  for (int i = 0; i < kSites; ++i) {
    if (atomic_load(&sites[i].count) == 0) {
      slot = i;
      sites[i].hash = hash;
      sites[i].kind = kind;
      sites[i].direction = direction;
      sites[i].large = large;
      sites[i].depth = n - skip;
      memcpy(sites[i].frames, frames + skip, sizeof(void *) * (size_t)(n - skip));
      break;
    }
    if (sites[i].hash == hash) {
      slot = i;
      break;
    }
  }
  if (slot >= 0) {
    atomic_fetch_add(&sites[slot].count, 1);
  } else {
    atomic_fetch_add(&dropped, 1);
  }
  atomic_store(&site_lock, 0);
  inside = 0;
}

/* glibc's chunk header: the size word just below the pointer; bit 1 marks a chunk of its own
   mapping, bit 2 a chunk outside the main arena. The arena's key: 1 for the main arena, else the
   address its heap names; 0 for a chunk of its own mapping. */
static uintptr_t arena_of(void *ptr) {
  const size_t word = ((const size_t *)ptr)[-1];
  if (word & 2) return 0;
  if ((word & 4) == 0) return 1;
  return *(const uintptr_t *)((uintptr_t)ptr & ~(kHeapMax - 1));
}

/* The table entry of an arena, made when `add` is set; -1 when there is none. */
static int arena_slot(uintptr_t key, int add) {
  size_t i = (size_t)((key >> 4) * 0x9e3779b97f4a7c15ull) % kArenas;
  for (int probes = 0; probes < kArenas; ++probes, i = (i + 1) % kArenas) {
    uintptr_t seen = atomic_load(&arena_keys[i]);
    if (seen == key) return (int)i;
    if (seen == 0) {
      if (!add) return -1;
      if (atomic_compare_exchange_strong(&arena_keys[i], &seen, key) || seen == key) return (int)i;
    }
  }
  if (add) atomic_fetch_add(&arenas_dropped, 1);
  return -1;
}

/* Marks the calling thread's own arena with its side: a block above the per-thread cache's sizes
   (1032 bytes) and below the size that gets a mapping of its own comes from the thread's arena. */
static void own_arena(void) {
  void *probe = __libc_malloc(4096);
  if (probe == NULL) return;
  const uintptr_t key = arena_of(probe);
  const int slot = key ? arena_slot(key, 1) : -1;
  if (slot >= 0) atomic_fetch_or(&arena_sides[slot], thread_side());
  __libc_free(probe);
}

static inline __attribute__((always_inline)) void freeing(void *ptr, int reallocating) {
  if (ptr == NULL) return;
  const uintptr_t key = arena_of(ptr);
  if (key == 0) return;
  const int slot = arena_slot(key, 0);
  if (slot < 0) return; /* an arena no thread was seen to own */
  const int sides = atomic_load(&arena_sides[slot]);
  const int s = thread_side();
  /* A realloc always locks the chunk's arena, whatever the size. */
  const int large = reallocating || (((const size_t *)ptr)[-1] & ~(size_t)7) > 128;
  if (sides == (kHost | kModule)) {
    record(kShared, 0, large);
  } else if (sides != 0 && (sides & s) == 0) {
    record(kCross, s == kHost ? 0 : 1, large);
  }
}

void free(void *ptr) {
  freeing(ptr, 0);
  __libc_free(ptr);
}

void *realloc(void *ptr, size_t size) {
  freeing(ptr, 1);
  return __libc_realloc(ptr, size);
}

static int in_module(void *address) {
  Dl_info info;
  return dladdr(address, &info) && info.dli_fname && strstr(info.dli_fname, "quillmarsh_exporter") != NULL;
}

static void *started(void *arg) {
  struct Start *start = arg;
  side = start->side;
  void *(*body)(void *) = start->body;
  void *body_arg = start->arg;
  atomic_store(&start->used, 0);
  own_arena();
  return body(body_arg);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg) {
  const int by_module_code = in_module(__builtin_return_address(0));
  const int creator = thread_side();
  if (creator == kHost && by_module_code) record(kSpawn, 0, 0);
  struct Start *start = NULL;
  while (start == NULL) {
    for (int i = 0; i < kStarts && start == NULL; ++i) {
      int free_slot = 0;
      if (atomic_compare_exchange_strong(&starts[i].used, &free_slot, 1)) start = &starts[i];
    }
    if (start == NULL) sched_yield(); /* every slot is a thread that has not run yet */
  }
  start->body = body;
  start->arg = arg;
  start->side = creator == kModule || by_module_code ? kModule : kHost;
  const int rc = real_pthread_create(thread, attr, started, start);
  if (rc != 0) atomic_store(&start->used, 0);
  return rc;
}

static void write_frame(FILE *out, void *address) {
  Dl_info info;
  if (dladdr(address, &info) && info.dli_fname) {
    /* The return address less one: the call itself, which is what a symboliser should name. */
    fprintf(out, " %s+0x%lx", info.dli_fname, (unsigned long)((char *)address - (char *)info.dli_fbase - 1));
  } else {
    fprintf(out, " ?+%p", address);
  }
}

__attribute__((constructor)) static void prime(void) {
  side = kHost;
  inside = 1;
  real_pthread_create = dlsym(RTLD_NEXT, "pthread_create");
  own_arena();
  /* backtrace loads the unwinder on its first use, which allocates: do that now, not inside a free. */
  void *frames[2];
  (void)backtrace(frames, 2);
  inside = 0;
}

__attribute__((destructor)) static void report(void) {
  inside = 1;
  const char *path = getenv("QM_CROSS_FREE_REPORT");
  FILE *out = path ? fopen(path, "w") : stderr;
  if (out == NULL) out = stderr;
  while (atomic_exchange(&site_lock, 1)) {
  }
  for (int i = 0; i < kSites; ++i) {
    const unsigned long count = atomic_load(&sites[i].count);
    if (count == 0) break;
    const char *size = sites[i].large ? "large" : "small";
    if (sites[i].kind == kCross) {
      fprintf(out, "cross %s %s %lu", sites[i].direction == 0 ? "host-frees-module" : "module-frees-host", size,
              count);
    } else if (sites[i].kind == kShared) {
      fprintf(out, "shared %s %lu", size, count);
    } else {
      fprintf(out, "spawn host %lu", count);
    }
    for (int f = 0; f < sites[i].depth; ++f) write_frame(out, sites[i].frames[f]);
    fputc('\n', out);
  }
  if (atomic_load(&dropped)) fprintf(out, "unrecorded %lu\n", (unsigned long)atomic_load(&dropped));
  if (atomic_load(&arenas_dropped)) fprintf(out, "arenas-untracked %lu\n", (unsigned long)atomic_load(&arenas_dropped));
  fprintf(out, "total %lu\n", (unsigned long)atomic_load(&total));
  atomic_store(&site_lock, 0);
  if (out != stderr) fclose(out);
}
