/*
 * Fits the map projection from nine anchor conversions and keeps the latest fit in a cache.
 * fit_projection validates the anchors and scans central meridians around their mean longitude in
 * quarter-degree steps. It refines the best one with a golden-section search on projection_error's
 * sum of squares. The result is tm when every anchor lands within 0.001 metres, else blocks.
 * projection_for and try_projection_for reach ProjectionCache::cached_or_fit under its lock, the
 * first waiting and the second only trying. tm_inverse sends a map point to the block fits or to
 * tm_inverse_point by the conversion's kind.
 */
#include "geo/projection.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "geo/testing.hpp"
#include "platform/handback.hpp"
#include "platform/mutex.hpp"

namespace qm::geo {

namespace {

constexpr double kGolden = 0.6180339887498949;

bool anchors_valid(const host::Anchors& anchors) {
  for (int k = 0; k < 9; ++k) {
    const double lat = anchors.latitude(k);
    const double lon = anchors.longitude(k);
    if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
    // The negated comparisons fail NaN as well; the latitude must stay under 89 degrees in
    // magnitude.
    if (!(std::fabs(lat) < 89.0) || !(std::fabs(lon) <= 360.0)) return false;
  }
  return true;
}

// Fits are made by the host's `status` and by connection threads and shared through the cache:
// each is freed on the side that made it.
ProjectionRef make_none() { return platform::make_sided<const Projection>(); }

}  // namespace

ProjectionRef ProjectionCache::cached_or_fit(const host::Anchors& anchors) {
  // Only a stored fit can be reused, so the first call always fits; a none result is cached like
  // any other.
  if (last_ && anchors_.same_values(anchors)) return last_;
  ProjectionRef fitted = fit_projection(anchors);
  // The anchors are stored even when the fit gives none, so the same invalid anchors are not
  // fitted again.
  anchors_ = anchors;
  last_ = fitted;
  return fitted;
}

const char* Projection::label() const {
  switch (kind) {
    case kind_tm:
      return "tm";
    case kind_blocks:
      return "blocks";
    default:
      return "none";
  }
}

FitTrial projection_error(double central_meridian, const host::Anchors& anchors) {
  double p[9], q[9];
  double p_mean = 0.0, q_mean = 0.0, x_mean = 0.0, z_mean = 0.0;
  for (int i = 0; i < 9; ++i) {
    const auto [pi, qi] = tm_forward(anchors.latitude(i), anchors.longitude(i) - central_meridian);
    p[i] = pi;
    q[i] = qi;
    p_mean += pi;
    q_mean += qi;
    x_mean += host::Anchors::kMapPoints[static_cast<std::size_t>(i)][0];
    z_mean += host::Anchors::kMapPoints[static_cast<std::size_t>(i)][1];
  }
  p_mean /= 9.0;
  q_mean /= 9.0;
  x_mean /= 9.0;
  z_mean /= 9.0;
  double numerator = 0.0, denominator = 0.0;
  for (int i = 0; i < 9; ++i) {
    const double x = host::Anchors::kMapPoints[static_cast<std::size_t>(i)][0];
    const double z = host::Anchors::kMapPoints[static_cast<std::size_t>(i)][1];
    numerator += (p[i] - p_mean) * (x - x_mean) + (q[i] - q_mean) * (z - z_mean);
    denominator += (p[i] - p_mean) * (p[i] - p_mean) + (q[i] - q_mean) * (q[i] - q_mean);
  }
  FitTrial trial;
  trial.central_meridian = central_meridian;
  // Closed-form least squares for one scale shared by both axes: centring removes the offsets,
  // leaving s = Σ(Δp·Δx + Δq·Δz) / Σ(Δp² + Δq²). Coinciding projected anchors make the denominator
  // zero and the scale non-finite, which fit_projection refuses.
  trial.scale = numerator / denominator;
  trial.x_offset = x_mean - trial.scale * p_mean;
  trial.z_offset = z_mean - trial.scale * q_mean;
  for (int i = 0; i < 9; ++i) {
    const double x = host::Anchors::kMapPoints[static_cast<std::size_t>(i)][0];
    const double z = host::Anchors::kMapPoints[static_cast<std::size_t>(i)][1];
    const double r = std::hypot(trial.scale * p[i] + trial.x_offset - x, trial.scale * q[i] + trial.z_offset - z);
    trial.sum_squares += r * r;
    if (r > trial.worst) trial.worst = r;  // a NaN residual is passed over
  }
  return trial;
}

ProjectionRef fit_projection(const host::Anchors& anchors) {
  if (!anchors_valid(anchors)) return make_none();
  double sum = 0.0;
  for (int k = 0; k < 9; ++k) sum += anchors.longitude(k);
  const double mean = sum / 9.0;

  double best = mean;
  double best_sum = std::numeric_limits<double>::infinity();
  // There are 49 trials, from mean - 6 to mean + 6 degrees in quarter-degree steps; the strict
  // comparison keeps the first of equal sums, and a NaN sum never wins.
  for (int k = -24; k <= 24; ++k) {
    const double c = mean + 0.25 * k;
    const double s = projection_error(c, anchors).sum_squares;
    if (s < best_sum) {
      best_sum = s;
      best = c;
    }
  }

  // The bracket is one grid step either side of the best trial.
  double a = best - 0.25;
  double b = best + 0.25;
  double c1 = b - kGolden * (b - a);
  double c2 = a + kGolden * (b - a);
  double f1 = projection_error(c1, anchors).sum_squares;
  double f2 = projection_error(c2, anchors).sum_squares;
  // Each round keeps one interior point and shrinks the bracket by kGolden for one new evaluation;
  // narrowing from 0.5 degrees to 1e-11 takes about 52 rounds.
  do {
    // A larger value at c2 puts the minimum in [a, c2], given one minimum inside the bracket.
    if (f2 > f1) {
      b = c2;
      c2 = c1;
      f2 = f1;
      c1 = b - kGolden * (b - a);
      f1 = projection_error(c1, anchors).sum_squares;
    } else {
      a = c1;
      c1 = c2;
      f1 = f2;
      c2 = a + kGolden * (b - a);
      f2 = projection_error(c2, anchors).sum_squares;
    }
  } while (b - a > 1e-11);

  const FitTrial final_trial = projection_error((a + b) / 2.0, anchors);
  // The scale must be finite and positive and the residuals finite; anything else gives none.
  if (!std::isfinite(final_trial.scale) || !(final_trial.scale > 0.0) || !std::isfinite(final_trial.sum_squares)) {
    return make_none();
  }
  auto projection = platform::make_sided<Projection>();
  projection->worst = final_trial.worst;
  // Residuals are in metres, so tm needs every anchor within a millimetre; blocks keeps only
  // worst, and its other fields stay zero.
  if (final_trial.worst < 0.001) {
    projection->kind = Projection::kind_tm;
    projection->central_meridian = final_trial.central_meridian;
    projection->scale = final_trial.scale;
    projection->x_offset = final_trial.x_offset;
    projection->z_offset = final_trial.z_offset;
  } else {
    projection->kind = Projection::kind_blocks;
  }
  return projection;
}

ProjectionRef projection_for(ProjectionCache& cache, const host::Anchors& anchors) {
  // Absent anchors never touch the cache or its lock.
  if (!anchors.is_present()) return make_none();
  platform::MutexLock guard(cache.lock_);
  return cache.cached_or_fit(anchors);
}

platform::Mutex& projection_cache_lock(ProjectionCache& cache) { return cache.lock_; }

platform::Tried<ProjectionRef> try_projection_for(ProjectionCache& cache, const host::Anchors& anchors) {
  if (!anchors.is_present()) return make_none();
  platform::UniqueLock guard(cache.lock_, std::defer_lock);
  // The status call must never wait, so a held lock makes it busy.
  if (!guard.try_lock()) return platform::busy();
  return cache.cached_or_fit(anchors);
}

std::optional<std::pair<double, double>> tm_inverse(const MapConversion& conversion, double x, double z) {
  if (conversion.kind == MapConversion::Kind::blocks) return evaluate_blocks(conversion.blocks, x, z);
  return tm_inverse_point(conversion.tm, x, z);
}

}  // namespace qm::geo
