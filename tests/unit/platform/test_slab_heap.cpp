// The module's slab heaps, of small and of medium blocks: whole, aligned and separate blocks on both
// sides of each size step and of the largest size each serves; the memory of emptied slabs back
// with the system (at once past the spare slabs, the rest when given back), and that of the pages
// inside free medium blocks when given back, taken again as they are handed out; a full reservation
// refused, not overrun; blocks freed by other threads than made them. And `PageAllocator` takes its
// blocks below the mapped ones from them on the module's threads only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/heap.hpp"
#include "platform/page_block.hpp"
#include "platform/slab_heap.hpp"
#include "platform/testing.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qm::platform {
namespace {

constexpr std::size_t kSlab = SlabHeap::kSlabBytes;

// Fills a block with a byte of its own and checks it later: blocks that overlap show.
void fill(void* block, std::size_t bytes, std::size_t seed) {
  std::memset(block, static_cast<int>(seed * 37 + 11) & 0xFF, bytes);
}
bool intact(const void* block, std::size_t bytes, std::size_t seed) {
  const auto* first = static_cast<const unsigned char*>(block);
  const auto want = static_cast<unsigned char>(seed * 37 + 11);
  return std::all_of(first, first + bytes, [&](unsigned char b) { return b == want; });
}

class SlabHeaps : public testing::TestWithParam<std::size_t> {};  // the slab's bytes

INSTANTIATE_TEST_SUITE_P(SmallAndMedium, SlabHeaps, testing::Values(SlabHeap::kSlabBytes, SlabHeap::kMediumSlabBytes));

TEST_P(SlabHeaps, BlocksOfEverySizeAreWholeAlignedAndApart) {
  SlabHeap heap(std::size_t{256} << 20, GetParam());
  const std::size_t largest = heap.largest_block();
  EXPECT_EQ(largest, GetParam() / 8);
  std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 127, 128, 129, 160, 161, 255, 256, 257};
  for (std::size_t step = 256; step < largest; step *= 2) {
    for (const std::size_t at : {step + step / 4, step + step / 4 + 1, 2 * step - 1}) sizes.push_back(at);
  }
  sizes.push_back(largest - 1);
  sizes.push_back(largest);
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    const std::size_t size = SlabHeap::block_size(bytes);
    EXPECT_GE(size, std::max<std::size_t>(bytes, 1));
    EXPECT_LE(size, std::max<std::size_t>(bytes + 16, bytes + bytes / 4));  // at most a step over
    for (int i = 0; i < 40; ++i) {  // several a size, past a slab for the large ones
      void* block = heap.allocate(bytes);
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(heap.owns(block));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
      fill(block, size, blocks.size());
      blocks.emplace_back(block, size);
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(intact(blocks[i].first, blocks[i].second, i)) << i;
  for (const auto& [block, size] : blocks) heap.free(block);
  EXPECT_EQ(heap.allocate(largest + 1), nullptr);  // for the caller to find elsewhere
  int outside = 0;
  EXPECT_FALSE(heap.owns(&outside));
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), 0u);
}

TEST(SlabHeap, EmptiedSlabsGoBackToTheSystemPastTheSpareOnesAndAllOnceGivenBack) {
  SlabHeap heap(std::size_t{64} << 20);
  // Blocks of two sizes over many slabs each: a slab is emptied only by its last block.
  const std::size_t slabs = 3 * SlabHeap::kSpareBytes / kSlab;
  std::vector<void*> blocks;
  for (const std::size_t bytes : {std::size_t{48}, std::size_t{3000}}) {
    const std::size_t per_slab = (kSlab - 64) / SlabHeap::block_size(bytes);
    for (std::size_t i = 0; i < slabs / 2 * per_slab; ++i) {
      void* block = heap.allocate(bytes);
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x77, bytes);
      blocks.push_back(block);
    }
  }
  EXPECT_EQ(heap.committed_bytes(), slabs / 2 * 2 * kSlab);
  std::vector<void*> kept = {blocks.front(), blocks.back()};  // each holds its slab
  for (void* block : blocks) {
    if (block != kept[0] && block != kept[1]) heap.free(block);
  }
  EXPECT_EQ(heap.committed_bytes(), 2 * kSlab + SlabHeap::kSpareBytes);
  std::size_t resident = 0;
  for (void* block : blocks) {
    const auto slab = reinterpret_cast<std::uintptr_t>(block) & ~(kSlab - 1);
    if (pages_resident(reinterpret_cast<void*>(slab), kSlab)) ++resident;
  }
  EXPECT_LT(resident, blocks.size());  // some slabs' memory is gone already
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), 2 * kSlab);
  for (void* block : blocks) {
    const auto slab = reinterpret_cast<std::uintptr_t>(block) & ~(kSlab - 1);
    const bool held = reinterpret_cast<std::uintptr_t>(kept[0]) / kSlab == slab / kSlab ||
                      reinterpret_cast<std::uintptr_t>(kept[1]) / kSlab == slab / kSlab;
    ASSERT_EQ(pages_resident(reinterpret_cast<void*>(slab), kSlab), held);
  }
  // The slabs given back serve again, from zero-filled memory.
  void* again = heap.allocate(1000);
  ASSERT_NE(again, nullptr);
  const auto* first = static_cast<const unsigned char*>(again);
  EXPECT_TRUE(std::all_of(first, first + 1000, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(heap.committed_bytes(), 3 * kSlab);
  for (void* block : kept) heap.free(block);
  heap.free(again);
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), 0u);
}

