#include "platform/page_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/testing.hpp"

namespace qm::platform {

void* map_pages(std::size_t bytes) noexcept {
  void* block = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  // The kernel rounds the length up to whole pages, as it did for the mapping.
  (void)munmap(block, bytes == 0 ? 1 : bytes);
}

bool pages_mapped(const void* block, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(block) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(block) + (bytes == 0 ? 1 : bytes);
  try {
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    // mincore fails with ENOMEM where any page of the range is not mapped.
    return mincore(reinterpret_cast<void*>(first), end - first, resident.data()) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace qm::platform
