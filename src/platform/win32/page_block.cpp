#include "platform/page_block.hpp"

#include <windows.h>

#include <cstdint>

#include "platform/testing.hpp"

namespace qm::platform {

void* map_pages(std::size_t bytes) noexcept {
  return VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* block, std::size_t) noexcept {
  if (block == nullptr) return;
  // A release names the whole reservation with a size of 0.
  (void)VirtualFree(block, 0, MEM_RELEASE);
}

bool pages_mapped(const void* block, std::size_t bytes) noexcept {
  auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t end = at + (bytes == 0 ? 1 : bytes);
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT) return false;
    at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

}  // namespace qm::platform
