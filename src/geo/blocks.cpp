/*
 * Fetches block fits for a theatre, asking the host only for blocks not yet cached. block_fits
 * lists the requested keys absent from the cache under its lock, then sorts and deduplicates them.
 * It asks the host without the lock, in batches of kBlocksPerBatch blocks of nine points each.
 * store_fits fits each fully answered block and inserts it under the lock, and the requested fits
 * are finally copied from the cache into a new map. page_blocks feeds block_fits the keys
 * region_blocks derives from a region; missing_block_keys reports points whose block a map lacks.
 */
#include "geo/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/fault.hpp"
#include "base/numeric.hpp"
#include "platform/mutex.hpp"

namespace qm::geo {

namespace {

// Stores the fits of one answered batch. Missing blocks [begin, end) own points 9i .. 9i + 8.
void store_fits(BlockFitCache& cache, const host::TheatreRef& theatre, const std::vector<BlockKey>& missing,
                std::size_t begin, std::size_t end, const host::Conversions& answers) {
  std::vector<BlockFit> fits;
  for (std::size_t i = begin; i < end; ++i) {
    std::array<std::array<double, 2>, 9> samples{};
    bool answered = true;
    for (std::size_t k = 0; k < 9; ++k) {
      // Answers follow the order of the points built in block_fits: block i's nine samples start
      // at (i - begin) * 9, in kBlockSamples order.
      const std::size_t at = (i - begin) * 9 + k;
      if (at >= answers.results.size()) {
        answered = false;
        break;
      }
      const host::ConversionResult& r = answers.results[at];
      // Only an unanswered sample skips the block; other conversion errors become NaN samples,
      // which fit_block rejects, so that block stays uncached and is asked again on a later call.
      if (!r && r.error() == host::Unconverted::unanswered) {
        answered = false;
        break;
      }
      const double nan = std::numeric_limits<double>::quiet_NaN();
      samples[k] = r ? *r : std::array{nan, nan};
    }
    if (!answered) continue;
    if (auto fit = fit_block(missing[i], samples)) fits.push_back(*fit);
  }
  // Fitting happens before the lock is taken, so the lock covers only the insertions.
  platform::MutexLock guard(cache.lock);
  if (!cache.theatres) cache.theatres.emplace();
  // operator[] creates the theatre's map on its first store.
  BlockFitMap& map = (*cache.theatres)[*theatre];
  for (const BlockFit& fit : fits) map.insert_or_assign(fit.key, fit);
}

}  // namespace

std::size_t TheatreHash::operator()(const std::string& theatre) const {
  return static_cast<std::size_t>(siphash13(key, theatre.data(), theatre.size()));
}

platform::Result<BlockFitMap, host::Unanswered> block_fits(const host::TheatreRef& theatre, const std::vector<BlockKey>& keys,
                                           platform::Nanos wait, const host::ConvertPoints& convert,
                                           BlockFitCache& cache) {
  // One deadline for all batches: each batch gets only the time left of it.
  const platform::Instant deadline = saturating_add(platform::monotonic_now(), wait);

  std::vector<BlockKey> missing;
  {
    platform::MutexLock guard(cache.lock);
    const BlockFitMap* known = nullptr;
    if (cache.theatres) {
      const auto it = cache.theatres->find(*theatre);
      if (it != cache.theatres->end()) known = &it->second;
    }
    // Another thread may fit the same blocks after this snapshot is taken; insert_or_assign in
    // store_fits then simply overwrites.
    for (const BlockKey& key : keys)
      if (known == nullptr || !known->contains(key)) missing.push_back(key);
  }
  // Sorting then unique leaves each repeated key to be asked once.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());

  bool unanswered = false;
  for (std::size_t begin = 0; begin < missing.size(); begin += kBlocksPerBatch) {
    const std::size_t end = std::min(missing.size(), begin + kBlocksPerBatch);
    std::vector<std::array<double, 2>> points;
    points.reserve((end - begin) * 9);
    for (std::size_t i = begin; i < end; ++i)
      for (const auto& [s, t] : kBlockSamples)
        points.push_back({(missing[i].bx + s) * kBlockSize, (missing[i].bz + t) * kBlockSize});
    const platform::Nanos remaining = saturating_sub(deadline, platform::monotonic_now());
    const host::Conversions answers = convert(points, host::PointKind::map_to_geographic, theatre, remaining);
    store_fits(cache, theatre, missing, begin, end, answers);
    // A short answer list also counts as unanswered, and no later batch is sent.
    if (answers.some_unanswered || answers.results.size() != points.size()) {
      unanswered = true;  // what was answered stays cached for the retry
      break;
    }
  }

  platform::MutexLock guard(cache.lock);
  if (!cache.theatres) cache.theatres.emplace();
  const BlockFitMap& known = (*cache.theatres)[*theatre];
  if (unanswered) return platform::failure(host::Unanswered{});
  // The fits are copied, so later stores into the cache never reach the caller's map; requested
  // keys without a fit are left out, and evaluate_blocks gives none for them.
  BlockFitMap result;  // a newly drawn key pair
  for (const BlockKey& key : keys) {
    const auto it = known.find(key);
    if (it != known.end()) result.insert_or_assign(key, it->second);
  }
  return result;
}

std::vector<BlockKey> region_blocks(const Region& region) {
  std::set<BlockKey> blocks;
  for (const auto& [c, spans] : region.columns) {
    // Column c covers x from 64c to 64c + 64: c = 124 starts at 7936, in block 0, while c = 125
    // starts at 8000, in block 1.
    const std::int64_t bx = base::saturate<std::int32_t>(std::floor(static_cast<double>(c) * 64.0 / kBlockSize));
    for (const RowSpan& span : spans) {
      const std::int64_t bz0 = base::saturate<std::int32_t>(std::floor(static_cast<double>(span.first) * 64.0 / kBlockSize));
      const std::int64_t bz1 = base::saturate<std::int32_t>(
          std::floor(((static_cast<double>(span.last) + 1.0) * 64.0 - 1e-6) / kBlockSize));
      for (std::int64_t bz = bz0; bz <= bz1; ++bz)
        for (std::int64_t dx = -1; dx <= 1; ++dx)
          for (std::int64_t dz = -1; dz <= 1; ++dz)
            blocks.insert({base::saturate<std::int32_t>(static_cast<double>(bx + dx)),
                           base::saturate<std::int32_t>(static_cast<double>(bz + dz))});
    }
  }
  return {blocks.begin(), blocks.end()};
}

platform::Result<BlocksView, host::Unanswered> page_blocks(platform::Instant start, platform::Nanos wait,
                                           const host::TheatreRef& theatre, Region region, const host::ConvertPoints& convert,
                                           BlockFitCache& cache) {
  // An overflowing start + wait is a fault, not a saturated deadline.
  if (wait > platform::Nanos::zero() && start > platform::Instant::max() - wait) base::fault("overflow when adding duration to instant");
  const platform::Instant deadline = saturating_add(start, wait);
  // Time already spent since start is taken off the wait.
  const platform::Nanos remaining = saturating_sub(deadline, platform::monotonic_now());
  platform::Result<BlockFitMap, host::Unanswered> fits = block_fits(theatre, region_blocks(region), remaining, convert, cache);
  if (!fits) return platform::failure(fits.error());
  return BlocksView{std::move(region), theatre, std::move(fits).value()};
}

std::vector<BlockKey> missing_block_keys(const BlockFitMap& fits, const std::vector<std::array<double, 2>>& points) {
  std::vector<BlockKey> missing;
  for (const auto& p : points) {
    // Repeats are kept, one key per point, in the order of the points.
    const BlockKey key = block_of(p[0], p[1]);
    if (!fits.contains(key)) missing.push_back(key);
  }
  return missing;
}

}  // namespace qm::geo
