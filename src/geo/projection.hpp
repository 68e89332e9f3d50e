#pragma once
// The map projection: a transverse Mercator with a fitted central meridian, uniform scale and two
// offsets, fitted from the nine anchor conversions and cached; or the blocks kind when
// no transverse Mercator reproduces the anchors to a millimetre; or none.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/anchors.hpp"
#include "geo/block_fit.hpp"
#include "geo/tm.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace qm::geo {

struct Projection {
  enum Kind : std::uint64_t { kind_none = 0, kind_tm = 1, kind_blocks = 2 };
  std::uint64_t kind = kind_none;
  double worst = 0.0;  // worst anchor residual in metres (tm and blocks)
  double central_meridian = 0.0;
  double scale = 0.0;
  double x_offset = 0.0;
  double z_offset = 0.0;

  bool is_tm() const { return kind == kind_tm; }
  TmParams tm() const { return {central_meridian, scale, x_offset, z_offset}; }
  // "none", "tm" or "blocks".
  const char* label() const;
};

using ProjectionRef = std::shared_ptr<const Projection>;

// One trial central meridian of the fit.
struct FitTrial {
  double central_meridian = 0.0;
  double scale = 0.0;
  double x_offset = 0.0;
  double z_offset = 0.0;
  double sum_squares = 0.0;  // square metres
  double worst = 0.0;        // metres
};

// Least-squares scale and offsets from the anchors projected about central meridian c to the
// anchors' map points.
FitTrial projection_error(double central_meridian, const host::Anchors& anchors);

// The fit itself, uncached. The anchors' values are checked, not their present flag.
ProjectionRef fit_projection(const host::Anchors& anchors);

// The last fitted projection and its anchors. The process has one, in its context, handed to the
// routes, the mesh streams and the status; tests make their own. Threads: the host's `status` only
// tries its lock; connection threads wait for it, also while a projection is fitted.
class ProjectionCache {
 public:
  ProjectionCache() = default;
  ProjectionCache(const ProjectionCache&) = delete;
  ProjectionCache& operator=(const ProjectionCache&) = delete;

 private:
  friend ProjectionRef projection_for(ProjectionCache& cache, const host::Anchors& anchors);
  friend platform::Tried<ProjectionRef> try_projection_for(ProjectionCache& cache, const host::Anchors& anchors);
  friend platform::Mutex& projection_cache_lock(ProjectionCache& cache) QM_RETURN_CAPABILITY(cache.lock_);

  // The cached projection when the anchors match, else a new fit stored.
  ProjectionRef cached_or_fit(const host::Anchors& anchors) QM_REQUIRES(lock_);

  platform::Mutex lock_;
  host::Anchors anchors_ QM_GUARDED_BY(lock_);
  ProjectionRef last_ QM_GUARDED_BY(lock_);
};

// The cached fit for these anchors: absent anchors give a new none projection without touching the
// cache; equal anchors (all 18 values, bytewise) give the same shared projection; others are fitted
// with the cache lock held and replace the cached fit.
ProjectionRef projection_for(ProjectionCache& cache, const host::Anchors& anchors);

// As projection_for, for callers that must never wait (the host's status call): only tries the
// cache lock and is busy when it is held elsewhere.
platform::Tried<ProjectionRef> try_projection_for(ProjectionCache& cache, const host::Anchors& anchors);

// How a stream turns map points into geographic ones: a transverse Mercator, or the fits of the
// blocks projection (not owned; the caller keeps the map alive while it converts).
struct MapConversion {
  enum class Kind { tm, blocks };
  Kind kind = Kind::tm;
  TmParams tm;
  const BlockFitMap* blocks = nullptr;

  static MapConversion transverse_mercator(const TmParams& params) { return {Kind::tm, params, nullptr}; }
  static MapConversion of_blocks(const BlockFitMap* fits) { return {Kind::blocks, {}, fits}; }
};

// A map point (x, z) to (latitude, longitude) in degrees; none for a point whose block has no fit.
std::optional<std::pair<double, double>> tm_inverse(const MapConversion& conversion, double x, double z);

}  // namespace qm::geo
