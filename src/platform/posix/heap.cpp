#include "platform/heap.hpp"

#include "platform/slab_heap.hpp"

namespace qm::platform {

namespace {

thread_local bool module_thread = false;

}  // namespace

bool on_module_thread() { return module_thread; }

void mark_module_thread() { module_thread = true; }

// glibc's arenas are per thread already: the system's allocator stays, and nothing is handed back
// below the handback's own lists.
void free_heap_returns(bool) noexcept {}

bool heap_returns_waiting(bool) noexcept { return false; }

// glibc's arenas are left alone (heap.hpp): what is given back is the module's own slabs'.
void trim_heaps() noexcept {
  give_back_module_slab_heaps();
}

bool heap_trims() noexcept { return true; }

}  // namespace qm::platform
