#include "platform/page_block.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace qm::platform {

PageBlock::PageBlock(std::size_t bytes) : bytes_(bytes) {
  if (bytes < kPageBlockBytes) {
    data_ = ::operator new(bytes == 0 ? 1 : bytes);
    std::memset(data_, 0, bytes);
    return;
  }
  for (;;) {
    data_ = map_pages(bytes);
    if (data_ != nullptr) return;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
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
    ::operator delete(data_);
  } else {
    unmap_pages(data_, bytes_);
  }
}

std::size_t PageBlock::size() const noexcept {
  if (data_ == nullptr) return 0;
  return bytes_ < kPageBlockBytes ? bytes_ : (bytes_ + kPageBlockBytes - 1) / kPageBlockBytes * kPageBlockBytes;
}

}  // namespace qm::platform
