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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/mutex.hpp"
#include "platform/thread_safety.hpp"

namespace qm::platform {

class SlabHeap {
 public:
  // The size of a slab, and the alignment of each in the reservation: a block's slab is the block's
  // address rounded down to it.
  static constexpr std::size_t kSlabBytes = std::size_t{64} << 10;
  // The largest block served; larger ones are for the caller to find elsewhere.
  static constexpr std::size_t kLargestBlock = std::size_t{8} << 10;
  // Empty slabs kept with their memory for the next blocks; past this an emptied slab gives its
  // memory back at once, and `give_back` gives back the rest.
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;

  // A heap in a reservation of `reserve_bytes` of address space (whole slabs); where the system
  // reserves none, it serves nothing.
  explicit SlabHeap(std::size_t reserve_bytes) noexcept;
  // Gives the reservation back; every block must have been freed.
  ~SlabHeap();
  SlabHeap(const SlabHeap&) = delete;
  SlabHeap& operator=(const SlabHeap&) = delete;

  // A block of at least `bytes` (16-aligned), not zero-filled; null for a block larger than
  // `kLargestBlock`, or when the reservation or the system has no room left.
  void* allocate(std::size_t bytes) noexcept;
  // Whether `block` lies in this heap's reservation (a block of `allocate`).
  bool owns(const void* block) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return at - base_ < reserved_;  // wraps past the top for addresses below the base
  }
  // Frees a block of `allocate`.
  void free(void* block) noexcept;
  // Gives the memory of every empty slab back to the system.
  void give_back() noexcept;

  // Bytes of slabs that have memory behind them: in use, or empty and kept.
  std::size_t committed_bytes() const noexcept { return committed_.load(std::memory_order_relaxed); }
  // The usable size of a block of `bytes` (its size class), for `bytes` up to `kLargestBlock`.
  static std::size_t block_size(std::size_t bytes) noexcept;

 private:
  struct Slab;
  // The sizes: 16 to 128 bytes in steps of 16, then four to each doubling up to `kLargestBlock`.
  static constexpr std::size_t kSizes = 8 + 4 * 6;
  static std::size_t size_index(std::size_t bytes) noexcept;
  static std::size_t index_size(std::size_t index) noexcept;

  struct alignas(64) Size {
    Mutex mutex;
    Slab* partial QM_GUARDED_BY(mutex) = nullptr;  // slabs with room, each with a block in use
  };

  Slab* take_slab(std::size_t index) noexcept;
  void put_slab(Slab* slab) noexcept;
  Slab* slab_at(std::uint32_t number) const noexcept {
    return reinterpret_cast<Slab*>(base_ + std::size_t{number} * kSlabBytes);
  }
  std::uint32_t number_of(const Slab* slab) const noexcept {
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(slab) - base_) / kSlabBytes);
  }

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

// The heap of the module's threads' small blocks (`PageAllocator`), made at its first use and
// never destroyed: threads still free into it while the process exits.
SlabHeap& module_slab_heap() noexcept;
// That heap once it is made, else null: whether a block is one of its own needs no heap made.
SlabHeap* made_module_slab_heap() noexcept;

}  // namespace qm::platform
