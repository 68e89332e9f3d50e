#include "platform/slab_heap.hpp"

#include <bit>
#include <new>
#include <utility>

#include "platform/page_block.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A freed block stays poisoned until it is handed out again, so that AddressSanitizer still sees a
// use after free of these blocks; the link to the next free block is read only while unpoisoned.
#define QM_SLAB_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define QM_SLAB_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define QM_SLAB_POISON(at, bytes) ((void)(at), (void)(bytes))
#define QM_SLAB_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace qm::platform {

// Written at the start of each slab; its blocks follow.
struct SlabHeap::Slab {
  Slab* prev = nullptr;  // in its size's partial list, while `listed`
  Slab* next = nullptr;  // there, or in the heap's lists of empty slabs
  void* free = nullptr;  // freed blocks, each holding the next one's address
  std::uint32_t used = 0;
  std::uint32_t fresh = 0;  // blocks from the start ever handed out: those past it were never touched
  std::uint32_t capacity = 0;
  std::uint32_t size = 0;
  std::uint32_t index = 0;
  bool listed = false;
};

namespace {

constexpr std::size_t kHeadBytes = 64;

}  // namespace

std::size_t SlabHeap::size_index(std::size_t bytes) noexcept {
  if (bytes <= 128) return bytes == 0 ? 0 : (bytes + 15) / 16 - 1;
  const std::size_t b = bytes - 1;
  const int p = std::bit_width(b) - 1;  // 2^p < bytes <= 2^(p+1)
  return 8 + static_cast<std::size_t>(p - 7) * 4 + ((b - (std::size_t{1} << p)) >> (p - 2));
}

std::size_t SlabHeap::index_size(std::size_t index) noexcept {
  if (index < 8) return (index + 1) * 16;
  const std::size_t p = 7 + (index - 8) / 4;
  return (std::size_t{1} << p) + ((index - 8) % 4 + 1) * (std::size_t{1} << (p - 2));
}

std::size_t SlabHeap::block_size(std::size_t bytes) noexcept { return index_size(size_index(bytes)); }

SlabHeap::SlabHeap(std::size_t reserve_bytes) noexcept {
  static_assert(sizeof(Slab) <= kHeadBytes, "the head leaves the blocks 16-aligned");
  const std::size_t bytes = reserve_bytes / kSlabBytes * kSlabBytes;
  if (bytes == 0) return;
  // The numbers of the slabs whose memory was given back, one a slab at most: kept apart from the
  // slabs, which would otherwise take a page of memory again to hold them.
  released_.reset(new (std::nothrow) std::uint32_t[bytes / kSlabBytes]);
  if (released_ == nullptr) return;
  if (void* space = reserve_pages(bytes, kSlabBytes)) {
    base_ = reinterpret_cast<std::uintptr_t>(space);
    reserved_ = bytes;
  }
}

SlabHeap::~SlabHeap() {
  if (reserved_ == 0) return;
  {
    MutexLock lock(slabs_mutex_);
    QM_SLAB_UNPOISON(reinterpret_cast<void*>(base_), next_unused_);  // for what is mapped there next
  }
  unreserve_pages(reinterpret_cast<void*>(base_), reserved_);
}

SlabHeap::Slab* SlabHeap::take_slab(std::size_t index) noexcept {
  Slab* slab = nullptr;
  bool commit = true;
  {
    MutexLock lock(slabs_mutex_);
    if (spare_ != nullptr) {
      slab = spare_;
      spare_ = slab->next;
      spare_bytes_ -= kSlabBytes;
      commit = false;
    } else if (released_count_ != 0) {
      slab = slab_at(released_[--released_count_]);
    } else if (reserved_ - next_unused_ >= kSlabBytes) {
      slab = reinterpret_cast<Slab*>(base_ + next_unused_);
      next_unused_ += kSlabBytes;
    } else {
      return nullptr;
    }
  }
  if (commit) {
    if (!commit_pages(slab, kSlabBytes)) {
      MutexLock lock(slabs_mutex_);
      released_[released_count_++] = number_of(slab);
      return nullptr;
    }
    committed_.fetch_add(kSlabBytes, std::memory_order_relaxed);
  }
  const std::size_t size = index_size(index);
  QM_SLAB_UNPOISON(slab, kSlabBytes);  // it may have served another size
  Slab* made = ::new (slab) Slab;
  made->capacity = static_cast<std::uint32_t>((kSlabBytes - kHeadBytes) / size);
  made->size = static_cast<std::uint32_t>(size);
  made->index = static_cast<std::uint32_t>(index);
  return made;
}

