#include "platform/page_block.hpp"

#include <sys/mman.h>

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

}  // namespace qm::platform
