#include "platform/page_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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

void* reserve_pages(std::size_t bytes, std::size_t align) noexcept {
  // Reserved inaccessible, which costs no memory and counts against no commit limit, with room to
  // cut an aligned start out of it.
  if (bytes > SIZE_MAX - align) return nullptr;
  void* space = mmap(nullptr, bytes + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(space);
  const std::uintptr_t at = (start + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
  if (at > start) (void)munmap(space, at - start);
  if (const std::uintptr_t tail = start + bytes + align - (at + bytes); tail > 0) {
    (void)munmap(reinterpret_cast<void*>(at + bytes), tail);
  }
  return reinterpret_cast<void*>(at);
}

void unreserve_pages(void* at, std::size_t bytes) noexcept {
  if (at != nullptr) (void)munmap(at, bytes);
}

bool commit_pages(void* at, std::size_t bytes) noexcept {
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void decommit_pages(void* at, std::size_t bytes) noexcept {
  // The pages stay readable and writable (another mprotect would split the mapping into as many
  // areas as there are slabs); the kernel takes their memory and gives zero pages at the next touch.
  (void)madvise(at, bytes, MADV_DONTNEED);
}

namespace {

// Whether each page of the `bytes` from `block` is resident (bit 0 of each), or nothing where a page
// of them is not mapped (mincore fails with ENOMEM).
std::optional<std::vector<unsigned char>> residency(const void* block, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(block) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(block) + (bytes == 0 ? 1 : bytes);
  try {
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return std::nullopt;
    return resident;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool pages_resident(const void* block, std::size_t bytes) noexcept {
  const auto resident = residency(block, bytes);
  return resident && std::any_of(resident->begin(), resident->end(), [](unsigned char r) { return (r & 1) != 0; });
}

bool pages_mapped(const void* block, std::size_t bytes) noexcept { return residency(block, bytes).has_value(); }

}  // namespace qm::platform
