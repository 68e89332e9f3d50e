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
  std::uint32_t discarded = 0;  // pages inside its free blocks given back to the system
  bool listed = false;
};

namespace {

constexpr std::size_t kHeadBytes = 64;
constexpr std::size_t kPage = kPageBlockBytes;
// A free block holds the next free block's address, then this mark once the pages inside it were
// given back.
constexpr std::uintptr_t kPagesGone = 0x9a6e5'90e;

// The whole pages of a block of `size` at `block` past its first 16 bytes (the free list's link and
// mark): what a free block gives back. Empty for blocks of under two pages.
struct Inner {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::size_t pages() const { return to > from ? (to - from) / kPage : 0; }
};
Inner inner_pages(void* block, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  return {(at + 16 + kPage - 1) / kPage * kPage, (at + size) / kPage * kPage};
}
std::uintptr_t* mark_of(void* block) { return static_cast<std::uintptr_t*>(block) + 1; }

}  // namespace

std::size_t SlabHeap::block_size(std::size_t bytes) noexcept { return index_size(size_index(bytes)); }

SlabHeap::SlabHeap(std::size_t reserve_bytes, std::size_t slab_bytes) noexcept : slab_bytes_(slab_bytes) {
  static_assert(sizeof(Slab) <= kHeadBytes, "the head leaves the blocks 16-aligned");
  static_assert(index_size(kSizes - 1) == kMediumSlabBytes / 8, "the sizes reach the medium heap's largest");
  if (!std::has_single_bit(slab_bytes) || slab_bytes < kSlabBytes || slab_bytes > kMediumSlabBytes) return;
  const std::size_t bytes = reserve_bytes / slab_bytes * slab_bytes;
  if (bytes == 0) return;
  // The numbers of the slabs whose memory was given back, one a slab at most: kept apart from the
  // slabs, which would otherwise take a page of memory again to hold them.
  released_.reset(new (std::nothrow) std::uint32_t[bytes / slab_bytes]);
  if (released_ == nullptr) return;
  if (void* space = reserve_pages(bytes, slab_bytes)) {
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
      spare_bytes_ -= slab_bytes_;
      commit = false;
    } else if (released_count_ != 0) {
      slab = slab_at(released_[--released_count_]);
    } else if (reserved_ - next_unused_ >= slab_bytes_) {
      slab = reinterpret_cast<Slab*>(base_ + next_unused_);
      next_unused_ += slab_bytes_;
    } else {
      return nullptr;
    }
  }
  if (commit) {
    if (!commit_pages(slab, slab_bytes_)) {
      MutexLock lock(slabs_mutex_);
      released_[released_count_++] = number_of(slab);
      return nullptr;
    }
    committed_.fetch_add(slab_bytes_, std::memory_order_relaxed);
  }
  const std::size_t size = index_size(index);
  QM_SLAB_UNPOISON(slab, slab_bytes_);  // it may have served another size
  Slab* made = ::new (slab) Slab;
  made->capacity = static_cast<std::uint32_t>((slab_bytes_ - kHeadBytes) / size);
  made->size = static_cast<std::uint32_t>(size);
  made->index = static_cast<std::uint32_t>(index);
  return made;
}

void SlabHeap::put_slab(Slab* slab) noexcept {
  // A slab with pages given back inside it is not kept: its next size would find them gone.
  const std::size_t gone = std::size_t{slab->discarded} * kPage;  // read before its memory goes
  if (gone == 0) {
    MutexLock lock(slabs_mutex_);
    if (spare_bytes_ + slab_bytes_ <= kSpareBytes) {
      slab->next = spare_;
      spare_ = slab;
      spare_bytes_ += slab_bytes_;
      return;
    }
  }
  decommit_pages(slab, slab_bytes_);  // in no list meanwhile: no other thread sees it
  committed_.fetch_sub(slab_bytes_ - gone, std::memory_order_relaxed);
  MutexLock lock(slabs_mutex_);
  released_[released_count_++] = number_of(slab);
}

