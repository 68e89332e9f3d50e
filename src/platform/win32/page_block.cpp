#include "platform/page_block.hpp"

#include <windows.h>

namespace qm::platform {

void* map_pages(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* block, std::size_t) noexcept {
  if (block == nullptr) return;
  // A release names the whole reservation with a size of 0.
  (void)VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace qm::platform
