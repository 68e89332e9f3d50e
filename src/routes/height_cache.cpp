/*
 * Keeps answered heights in two hash tables under the caller's lock. Every table replaced here
 * goes into the caller's Discarded list, so it is freed after the lock is released.
 */
#include "routes/height_cache.hpp"

#include <utility>

namespace qm::routes {

void HeightCache::reset_on_theatre(const std::shared_ptr<const std::string>& request_theatre, Discarded& discarded) {
  if (base::same_present_theatre(theatre, request_theatre)) return;
  theatre = request_theatre;
  // Both generations are swapped for new tables rather than cleared, so their old contents leave
  // through `discarded`.
  discarded.push_back(std::exchange(recent, std::make_unique<HeightTable>()));  // fresh seeds each
  discarded.push_back(std::exchange(older, std::make_unique<HeightTable>()));
}

std::optional<double> HeightCache::find(const geo::PointKey& key) const {
  if (recent) {
    if (const auto it = recent->find(key); it != recent->end()) return it->second;
  }
  if (older) {
    if (const auto it = older->find(key); it != older->end()) return it->second;
  }
  return std::nullopt;
}

void HeightCache::store(const geo::PointKey& key, double height, Discarded& discarded) {
  if (!recent) {
    recent = std::make_unique<HeightTable>();
  } else if (recent->size() >= kHeightGenerationSize) {
    discarded.push_back(std::exchange(older, std::move(recent)));
    recent = std::make_unique<HeightTable>();
  }
  (*recent)[key] = height;
}

}  // namespace qm::routes