void* SlabHeap::allocate(std::size_t bytes) noexcept {
  if (bytes > largest_block() || reserved_ == 0) return nullptr;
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
    if (const Inner inner = inner_pages(block, slab->size); inner.pages() != 0 && *mark_of(block) == kPagesGone) {
      // Its pages back from the system first; where the system has none, the block stays free.
      if (!commit_pages(reinterpret_cast<void*>(inner.from), inner.to - inner.from)) {
        QM_SLAB_POISON(block, slab->size);
        return nullptr;
      }
      slab->discarded -= static_cast<std::uint32_t>(inner.pages());
      committed_.fetch_add(inner.to - inner.from, std::memory_order_relaxed);
    }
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
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slab_bytes_ - 1));
  Size& size = sizes_[slab->index];  // fixed while the slab holds this block
  {
    MutexLock lock(size.mutex);
    *static_cast<void**>(block) = slab->free;
    if (inner_pages(block, slab->size).pages() != 0) *mark_of(block) = 0;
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

void SlabHeap::give_back_free_pages(std::size_t index) noexcept {
  if (index_size(index) < 2 * kPage) return;  // a page inside at most: left as it is
  Size& size = sizes_[index];
  MutexLock lock(size.mutex);
  for (Slab* slab = size.partial; slab != nullptr; slab = slab->next) {
    for (void* block = slab->free; block != nullptr;) {
      QM_SLAB_UNPOISON(block, 16);
      void* next = *static_cast<void**>(block);
      const Inner inner = inner_pages(block, slab->size);
      if (inner.pages() != 0 && *mark_of(block) != kPagesGone) {
        decommit_pages(reinterpret_cast<void*>(inner.from), inner.to - inner.from);
        *mark_of(block) = kPagesGone;
        slab->discarded += static_cast<std::uint32_t>(inner.pages());
        committed_.fetch_sub(inner.to - inner.from, std::memory_order_relaxed);
      }
      QM_SLAB_POISON(block, 16);
      block = next;
    }
  }
}

void SlabHeap::give_back() noexcept {
  for (std::size_t index = 0; index < kSizes; ++index) give_back_free_pages(index);
  Slab* spare = nullptr;
  {
    MutexLock lock(slabs_mutex_);
    spare = std::exchange(spare_, nullptr);
    spare_bytes_ = 0;
  }
  while (spare != nullptr) {
    Slab* next = spare->next;
    decommit_pages(spare, slab_bytes_);
    committed_.fetch_sub(slab_bytes_, std::memory_order_relaxed);
    {
      MutexLock lock(slabs_mutex_);
      released_[released_count_++] = number_of(spare);
    }
    spare = next;
  }
}

namespace {

std::atomic<SlabHeap*> small_heap{nullptr};
std::atomic<SlabHeap*> medium_heap{nullptr};

// Made once and never destroyed; address space only, far beyond what the module's blocks come to
// (past it they come from operator new).
SlabHeap& made_once(std::atomic<SlabHeap*>& heap, std::size_t reserve_bytes, std::size_t slab_bytes) noexcept {
  if (SlabHeap* made = heap.load(std::memory_order_acquire)) return *made;
  static Mutex making;
  MutexLock lock(making);
  if (SlabHeap* made = heap.load(std::memory_order_acquire)) return *made;
  auto* made = new SlabHeap(reserve_bytes, slab_bytes);
  heap.store(made, std::memory_order_release);
  return *made;
}

}  // namespace

SlabHeap& module_slab_heap(std::size_t bytes) noexcept {
  if (bytes <= SlabHeap::kLargestBlock) return made_once(small_heap, std::size_t{1} << 30, SlabHeap::kSlabBytes);
  return made_once(medium_heap, std::size_t{4} << 30, SlabHeap::kMediumSlabBytes);
}

SlabHeap* module_slab_heap_of(const void* block) noexcept {
  for (const auto* heap : {&small_heap, &medium_heap}) {
    SlabHeap* made = heap->load(std::memory_order_acquire);
    if (made != nullptr && made->owns(block)) return made;
  }
  return nullptr;
}

void give_back_module_slab_heaps() noexcept {
  for (const auto* heap : {&small_heap, &medium_heap}) {
    if (SlabHeap* made = heap->load(std::memory_order_acquire)) made->give_back();
  }
}

}  // namespace qm::platform
