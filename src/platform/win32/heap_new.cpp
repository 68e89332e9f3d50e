// The module's operator new and delete on Windows, every form of them: blocks from the calling
// thread's side's heap (platform/heap.hpp). In a file of its own so that a program with an operator
// new of its own (the memory-counting benchmarks) still links the rest of the platform.
#include <cstddef>
#include <new>

#include "platform/win32/heap_block.hpp"

namespace {

using qm::platform::detail::heap_allocate;
using qm::platform::detail::heap_release;

void* take(std::size_t bytes, std::size_t alignment) {
  for (;;) {
    if (void* block = heap_allocate(bytes, alignment, false)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* take_nothrow(std::size_t bytes, std::size_t alignment) noexcept {
  try {
    return take(bytes, alignment);
  } catch (...) {
    return nullptr;
  }
}

std::size_t wide(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t n) { return take(n, 0); }
void* operator new[](std::size_t n) { return take(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take_nothrow(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take_nothrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return take(n, wide(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return take(n, wide(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return take_nothrow(n, wide(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_nothrow(n, wide(a));
}
void operator delete(void* p) noexcept { heap_release(p); }
void operator delete[](void* p) noexcept { heap_release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap_release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { heap_release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { heap_release(p); }
