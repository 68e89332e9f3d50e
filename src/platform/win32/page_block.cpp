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

void* reserve_pages(std::size_t bytes, std::size_t align) noexcept {
  // Reservations start at the allocation granularity (64 KiB), and one is released only whole: a
  // larger alignment is found in a larger reservation, which is released and reserved again at the
  // aligned start (another thread may take that space meanwhile: then again).
  if (bytes > SIZE_MAX - align) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* space = VirtualAlloc(nullptr, bytes + align, MEM_RESERVE, PAGE_NOACCESS);
    if (space == nullptr) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(space);
    const std::uintptr_t at = (start + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
    if (at == start) return space;  // released whole, its spare tail with it
    (void)VirtualFree(space, 0, MEM_RELEASE);
    if (void* again = VirtualAlloc(reinterpret_cast<void*>(at), bytes, MEM_RESERVE, PAGE_NOACCESS)) return again;
  }
  return nullptr;
}

void unreserve_pages(void* at, std::size_t) noexcept {
  if (at != nullptr) (void)VirtualFree(at, 0, MEM_RELEASE);
}

bool commit_pages(void* at, std::size_t bytes) noexcept {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void decommit_pages(void* at, std::size_t bytes) noexcept { (void)VirtualFree(at, bytes, MEM_DECOMMIT); }

namespace {

struct Committed {
  bool any = false;
  bool all = true;
};

// Whether any and whether all of the pages of the `bytes` from `block` are committed.
Committed committed(const void* block, std::size_t bytes) noexcept {
  Committed found;
  auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t end = at + (bytes == 0 ? 1 : bytes);
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) {
      found.all = false;
      break;
    }
    if (info.State == MEM_COMMIT) {
      found.any = true;
    } else {
      found.all = false;
    }
    at = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return found;
}

}  // namespace

bool pages_resident(const void* block, std::size_t bytes) noexcept { return committed(block, bytes).any; }

bool pages_mapped(const void* block, std::size_t bytes) noexcept { return committed(block, bytes).all; }

}  // namespace qm::platform
