// Where the store's sample tables live: a square's table of a few MiB is a mapping of the module's
// own, outside the heap, so that what a sweep lets go of goes back to the system at once instead of
// staying with a thread's arena.
#include <gtest/gtest.h>

#include <cstdint>

#include "heap_meter.hpp"
#include "work/store.hpp"

namespace qm::mesh::fixture {
namespace {

TEST(StoreMemory, ALargeSampleTableIsNotTakenFromTheHeap) {
  ASSERT_TRUE(heap_counting());
  work::SampleTable table;
  const std::uint64_t before = heap_live();
  constexpr std::int32_t kSide = 400;  // 160,000 samples in one square: a table of about 3.6 MiB
  for (std::int32_t x = 0; x < kSide; ++x) {
    for (std::int32_t y = 0; y < kSide; ++y) table.put({x, y}, {1, x + 0.5 * y});
  }
  ASSERT_EQ(table.size(), std::size_t{kSide} * kSide);
  ASSERT_GE(table.heap_bytes(), std::uint64_t{kSide} * kSide * 20);
  // The square's record and counts come from the heap; its slots do not.
  EXPECT_LT(heap_live() - before, std::uint64_t{64} << 10);
  const work::StoredSample* last = table.find({kSide - 1, kSide - 1});
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->height, (kSide - 1) * 1.5);

  EXPECT_EQ(table.erase_unheld(work::SquareMask{}), std::uint64_t{kSide} * kSide);
  EXPECT_TRUE(table.empty());
  EXPECT_LE(heap_live(), before + (std::uint64_t{64} << 10));
}

}  // namespace
}  // namespace qm::mesh::fixture
