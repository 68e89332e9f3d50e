// The two heaps of the module on Windows: the module's threads allocate from a heap of their own,
// the host's threads from the process heap, and a block freed on the other side's thread goes back
// to its own side (platform/heap.hpp). This file also replaces the C runtime's malloc family inside
// the module, since the C++ runtime, emulated TLS and the threads library linked into it allocate
// with malloc (an exception, a thread-local block, a lazily made mutex).
#include "platform/heap.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/slab_heap.hpp"
#include "platform/win32/heap_block.hpp"

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* module);

namespace qm::platform {

namespace {

// The calling thread's side lives in a slot of the system's thread-local storage, not in a
// thread_local: those go through emulated TLS here, which allocates with malloc, which needs the
// side first.
std::atomic<DWORD> side_slot{TLS_OUT_OF_INDEXES};

bool module_side() noexcept {
  const DWORD slot = side_slot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES) return false;
  // TlsGetValue clears the thread's last error, which its caller may be about to read (a call
  // failed, and the text that says so is being made).
  const DWORD error = GetLastError();
  const bool module = TlsGetValue(slot) != nullptr;
  SetLastError(error);
  return module;
}

// Made by the first module thread that allocates, never destroyed: only module threads take its
// lock, so one of them preempted inside it holds up none of the host's threads.
std::atomic<HANDLE> module_heap_handle{nullptr};
constexpr SIZE_T kModuleHeapCommit = SIZE_T{16} << 20;

HANDLE module_heap() noexcept {
  HANDLE heap = module_heap_handle.load(std::memory_order_acquire);
  if (heap != nullptr) return heap;
  // Its first 16 MiB committed at once: a heap given back its free pages at every lull and asked
  // for them again at the next burst (Wine's does, for the module's batches of large blocks) spends
  // its time in the system's page calls, under the system's address-space lock.
  HANDLE made = HeapCreate(0, kModuleHeapCommit, 0);
  if (made == nullptr) return nullptr;
  if (module_heap_handle.compare_exchange_strong(heap, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made;
  }
  HeapDestroy(made);  // another module thread's came first
  return heap;
}

enum class Heap : std::uint32_t { process = 1, module = 2 };

// Written in front of every block: how a free finds the heap that made it, with no lock and no
// call into the heap. Once the block is handed back, `next` links it into its heap's returns.
struct alignas(16) Head {
  std::uint32_t offset;  // from the start of the heap's block to the caller's: 16, more when over-aligned
  Heap heap;
  union {
    std::size_t bytes;  // what the caller asked for: a realloc on the other side copies this much
    Head* next;
  };
};
constexpr std::size_t kHeadBytes = sizeof(Head);
static_assert(kHeadBytes == 16 && kHeadBytes % MEMORY_ALLOCATION_ALIGNMENT == 0,
              "the caller's block keeps the heap's own alignment");

Head* head_of(void* block) { return static_cast<Head*>(block) - 1; }
void* start_of(Head* head) { return reinterpret_cast<char*>(head + 1) - head->offset; }

Heap own_heap() noexcept { return module_side() ? Heap::module : Heap::process; }

HANDLE handle_of(Heap heap) noexcept {
  // A module block exists only once the module heap was published.
  return heap == Heap::module ? module_heap_handle.load(std::memory_order_acquire) : GetProcessHeap();
}

// The blocks that the other side let go of, by the heap that made them: [0] the process heap's,
// freed by a host thread; [1] the module heap's, freed by a module thread. A push publishes its
// block with release, and the owner takes the whole list with acquire.
std::atomic<Head*> returns[2] = {nullptr, nullptr};

std::atomic<Head*>& returns_of(Heap heap) { return returns[heap == Heap::module ? 1 : 0]; }

// realloc: in place on its own side's heap, else a new block on the caller's side, the old one
// freed or handed back.
void* heap_reallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return detail::heap_allocate(bytes, 0, false);
  if (bytes == 0) {  // as the C runtime does: frees, and there is no block
    detail::heap_release(block);
    return nullptr;
  }
  Head* head = head_of(block);
  const Heap heap = own_heap();
  if (head->heap == heap && head->offset == kHeadBytes && bytes <= SIZE_MAX - kHeadBytes) {
    void* raw = HeapReAlloc(handle_of(heap), 0, head, bytes + kHeadBytes);
    if (raw == nullptr) return nullptr;  // the old block stays the caller's
    Head* moved = static_cast<Head*>(raw);
    moved->bytes = bytes;
    return moved + 1;
  }
  void* fresh = detail::heap_allocate(bytes, 0, false);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, std::min(bytes, head->bytes));
  detail::heap_release(block);
  return fresh;
}

