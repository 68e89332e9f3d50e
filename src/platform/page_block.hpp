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
#include <limits>
#include <new>

namespace qm::platform {

// Blocks of this many bytes or more are mapped; smaller ones (a page would be mostly waste) come
// from `allocate_block`.
inline constexpr std::size_t kPageBlockBytes = 4096;

// A block of `bytes` (rounded up to whole pages) from the system, zero-filled; null when the
// system has no room.
void* map_pages(std::size_t bytes) noexcept;
// Gives back a block of `map_pages`, with the byte count it was asked with. Null is nothing.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// Address space of `bytes` (whole pages), reserved from the system with no memory behind it yet,
// aligned to `align` (a power of two, a page or more); null when the system has no room. For a heap
// that puts memory behind parts of it and takes it away again as they are used and emptied.
void* reserve_pages(std::size_t bytes, std::size_t align) noexcept;
// Gives back the address space of `reserve_pages`, with the byte count it was asked with.
void unreserve_pages(void* at, std::size_t bytes) noexcept;
// Puts memory behind the whole pages at `at` inside a reservation; false when the system has none.
// Pages given back by `decommit_pages` come back zero-filled.
bool commit_pages(void* at, std::size_t bytes) noexcept;
// Gives the memory behind the whole pages at `at` back to the system; the addresses stay reserved
// for `commit_pages`.
void decommit_pages(void* at, std::size_t bytes) noexcept;

// From this many bytes on, a block of `PageAllocator` is mapped from the system and unmapped the
// moment it is freed; smaller ones come from the module's slabs on the module's threads
// (slab_heap.hpp), else from operator new. That is the size from which glibc maps
// blocks itself at first; but once a mapped block is freed, glibc raises that size to the freed
// block's (up to 32 MiB, for the whole process) and keeps every block below it in its arenas. A
// group's working memory freed there stayed: an arena hands back only the free memory at its top,
// and only past twice that raised size.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{128} << 10;

// A block of `bytes` aligned to `align` (a power of two up to a page): mapped from
// `kMappedBlockBytes` on, else from the module's slabs on a module's thread or from operator new.
// Throws std::bad_alloc when there is no room.
void* allocate_block(std::size_t bytes, std::size_t align);
// Frees a block of `allocate_block` with the same byte count and alignment.
void free_block(void* block, std::size_t bytes, std::size_t align) noexcept;

// The allocator of the module's hash tables (base/hashing.hpp) and of the terrain work's large
// vectors (base/page_vector.hpp): their large blocks go back to the system as they are freed,
// whatever the heap keeps, and never raise glibc's size for the whole process.
template <class T>
class PageAllocator {
 public:
  using value_type = T;

  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: converts as std::allocator does

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { free_block(block, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

// A zero-filled block of at least `bytes`, aligned for any scalar, freed when the block is
// destroyed: mapped from the system from `kPageBlockBytes` on, smaller ones as `allocate_block`
// gives them (from the module's slabs on its threads).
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
