#include "platform/page_block.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "platform/heap.hpp"
#include "platform/slab_heap.hpp"

namespace qm::platform {

namespace {

// Pages as operator new would give them: the new handler is called until there is room or it
// throws.
void* map_pages_or_throw(std::size_t bytes) {
  for (;;) {
    void* block = map_pages(bytes);
    if (block != nullptr) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

bool over_aligned(std::size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

}  // namespace

void* allocate_block(std::size_t bytes, std::size_t align) {
  if (bytes >= kMappedBlockBytes) return map_pages_or_throw(bytes);
  if (over_aligned(align)) return ::operator new(bytes, std::align_val_t{align});
  // The module's threads' blocks from the module's slabs; the host's threads never take their
  // locks.
  if (on_module_thread()) {
    if (void* block = module_slab_heap(bytes).allocate(bytes)) return block;
  }
  return ::operator new(bytes);
}

void free_block(void* block, std::size_t bytes, std::size_t align) noexcept {
  if (block == nullptr) return;
  if (bytes >= kMappedBlockBytes) {
    unmap_pages(block, bytes);
  } else if (SlabHeap* heap = module_slab_heap_of(block)) {
    heap->free(block);
  } else if (over_aligned(align)) {
    ::operator delete(block, std::align_val_t{align});
  } else {
    ::operator delete(block);
  }
}

PageBlock::PageBlock(std::size_t bytes) : bytes_(bytes) {
  if (bytes < kPageBlockBytes) {
    // Kept for long (the store's tables): from the module's slabs on its threads, not from the
    // heap of the thread that made it.
    data_ = allocate_block(bytes == 0 ? 1 : bytes, alignof(std::max_align_t));
    std::memset(data_, 0, bytes);
    return;
  }
  data_ = map_pages_or_throw(bytes);
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  PageBlock old(std::move(*this));
  data_ = std::exchange(other.data_, nullptr);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

PageBlock::~PageBlock() {
  if (data_ == nullptr) return;
  if (bytes_ < kPageBlockBytes) {
    free_block(data_, bytes_ == 0 ? 1 : bytes_, alignof(std::max_align_t));
  } else {
    unmap_pages(data_, bytes_);
  }
}

std::size_t PageBlock::size() const noexcept {
  if (data_ == nullptr) return 0;
  return bytes_ < kPageBlockBytes ? bytes_ : (bytes_ + kPageBlockBytes - 1) / kPageBlockBytes * kPageBlockBytes;
}

}  // namespace qm::platform
