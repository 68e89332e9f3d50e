#include "platform/heap.hpp"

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

// Nothing here trims only the module's threads' arenas (heap.hpp): what they free of small blocks
// stays with them for their next groups; the large ones are mapped for themselves.
void trim_heaps() noexcept {}

bool heap_trims() noexcept { return false; }

}  // namespace qm::platform
