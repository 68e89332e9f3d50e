#pragma once
// What the module's operator new (heap_new.cpp) and its malloc family (heap.cpp) share on Windows:
// blocks from the calling thread's side's heap (platform/heap.hpp).
#include <cstddef>

namespace qm::platform::detail {

// A block of `bytes` aligned to `alignment` (a power of two; 16 at least, whatever is asked) from
// the heap of the calling thread's side, zeroed when asked; null when that heap has no room.
void* heap_allocate(std::size_t bytes, std::size_t alignment, bool zeroed) noexcept;

// Frees a block of `heap_allocate` on the calling thread's side, or hands it back to the side whose
// heap made it. Null is nothing.
void heap_release(void* block) noexcept;

}  // namespace qm::platform::detail
