#pragma once
// The terrain route's cache of answered heights, per theatre, in two generations: the recent one
// takes new heights; at 25000 entries it becomes the older one and the previous older is dropped.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hashing.hpp"
#include "base/shared_text.hpp"
#include "geo/terrain_points.hpp"
#include "platform/mutex.hpp"

namespace qm::routes {

inline constexpr std::size_t kHeightGenerationSize = 25000;

using HeightTable = base::HashMap<geo::PointKey, double>;

// Threads: connection threads, under its lock; never held while the host is asked, no other lock
// taken under it. The process has one, in its context, handed to the terrain route; tests make
// their own.
struct HeightCache {
  platform::Mutex lock;
  // Made by the first request (on its connection thread, which, like every connection thread, may
  // let them go later): the cache itself is made with the context on the host's thread and
  // allocates nothing until then.
  std::unique_ptr<HeightTable> recent QM_GUARDED_BY(lock);
  std::unique_ptr<HeightTable> older QM_GUARDED_BY(lock);
  std::shared_ptr<const std::string> theatre QM_GUARDED_BY(lock);  // none until the first request

  // Tables replaced under the lock go here and are freed after it is released.
  using Discarded = std::vector<std::unique_ptr<HeightTable>>;

  // A theatre of other bytes (or the first one) empties both generations.
  void reset_on_theatre(const std::shared_ptr<const std::string>& request_theatre, Discarded& discarded)
      QM_REQUIRES(lock);
  // The recent generation's height, else the older one's.
  std::optional<double> find(const geo::PointKey& key) const QM_REQUIRES(lock);
  // Stores a height, rolling the generations over when the recent one is full.
  void store(const geo::PointKey& key, double height, Discarded& discarded) QM_REQUIRES(lock);
};

}  // namespace qm::routes
