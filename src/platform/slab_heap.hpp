#pragma once
// The small blocks of the module's threads' tables, in a heap of the module's own that gives its
// memory back to the system as it empties.
//
// The allocator keeps what a thread frees in that thread's arena, and an arena gives back only the
// free memory at its top: a group's hash table entries and small vectors, freed by the thousand
// when the group is done, stayed there in pieces between the few blocks still in use (an arena of
// 58 MiB, 57 of them free, after rough ground). Here the blocks of one size share a slab of
// `kSlabBytes`, cut from one reservation of address space; a slab whose last block is freed is
// empty and gives its memory back to the system (beyond `kSpareBytes` of them kept for the next
// blocks at once, the rest at the next trim, heap_trim.hpp), so what stays is a slab's worth at
// most around each block still in use. Its locks are taken only by the module's threads
// (`PageAllocator` serves the host's threads from operator new): one a size, and one for the
// slabs that are not in use.
//
// The module has two: one of 64 KiB slabs for blocks up to 8 KiB, and one of 1 MiB slabs for the
// blocks from there up to the size from which blocks are mapped for themselves (page_block.hpp),
// whose free blocks also give the whole pages inside them back to the system when the heap does.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/mutex.hpp"
#include "platform/thread_safety.hpp"

namespace qm::platform {

class SlabHeap {
 public:
  // The size of a slab of the heap of small blocks, and the alignment of each in the reservation: a
  // block's slab is the block's address rounded down to it.
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
  // The largest block that heap serves; larger ones are for the caller to find elsewhere.
  static constexpr std::size_t kLargestBlock = std::size_t{8} << 10;
  // The slab of the heap of medium blocks, which serves up to an eighth of it.
  static constexpr std::size_t kMediumSlabBytes = std::size_t{1} << 20;
  // Empty slabs kept with their memory for the next blocks; past this an emptied slab gives its
  // memory back at once, and `give_back` gives back the rest.
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

  // A heap in a reservation of `reserve_bytes` of address space (whole slabs of `slab_bytes`, a power
  // of two from kSlabBytes to kMediumSlabBytes), serving blocks up to an eighth of a slab; where the
  // system reserves none, it serves nothing.
  explicit SlabHeap(std::size_t reserve_bytes, std::size_t slab_bytes = kSlabBytes) noexcept;
  // Gives the reservation back; every block must have been freed.
  ~SlabHeap();
  SlabHeap(const SlabHeap&) = delete;
  SlabHeap& operator=(const SlabHeap&) = delete;

  // A block of at least `bytes` (16-aligned), not zero-filled; null for a block larger than
  // `largest_block()`, or when the reservation or the system has no room left.
  void* allocate(std::size_t bytes) noexcept;
  // Whether `block` lies in this heap's reservation (a block of `allocate`).
  bool owns(const void* block) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return at - base_ < reserved_;  // wraps past the top for addresses below the base
  }
  // Frees a block of `allocate`.
  void free(void* block) noexcept;
  // Gives the memory of every empty slab back to the system, and that of the whole pages inside
  // every free block past its first page (taken again when the block is handed out).
  void give_back() noexcept;

  // Bytes of slabs that have memory behind them: in use, or empty and kept (the pages inside free
  // blocks given back included).
  std::size_t committed_bytes() const noexcept { return committed_.load(std::memory_order_relaxed); }
  std::size_t slab_bytes() const noexcept { return slab_bytes_; }
  std::size_t largest_block() const noexcept { return slab_bytes_ / 8; }
  // The usable size of a block of `bytes` (its size class), for `bytes` up to an eighth of
  // kMediumSlabBytes.
  static std::size_t block_size(std::size_t bytes) noexcept;

 private:
  struct Slab;
  // The sizes: 16 to 128 bytes in steps of 16, then four to each doubling up to an eighth of
  // kMediumSlabBytes.
  static constexpr std::size_t kSizes = 8 + 4 * 10;
  static constexpr std::size_t size_index(std::size_t bytes) noexcept {
    if (bytes <= 128) return bytes == 0 ? 0 : (bytes + 15) / 16 - 1;
    const std::size_t b = bytes - 1;
    const int p = std::bit_width(b) - 1;  // 2^p < bytes <= 2^(p+1)
    return 8 + static_cast<std::size_t>(p - 7) * 4 + ((b - (std::size_t{1} << p)) >> (p - 2));
  }
  static constexpr std::size_t index_size(std::size_t index) noexcept {
    if (index < 8) return (index + 1) * 16;
    const std::size_t p = 7 + (index - 8) / 4;
    return (std::size_t{1} << p) + ((index - 8) % 4 + 1) * (std::size_t{1} << (p - 2));
  }

  struct alignas(64) Size {
    Mutex mutex;
    Slab* partial QM_GUARDED_BY(mutex) = nullptr;  // slabs with room, each with a block in use
  };

  Slab* take_slab(std::size_t index) noexcept;
  void put_slab(Slab* slab) noexcept;
  Slab* slab_at(std::uint32_t number) const noexcept {
    return reinterpret_cast<Slab*>(base_ + std::size_t{number} * slab_bytes_);
  }
  std::uint32_t number_of(const Slab* slab) const noexcept {
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(slab) - base_) / slab_bytes_);
  }
  void give_back_free_pages(std::size_t index) noexcept;

  std::size_t slab_bytes_ = kSlabBytes;
  std::uintptr_t base_ = 0;
  std::size_t reserved_ = 0;
  Size sizes_[kSizes];
  Mutex slabs_mutex_;
  std::size_t next_unused_ QM_GUARDED_BY(slabs_mutex_) = 0;  // offset of the first slab never used
  Slab* spare_ QM_GUARDED_BY(slabs_mutex_) = nullptr;        // empty, memory kept
  std::size_t spare_bytes_ QM_GUARDED_BY(slabs_mutex_) = 0;
  std::unique_ptr<std::uint32_t[]> released_;  // empty, memory given back: their numbers
  std::size_t released_count_ QM_GUARDED_BY(slabs_mutex_) = 0;
  std::atomic<std::size_t> committed_{0};
};

// The heap of the module's threads' blocks of `bytes` (`PageAllocator`): that of small blocks up to
// SlabHeap::kLargestBlock, else that of medium ones, which serves blocks up to kMappedBlockBytes.
// Each is made at its first use and never destroyed: threads still free into it while the process
// exits.
SlabHeap& module_slab_heap(std::size_t bytes) noexcept;
// The module's heap whose reservation holds `block`, else null: asks no heap to be made.
SlabHeap* module_slab_heap_of(const void* block) noexcept;
// Gives back the empty slabs and free pages of the module's heaps that are made.
void give_back_module_slab_heaps() noexcept;

}  // namespace qm::platform
