#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>

#include "base/flat_map.hpp"

namespace qm::base {
namespace {

using Key = std::array<std::uint64_t, 3>;

// Keys over several chunks and index growths, with repeats: every key keeps its first value and
// its place in the order of addition, and a key never added is not found.
TEST(FlatMap, FollowsAnOrderedMapThroughGrowth) {
  FlatMap<Key, std::uint64_t> map;
  std::map<Key, std::uint64_t> expected;
  std::vector<Key> order;
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i < 30000; ++i) {
    const Key key{rng() % 200, rng() % 200, rng() % 4};
    const auto [value, added] = map.try_emplace(key, i);
    const auto [it, fresh] = expected.try_emplace(key, i);
    ASSERT_EQ(added, fresh) << i;
    ASSERT_EQ(value, it->second) << i;
    if (fresh) order.push_back(key);
  }
  ASSERT_GT(order.size(), 3u * 4096u);
  ASSERT_EQ(map.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    ASSERT_EQ(map.entry(k).first, order[k]);
    ASSERT_EQ(map.entry(k).second, expected.at(order[k]));
    const std::uint64_t* found = map.find(order[k]);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(*found, expected.at(order[k]));
  }
  EXPECT_EQ(map.find(Key{0, 0, 9}), nullptr);
  map[Key{0, 0, 9}] = 5;
  EXPECT_EQ(*map.find(Key{0, 0, 9}), 5u);
  EXPECT_EQ(map.size(), order.size() + 1);
  EXPECT_GE(map.bytes(), map.size() * sizeof(std::pair<Key, std::uint64_t>));
}

TEST(FlatMap, AnEmptyMapFindsNothing) {
  const FlatMap<Key, int> map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(Key{1, 2, 3}), nullptr);
}

// Room made before and after entries keeps them all, each found with its value.
TEST(FlatMap, ReservingKeepsEveryEntry) {
  FlatMap<std::uint32_t, std::uint32_t> map;
  map.reserve(1000);
  for (std::uint32_t i = 0; i < 300; ++i) map.try_emplace(i * 7919u, i);
  map.reserve(100000);
  map.reserve(10);
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_NE(map.find(i * 7919u), nullptr);
    EXPECT_EQ(*map.find(i * 7919u), i);
  }
  EXPECT_EQ(map.find(1), nullptr);
}

}  // namespace
}  // namespace qm::base