TEST(SlabHeap, PagesInsideFreeMediumBlocksGoBackWhenGivenBackAndComeBackAsTheyAreHandedOut) {
  constexpr std::size_t kMedium = SlabHeap::kMediumSlabBytes;
  constexpr std::size_t kPage = kPageBlockBytes;
  SlabHeap heap(std::size_t{64} << 20, kMedium);
  const std::size_t bytes = 64 << 10;
  const std::size_t per_slab = (kMedium - 64) / SlabHeap::block_size(bytes);
  ASSERT_EQ(per_slab, 15u);
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < per_slab; ++i) {
    blocks.push_back(heap.allocate(bytes));
    ASSERT_NE(blocks.back(), nullptr);
    fill(blocks.back(), bytes, i);
  }
  ASSERT_EQ(heap.committed_bytes(), kMedium);
  // The pages of a block but its first: what it gives back once freed.
  const auto inner = [&](void* block) {
    return reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(block) + kPage) / kPage * kPage);
  };
  const std::size_t inner_bytes = bytes - kPage;
  for (std::size_t i = 1; i < per_slab; ++i) heap.free(blocks[i]);  // the first keeps the slab
  EXPECT_EQ(heap.committed_bytes(), kMedium);                       // not given back yet
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), kMedium - (per_slab - 1) * inner_bytes);
  EXPECT_TRUE(intact(blocks[0], bytes, 0));
  for (std::size_t i = 1; i < per_slab; ++i) EXPECT_FALSE(pages_resident(inner(blocks[i]), inner_bytes)) << i;
  heap.give_back();  // nothing twice
  EXPECT_EQ(heap.committed_bytes(), kMedium - (per_slab - 1) * inner_bytes);

  // Handed out again, whole and usable.
  for (std::size_t i = 1; i < 8; ++i) {
    blocks[i] = heap.allocate(bytes);
    ASSERT_NE(blocks[i], nullptr);
    fill(blocks[i], bytes, i);
  }
  EXPECT_EQ(heap.committed_bytes(), kMedium - (per_slab - 8) * inner_bytes);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(intact(blocks[i], bytes, i)) << i;

  // Emptied with pages gone inside it, the slab is not kept for the next size but given back whole,
  // and serves that size from memory taken again.
  for (std::size_t i = 0; i < 8; ++i) heap.free(blocks[i]);
  EXPECT_EQ(heap.committed_bytes(), 0u);
  void* other = heap.allocate(100 << 10);
  ASSERT_NE(other, nullptr);
  fill(other, 100 << 10, 99);
  EXPECT_TRUE(intact(other, 100 << 10, 99));
  EXPECT_EQ(heap.committed_bytes(), kMedium);
  heap.free(other);
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), 0u);
}

TEST(SlabHeap, AFullReservationRefusesBlocksAndServesAgainOnceOneIsFreed) {
  SlabHeap heap(2 * kSlab);
  const std::size_t bytes = SlabHeap::kLargestBlock;
  const std::size_t per_slab = (kSlab - 64) / bytes;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 2 * per_slab; ++i) {
    blocks.push_back(heap.allocate(bytes));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(heap.allocate(bytes), nullptr);
  EXPECT_EQ(heap.allocate(16), nullptr);  // another size needs a slab of its own
  heap.free(blocks.back());
  blocks.back() = heap.allocate(bytes);
  EXPECT_NE(blocks.back(), nullptr);
  for (std::size_t i = 0; i < per_slab; ++i) heap.free(blocks[i]);  // the first slab empties
  void* small = heap.allocate(16);  // and serves the other size
  EXPECT_NE(small, nullptr);
  heap.free(small);
  for (std::size_t i = per_slab; i < blocks.size(); ++i) heap.free(blocks[i]);
}