// A thread's thread_locals are destroyed by the C++ runtime from one thread-exit key of the threads
// library, and emulated TLS frees their storage from another; the library runs the keys in the order
// they were made, and emulated TLS makes its key at the first use of any thread_local. Left to
// themselves, then, the destructors would run on freed storage (on the threads this module starts,
// on the host's, and on std::thread's alike), reading whatever a heap writes into a freed block. A
// do-nothing thread-exit destructor registered before any thread_local is used makes the runtime's
// key first.
void nothing(void*) {}

__attribute__((constructor(101))) void destroy_thread_locals_before_their_storage() {
  __cxa_thread_atexit(&nothing, nullptr, nullptr);
}

}  // namespace

bool on_module_thread() { return module_side(); }

void mark_module_thread() {
  DWORD slot = side_slot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES) {
    const DWORD made = TlsAlloc();
    // With no slot left in the process, module threads stay on the host's side: they share its
    // heap, as everything did before there were two.
    if (made == TLS_OUT_OF_INDEXES) return;
    if (side_slot.compare_exchange_strong(slot, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      slot = made;
    } else {
      TlsFree(made);
    }
  }
  TlsSetValue(slot, reinterpret_cast<void*>(1));
}

void free_heap_returns(bool module_side) noexcept {
  const Heap heap = module_side ? Heap::module : Heap::process;
  std::atomic<Head*>& list = returns_of(heap);
  if (list.load(std::memory_order_relaxed) == nullptr) return;
  Head* head = list.exchange(nullptr, std::memory_order_acquire);
  const HANDLE handle = handle_of(heap);
  while (head != nullptr) {
    Head* next = head->next;
    HeapFree(handle, 0, start_of(head));
    head = next;
  }
}

void trim_heaps() noexcept {
  // Only once a module thread made the heap; coalesces its free blocks, and the heap decommits
  // what lies free past its thresholds.
  if (const HANDLE heap = module_heap_handle.load(std::memory_order_acquire)) (void)HeapCompact(heap, 0);
  give_back_module_slab_heaps();
}

bool heap_trims() noexcept { return true; }

bool heap_returns_waiting(bool module_side) noexcept {
  return returns_of(module_side ? Heap::module : Heap::process).load(std::memory_order_acquire) != nullptr;
}

namespace detail {

void* heap_allocate(std::size_t bytes, std::size_t alignment, bool zeroed) noexcept {
  if (alignment < kHeadBytes) alignment = kHeadBytes;
  if (alignment > (std::size_t{1} << 31) || bytes > SIZE_MAX - alignment) return nullptr;
  const Heap heap = own_heap();
  const HANDLE handle = heap == Heap::module ? module_heap() : GetProcessHeap();
  if (handle == nullptr) return nullptr;
  // The heap's block is 16-aligned, so the caller's block and its head fit in `alignment` more bytes.
  void* raw = HeapAlloc(handle, zeroed ? HEAP_ZERO_MEMORY : 0, bytes + alignment);
  if (raw == nullptr) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t at = (start + kHeadBytes + alignment - 1) & ~static_cast<std::uintptr_t>(alignment - 1);
  Head* head = reinterpret_cast<Head*>(at) - 1;
  head->offset = static_cast<std::uint32_t>(at - start);
  head->heap = heap;
  head->bytes = bytes;
  return reinterpret_cast<void*>(at);
}

void heap_release(void* block) noexcept {
  if (block == nullptr) return;
  Head* head = head_of(block);
  if (head->heap == own_heap()) {
    HeapFree(handle_of(head->heap), 0, start_of(head));
    return;
  }
  std::atomic<Head*>& list = returns_of(head->heap);
  head->next = list.load(std::memory_order_relaxed);
  while (!list.compare_exchange_weak(head->next, head, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace detail

}  // namespace qm::platform

// The C runtime's allocation functions, for everything linked into the module. Its other functions
// that hand out memory for the caller to free are not linked in (test_wine_heaps.py checks the
// module's imports), so every block that reaches free came from here.
extern "C" {

void* malloc(std::size_t bytes) {
  void* block = qm::platform::detail::heap_allocate(bytes, 0, false);
  if (block == nullptr) errno = ENOMEM;
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = nullptr;
  if (size == 0 || count <= SIZE_MAX / size) block = qm::platform::detail::heap_allocate(count * size, 0, true);
  if (block == nullptr) errno = ENOMEM;
  return block;
}

void* realloc(void* block, std::size_t bytes) {
  void* moved = qm::platform::heap_reallocate(block, bytes);
  if (moved == nullptr && bytes != 0) errno = ENOMEM;
  return moved;
}

void free(void* block) { qm::platform::detail::heap_release(block); }

char* strdup(const char* text) {
  const std::size_t bytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

}  // extern "C"
