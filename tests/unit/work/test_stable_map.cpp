// The store's open-addressed map against an ordered map, through random insertions, removals (by
// key, by iterator and whole) and copies, with few keys in small indexes, so that runs wrap around
// the end of the index and removals shift runs back; and its elements staying where they are while
// the index grows and runs shift around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "work/stable_map.hpp"

namespace qm {
namespace {

using Map = work::StableMap<std::uint64_t, std::string>;

// Every key of the reference is found with its value and nothing else is, and a walk meets each
// element once.
void expect_same(const Map& map, const std::map<std::uint64_t, std::string>& reference, std::uint64_t keys) {
  ASSERT_EQ(map.size(), reference.size());
  for (std::uint64_t key = 0; key < keys; ++key) {
    const auto it = map.find(key);
    const auto want = reference.find(key);
    if (want == reference.end()) {
      EXPECT_EQ(it, map.end()) << key;
      EXPECT_FALSE(map.contains(key)) << key;
    } else {
      ASSERT_NE(it, map.end()) << key;
      EXPECT_EQ(it->first, key);
      EXPECT_EQ(it->second, want->second);
      EXPECT_EQ(map.at(key), want->second);
    }
  }
  std::map<std::uint64_t, std::string> walked;
  for (const auto& [key, value] : map) EXPECT_TRUE(walked.emplace(key, value).second) << key;
  EXPECT_EQ(walked, reference);
}

TEST(StableMap, RandomChangesKeepWhatAnOrderedMapKeeps) {
  std::mt19937_64 random(11);
  for (const std::uint64_t keys : {3u, 40u, 700u}) {
    Map map;
    std::map<std::uint64_t, std::string> reference;
    for (int step = 0; step < 6000; ++step) {
      const std::uint64_t key = random() % keys;
      switch (random() % 6) {
        case 0:
        case 1: {
          const auto [it, made] = map.try_emplace(key);
          EXPECT_EQ(made, reference.count(key) == 0);
          it->second = std::to_string(step);
          reference[key] = it->second;
          break;
        }
        case 2:
          EXPECT_EQ(map.erase(key), reference.erase(key));
          break;
        case 3: {
          const auto it = map.find(key);
          if (it != map.end()) map.erase(it);
          reference.erase(key);
          break;
        }
        case 4: {
          const auto taken = map.extract(key);
          const auto want = reference.find(key);
          ASSERT_EQ(taken != nullptr, want != reference.end());
          if (taken) {
            EXPECT_EQ(taken->second, want->second);
            reference.erase(want);
          }
          break;
        }
        default:
          if (step % 500 == 5) {
            // A copy is whole and apart from the original.
            Map copy = map;
            expect_same(copy, reference, keys);
            copy.try_emplace(keys + 1);
            EXPECT_FALSE(map.contains(keys + 1));
          }
          break;
      }
      if (step % 97 == 0) expect_same(map, reference, keys);
    }
    expect_same(map, reference, keys);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
  }
}

TEST(StableMap, ElementsStayWhereTheyAreWhileTheIndexChanges) {
  Map map;
  std::vector<const std::pair<const std::uint64_t, std::string>*> where;
  for (std::uint64_t key = 0; key < 2000; ++key) {
    auto& element = *map.try_emplace(key).first;
    element.second = std::to_string(key);
    where.push_back(&element);
  }
  // The odd keys go: the even ones' elements are where they were made, through every growth and
  // every run shifted back.
  for (std::uint64_t key = 1; key < 2000; key += 2) EXPECT_EQ(map.erase(key), 1u);
  for (std::uint64_t key = 0; key < 2000; key += 2) {
    ASSERT_EQ(&*map.find(key), where[key]) << key;
    EXPECT_EQ(where[key]->second, std::to_string(key));
  }
  // A moved map keeps the same elements; the moved-from one is empty and usable.
  Map moved = std::move(map);
  EXPECT_EQ(&*moved.find(1000), where[1000]);
  EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move)
  map.try_emplace(5).first->second = "five";
  EXPECT_EQ(map.at(5), "five");
}

}  // namespace
}  // namespace qm