TEST_P(SlabHeaps, BlocksMadeOnOneThreadAndFreedOnAnotherStayWhole) {
  SlabHeap heap(std::size_t{1} << 30, GetParam());
  const std::size_t smallest = GetParam() == SlabHeap::kSlabBytes ? 16 : SlabHeap::kLargestBlock + 1;
  const std::size_t spread = GetParam() == SlabHeap::kSlabBytes ? 2000 : heap.largest_block() - smallest;
  constexpr int kThreads = 4;
  const int rounds = GetParam() == SlabHeap::kSlabBytes ? 20000 : 2000;
  // Each thread makes blocks and hands every other one to its neighbour to free.
  std::vector<std::vector<void*>> handed(kThreads);
  std::vector<std::mutex> handed_mutex(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<void*, std::size_t>> own;
      for (int i = 0; i < rounds; ++i) {
        const std::size_t bytes = smallest + static_cast<std::size_t>((i * 131 + t * 17) % spread);
        void* block = heap.allocate(bytes);
        ASSERT_NE(block, nullptr);
        fill(block, bytes, bytes);
        if (i % 2 == 0) {
          std::lock_guard lock(handed_mutex[(t + 1) % kThreads]);
          handed[(t + 1) % kThreads].push_back(block);
        } else {
          own.emplace_back(block, bytes);
        }
        if (i % 64 == 0) {
          std::vector<void*> mine;
          {
            std::lock_guard lock(handed_mutex[t]);
            mine.swap(handed[t]);
          }
          for (void* b : mine) heap.free(b);
        }
        if (i % 1000 == 999) heap.give_back();  // pages of free blocks go while others are handed out
        if (own.size() > 500) {
          for (const auto& [b, n] : own) ASSERT_TRUE(intact(b, n, n));
          for (const auto& [b, n] : own) heap.free(b);
          own.clear();
        }
      }
      for (const auto& [b, n] : own) heap.free(b);
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& list : handed) {
    for (void* b : list) heap.free(b);
  }
  heap.give_back();
  EXPECT_EQ(heap.committed_bytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SlabHeap, AFreedBlockIsPoisonedUntilHandedOutAgain) {
  SlabHeap heap(std::size_t{4} << 20);
  auto* block = static_cast<char*>(heap.allocate(40));
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(__asan_address_is_poisoned(block + 39));
  heap.free(block);
  EXPECT_TRUE(__asan_address_is_poisoned(block));
  EXPECT_TRUE(__asan_address_is_poisoned(block + 39));
  auto* again = static_cast<char*>(heap.allocate(40));
  ASSERT_EQ(again, block);
  EXPECT_FALSE(__asan_address_is_poisoned(again));
  EXPECT_FALSE(__asan_address_is_poisoned(again + 39));
  heap.free(again);
}
#endif

TEST(SlabHeap, PageAllocatorTakesBlocksBelowTheMappedOnesFromTheSlabsOnTheModulesThreadsOnly) {
  PageAllocator<std::uint64_t> allocator;
  // Items of each block: small, medium (past the small heap's largest), the largest below the
  // mapped blocks, and a mapped one.
  const std::size_t counts[] = {8, SlabHeap::kLargestBlock / 8 + 1, kMappedBlockBytes / 8 - 1, kMappedBlockBytes / 8};
  std::uint64_t* host = allocator.allocate(8);
  std::uint64_t* host_medium = allocator.allocate(counts[1]);
  EXPECT_EQ(module_slab_heap_of(host), nullptr);
  EXPECT_EQ(module_slab_heap_of(host_medium), nullptr);
  std::vector<std::uint64_t*> module;
  std::thread([&] {
    mark_module_thread();
    for (const std::size_t n : counts) module.push_back(allocator.allocate(n));
  }).join();
  EXPECT_EQ(module_slab_heap_of(module[0]), &module_slab_heap(8 * counts[0]));
  EXPECT_EQ(module_slab_heap_of(module[1]), &module_slab_heap(8 * counts[1]));
  EXPECT_NE(&module_slab_heap(8 * counts[0]), &module_slab_heap(8 * counts[1]));
  EXPECT_EQ(module_slab_heap_of(module[2]), &module_slab_heap(8 * counts[2]));
  EXPECT_EQ(module_slab_heap_of(module[3]), nullptr);  // mapped for itself
  for (std::size_t i = 0; i < module.size(); ++i) std::fill_n(module[i], counts[i], i);
  std::thread([&] {  // freed by another module thread than made them
    mark_module_thread();
    for (std::size_t i = 0; i < module.size(); ++i) allocator.deallocate(module[i], counts[i]);
  }).join();
  allocator.deallocate(host_medium, counts[1]);
  allocator.deallocate(host, 8);
}

}  // namespace
}  // namespace qm::platform
