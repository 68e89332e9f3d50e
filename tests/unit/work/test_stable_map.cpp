// The store's open-addressed map against an ordered map, through random insertions, removals (by
// key, by iterator and whole) and copies; runs that wrap around the end of the index and removals
// across the end, placed there by a hash the test chooses; and its elements staying where they are
// while the index grows and runs shift around them.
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

// Puts a key's home `key >> 16` slots before the end of the index, whatever its size: the hash is
// all ones less that distance, and an index's mask keeps its low bits. Keys near the end of the
// index make runs that wrap round to its start.
struct FromTheEnd {
  std::size_t operator()(std::uint64_t key) const { return ~static_cast<std::size_t>(key >> 16); }
};
using PlacedMap = work::StableMap<std::uint64_t, std::string, FromTheEnd>;
std::uint64_t placed_key(std::uint64_t from_end, std::uint64_t tag) { return from_end << 16 | tag; }

// Spreads keys over the last `spread` slots of the index, in a fixed order: every run that grows
// past the end wraps, the same way in every run of the test.
struct NearTheEnd {
  std::uint64_t spread = 1;
  std::size_t operator()(std::uint64_t key) const {
    std::uint64_t z = key + 0x9E3779B97F4A7C15u;  // splitmix64's finaliser
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return ~static_cast<std::size_t>((z ^ (z >> 31)) % spread);
  }
};
using NearMap = work::StableMap<std::uint64_t, std::string, NearTheEnd>;

// Every key of `keys` in the reference is found with its value and nothing else is, and a walk
// meets each element once.
template <class M>
void expect_same(const M& map, const std::map<std::uint64_t, std::string>& reference, const std::vector<std::uint64_t>& keys) {
  ASSERT_EQ(map.size(), reference.size());
  for (const std::uint64_t key : keys) {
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

std::vector<std::uint64_t> keys_below(std::uint64_t n) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t key = 0; key < n; ++key) keys.push_back(key);
  return keys;
}

// Random insertions, look-ups, removals each way and copies on `map` against an ordered map.
template <class M>
void change_at_random(M map, std::uint64_t keys, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::vector<std::uint64_t> all = keys_below(keys);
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
          M copy = map;
          expect_same(copy, reference, all);
          copy.try_emplace(keys + 1);
          EXPECT_FALSE(map.contains(keys + 1));
        }
        break;
    }
    if (step % 97 == 0) expect_same(map, reference, all);
  }
  expect_same(map, reference, all);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

// With the store's keyed hash, and with every key's home among the last few slots of the index,
// so that the runs grow across its end and wrap in every run of the test, and removals shift them
// back across it.
TEST(StableMap, RandomChangesKeepWhatAnOrderedMapKeeps) {
  for (const std::uint64_t keys : {3u, 40u, 700u}) {
    SCOPED_TRACE(keys);
    change_at_random(Map(), keys, 11);
    for (const std::uint64_t spread : {std::uint64_t{1}, std::uint64_t{3}, keys / 2 + 1}) {
      SCOPED_TRACE(spread);
      change_at_random(NearMap(NearTheEnd{spread}), keys, 12);
    }
  }
}

// Removing each key of a run that wraps round the end of the index shifts back exactly the keys
// that its gap hides, on both sides of the end: the others stay findable where they are. Each row
// is a run's keys in the order they go in, by their homes' distance from the end of the index (15
// is slot 0 of the 16 that a few keys get); each key is removed in turn from a copy, each way.
TEST(StableMap, RemovalAcrossTheEndKeepsEveryOtherKeyFindable) {
  const std::vector<std::vector<std::uint64_t>> runs = {
      {0, 0, 0},                // the last slot's run wraps to slots 0 and 1
      {1, 1, 0, 0},             // two homes before the end, the run on to slot 1
      {15, 0, 0, 0},            // slot 0's own key first: the wrapped ones pass it
      {0, 15, 0, 14},           // homes on both sides of the end, interleaved
      {2, 0, 15, 1, 0, 14, 13}, // a run from slot 13 to slot 3
      {0, 0, 1, 2, 15, 15},     // homes behind the gap: the shifted keys may not pass them
      {3, 0, 0, 0, 0, 0, 12},   // a long wrapped tail over keys of slots 0 to 3
  };
  for (const auto& homes : runs) {
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < homes.size(); ++i) keys.push_back(placed_key(homes[i], i));
    PlacedMap map;
    std::map<std::uint64_t, std::string> reference;
    for (const std::uint64_t key : keys) {
      map.try_emplace(key).first->second = std::to_string(key);
      reference[key] = std::to_string(key);
    }
    // Each row has more keys whose homes lie within d slots of the end than those d slots hold:
    // its run wraps.
    for (const std::uint64_t gone : keys) {
      for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(::testing::PrintToString(homes) + " without " + std::to_string(gone) + " way " + std::to_string(way));
        PlacedMap copy = map;
        if (way == 0) {
          EXPECT_EQ(copy.erase(gone), 1u);
        } else if (way == 1) {
          copy.erase(copy.find(gone));
        } else {
          EXPECT_EQ(copy.extract(gone)->first, gone);
        }
        std::map<std::uint64_t, std::string> left = reference;
        left.erase(gone);
        expect_same(copy, left, keys);
        // And the run stays whole for keys that come after: one put back is found with the rest.
        copy.try_emplace(gone).first->second = "back";
        left[gone] = "back";
        expect_same(copy, left, keys);
      }
    }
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
