// The terrain route's cache of answered heights: its two generations and its theatre.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "routes/height_cache.hpp"

using namespace qm;

TEST(HeightCacheTest, GenerationsAndTheatres) {
  routes::HeightCache cache;
  routes::HeightCache::Discarded discarded;
  const auto marsh = std::make_shared<const std::string>("Marsh");
  cache.reset_on_theatre(marsh, discarded);
  EXPECT_EQ(discarded.size(), 2u) << "the first theatre counts as a change";
  cache.store({1, 1}, 10.0, discarded);
  cache.reset_on_theatre(std::make_shared<const std::string>("Marsh"), discarded);
  EXPECT_EQ(cache.find({1, 1}), 10.0) << "the same bytes keep the cache";
  for (std::int64_t i = 2; i <= static_cast<std::int64_t>(routes::kHeightGenerationSize); ++i) cache.store({i, 0}, 1.0, discarded);
  EXPECT_EQ(discarded.size(), 2u);
  cache.store({1, 1}, 11.0, discarded);  // replaces an equal key in the full recent generation
  EXPECT_EQ(cache.find({1, 1}), 11.0);
  cache.store({-1, -1}, 5.0, discarded);  // the recent generation is full: it becomes the older one
  EXPECT_EQ(discarded.size(), 3u);
  EXPECT_EQ(cache.find({-1, -1}), 5.0);
  EXPECT_EQ(cache.find({7, 0}), 1.0) << "found in the older generation";
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(routes::kHeightGenerationSize); ++i) cache.store({i, 9}, 2.0, discarded);
  EXPECT_FALSE(cache.find({7, 0}).has_value()) << "two roll-overs drop the first generation";
  cache.reset_on_theatre(std::make_shared<const std::string>("Fen"), discarded);
  EXPECT_FALSE(cache.find({-1, -1}).has_value()) << "another theatre empties the cache";
}
