// Page blocks: zero-filled and whole on both sides of the size from which the module maps its
// blocks itself, and owned by one block at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/page_block.hpp"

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

}  // namespace
}  // namespace qm::platform