void SlabHeap::put_slab(Slab* slab) noexcept {
  {
    MutexLock lock(slabs_mutex_);
    if (spare_bytes_ + kSlabBytes <= kSpareBytes) {
      slab->next = spare_;
      spare_ = slab;
      spare_bytes_ += kSlabBytes;
      return;
    }
  }
  decommit_pages(slab, kSlabBytes);  // in no list meanwhile: no other thread sees it
  committed_.fetch_sub(kSlabBytes, std::memory_order_relaxed);
  MutexLock lock(slabs_mutex_);
  released_[released_count_++] = number_of(slab);
}

void* SlabHeap::allocate(std::size_t bytes) noexcept {
  if (bytes > kLargestBlock || reserved_ == 0) return nullptr;
  const std::size_t index = size_index(bytes);
  Size& size = sizes_[index];
  MutexLock lock(size.mutex);
  Slab* slab = size.partial;
  if (slab == nullptr) {
    slab = take_slab(index);
    if (slab == nullptr) return nullptr;
    slab->listed = true;
    size.partial = slab;
  }
  void* block = slab->free;
  if (block != nullptr) {
    QM_SLAB_UNPOISON(block, slab->size);
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(slab) + kHeadBytes + std::size_t{slab->fresh} * slab->size;
    ++slab->fresh;
  }
  if (++slab->used == slab->capacity) {  // full: out of the list until a block is freed
    size.partial = slab->next;
    if (slab->next != nullptr) slab->next->prev = nullptr;
    slab->next = nullptr;
    slab->listed = false;
  }
  return block;
}

void SlabHeap::free(void* block) noexcept {
  if (block == nullptr) return;
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabBytes - 1));
  Size& size = sizes_[slab->index];  // fixed while the slab holds this block
  {
    MutexLock lock(size.mutex);
    *static_cast<void**>(block) = slab->free;
    QM_SLAB_POISON(block, slab->size);
    slab->free = block;
    if (--slab->used != 0) {
      if (!slab->listed) {  // was full: has room again
        slab->prev = nullptr;
        slab->next = size.partial;
        if (size.partial != nullptr) size.partial->prev = slab;
        size.partial = slab;
        slab->listed = true;
      }
      return;
    }
    // Empty: out of its size's list, and to the empty slabs.
    if (slab->listed) {
      if (slab->prev != nullptr) {
        slab->prev->next = slab->next;
      } else {
        size.partial = slab->next;
      }
      if (slab->next != nullptr) slab->next->prev = slab->prev;
    }
    slab->listed = false;
  }
  put_slab(slab);
}

void SlabHeap::give_back() noexcept {
  Slab* spare = nullptr;
  {
    MutexLock lock(slabs_mutex_);
    spare = std::exchange(spare_, nullptr);
    spare_bytes_ = 0;
  }
  while (spare != nullptr) {
    Slab* next = spare->next;
    decommit_pages(spare, kSlabBytes);
    committed_.fetch_sub(kSlabBytes, std::memory_order_relaxed);
    {
      MutexLock lock(slabs_mutex_);
      released_[released_count_++] = number_of(spare);
    }
    spare = next;
  }
}

namespace {

std::atomic<SlabHeap*> module_heap{nullptr};

}  // namespace

SlabHeap& module_slab_heap() noexcept {
  // Address space only: 1 GiB, far beyond what the module's small blocks come to; past it they
  // come from operator new.
  static SlabHeap* const heap = [] {
    auto* made = new SlabHeap(std::size_t{1} << 30);
    module_heap.store(made, std::memory_order_release);
    return made;
  }();
  return *heap;
}

SlabHeap* made_module_slab_heap() noexcept { return module_heap.load(std::memory_order_acquire); }

}  // namespace qm::platform
