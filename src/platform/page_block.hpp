#pragma once
// Blocks of whole pages, mapped from the system by the module itself and given back to it when
// freed.
//
// The allocator keeps what a thread frees in that thread's arena for the same thread to use again,
// and gives back only what lies free at the arena's top. The store's sample tables are made by the
// sampler's thread and let go of by the store's sweep a million samples at a time: freed into the
// sampler's arena, tens of MiB stayed there while the builder's arena grew with the meshes, and the
// module's memory came to the sum of both highs. So the tables live in blocks of their own, which
// go back to the system the moment a sweep is done with them, and leave the allocator's settings
// (those of the whole process) where the host put them.
#include <cstddef>

namespace qm::platform {

// Blocks of this many bytes or more are mapped; smaller ones (a page would be mostly waste) come
// from operator new.
inline constexpr std::size_t kPageBlockBytes = 4096;

// A block of `bytes` (rounded up to whole pages) from the system, zero-filled; null when the
// system has no room.
void* map_pages(std::size_t bytes) noexcept;
// Gives back a block of `map_pages`, with the byte count it was asked with. Null is nothing.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// A zero-filled block of at least `bytes`, aligned for any scalar, freed when the block is
// destroyed: mapped from the system from `kPageBlockBytes` on.
class PageBlock {
 public:
  PageBlock() noexcept = default;
  // Throws std::bad_alloc when there is no room.
  explicit PageBlock(std::size_t bytes);
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  ~PageBlock();

  void* data() const noexcept { return data_; }
  // The bytes the block takes: whole pages when mapped.
  std::size_t size() const noexcept;

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;  // as asked
};

}  // namespace qm::platform
