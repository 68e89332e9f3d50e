// Page blocks: zero-filled and whole on both sides of the size from which the module maps its
// blocks itself, and owned by one block at a time. The containers' page allocator: its large
// blocks are mapped for themselves and gone from the process once freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "platform/heap.hpp"
#include "platform/page_block.hpp"
#include "platform/slab_heap.hpp"
#include "platform/testing.hpp"

#include <vector>

namespace qm::platform {
namespace {

TEST(PageBlock, BlocksComeZeroFilledAndWholeAtEverySize) {
  for (const std::size_t bytes : {std::size_t{1}, kPageBlockBytes - 1, kPageBlockBytes, kPageBlockBytes + 1,
                                  (std::size_t{3} << 20) + 5}) {
    SCOPED_TRACE(bytes);
    PageBlock block(bytes);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_GE(block.size(), bytes);
    EXPECT_LT(block.size(), bytes + kPageBlockBytes);
    auto* first = static_cast<unsigned char*>(block.data());
    EXPECT_TRUE(std::all_of(first, first + bytes, [](unsigned char b) { return b == 0; }));
    std::fill(first, first + bytes, 0xA5);
    EXPECT_EQ(first[bytes - 1], 0xA5);
  }
}

TEST(PageBlock, ASmallBlockOfAModuleThreadComesFromTheSlabsZeroFilledAndGoesBackFromAnother) {
  const PageBlock host(100);
  EXPECT_EQ(module_slab_heap_of(host.data()), nullptr);
  std::optional<PageBlock> module;
  std::thread([&] {
    mark_module_thread();
    for (int i = 0; i < 2; ++i) {  // the second one in the place the first one left, dirtied
      module.emplace(kPageBlockBytes - 1);
      const auto* first = static_cast<const unsigned char*>(module->data());
      EXPECT_TRUE(std::all_of(first, first + kPageBlockBytes - 1, [](unsigned char b) { return b == 0; }));
      std::fill_n(static_cast<unsigned char*>(module->data()), kPageBlockBytes - 1, 0xAB);
    }
  }).join();
  EXPECT_NE(module_slab_heap_of(module->data()), nullptr);
  std::thread([&] {
    mark_module_thread();
    module.reset();
  }).join();
}

TEST(PageBlock, AMovedBlockHasOneOwner) {
  PageBlock a(kPageBlockBytes * 3);
  void* data = a.data();
  PageBlock b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), data);
  PageBlock c(10);
  c = std::move(b);  // c's own block is freed, b's taken
  EXPECT_EQ(c.data(), data);
  EXPECT_EQ(b.data(), nullptr);
}

struct alignas(64) Wide {
  unsigned char bytes[64];
};

// Allocates `n` of T, fills the block, frees it; a block from the mapped size on is mapped while
// held and unmapped after.
template <class T>
void allocate_fill_free(std::size_t n) {
  PageAllocator<T> allocator;
  const std::size_t bytes = n * sizeof(T);
  SCOPED_TRACE(bytes);
  T* block = allocator.allocate(n);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(T), 0u);
  std::fill_n(reinterpret_cast<unsigned char*>(block), bytes, 0x5A);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(block)[bytes - 1], 0x5A);
  EXPECT_TRUE(pages_mapped(block, bytes));
  allocator.deallocate(block, n);
  if (bytes >= kMappedBlockBytes) {
    EXPECT_FALSE(pages_mapped(block, bytes));
  }
}

TEST(PageAllocator, LargeBlocksAreGoneOnceFreedAndEveryBlockIsWholeAndAligned) {
  for (const std::size_t bytes : {std::size_t{1}, kMappedBlockBytes - 1, kMappedBlockBytes, kMappedBlockBytes + 1,
                                  (std::size_t{3} << 20) + 5}) {
    allocate_fill_free<unsigned char>(bytes);
  }
  for (const std::size_t n : {std::size_t{1}, kMappedBlockBytes / sizeof(Wide) - 1, kMappedBlockBytes / sizeof(Wide)}) {
    allocate_fill_free<Wide>(n);
  }
}

TEST(PageAllocator, AVectorGrowingPastTheMappedSizeKeepsItsValuesAndGivesItsBlockBack) {
  std::vector<std::uint64_t, PageAllocator<std::uint64_t>> values;
  const std::size_t count = kMappedBlockBytes;  // eight times the mapped size at the end
  for (std::size_t i = 0; i < count; ++i) values.push_back(i * 7);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 7);
  const void* block = values.data();
  const std::size_t bytes = values.capacity() * sizeof(std::uint64_t);
  ASSERT_TRUE(pages_mapped(block, bytes));
  std::vector<std::uint64_t, PageAllocator<std::uint64_t>>().swap(values);
  EXPECT_FALSE(pages_mapped(block, bytes));
}

}  // namespace
}  // namespace qm::platform
