/*
 * Fits and evaluates the quadratic surfaces of the blocks projection. fit_block checks nine
 * (latitude, longitude) samples and splits them into two value vectors. It solves each vector with
 * fit_block_surface against the one design matrix from block_design. evaluate_blocks later finds a
 * point's block in a map of such fits and evaluates both quadratics at the point's block-local
 * position. block_of and evaluate_blocks share the floor-and-saturate rule, so a point reaches the
 * key its block was fitted under.
 */
#include "geo/block_fit.hpp"

#include <cmath>

#include "base/numeric.hpp"

namespace qm::geo {

BlockKey block_of(double x, double z) {
  // Flooring, not truncation: x = -1 gives floor(-0.000125) = -1, so negative coordinates land in
  // block -1 rather than 0.
  return {base::saturate<std::int32_t>(std::floor(x / kBlockSize)), base::saturate<std::int32_t>(std::floor(z / kBlockSize))};
}

std::size_t BlockKeyHash::operator()(const BlockKey& k) const {
  return static_cast<std::size_t>(siphash13_pair(key, k.bx, k.bz));
}

// A constant of the block samples' layout, computed once: nothing to hand around.
const BlockDesign& block_design() {
  // A function-local static is initialised once, even when several threads call at the same time,
  // as the language guarantees.
  static const BlockDesign design = [] {
    BlockDesign d{};
    for (std::size_t i = 0; i < 9; ++i) {
      const double s = kBlockSamples[i][0];
      const double t = kBlockSamples[i][1];
      d[i] = {1.0, s, t, s * s, s * t, t * t};
    }
    return d;
  }();
  return design;
}

platform::Result<std::array<double, 6>, std::string_view> fit_block_surface(const BlockDesign& design,
                                                                  const std::array<double, 9>& values) {
  // The augmented normal equations [AᵀA | Aᵀy]: six rows, with the seventh column holding the
  // right-hand side.
  double m[6][7] = {};
  for (std::size_t r = 0; r < 9; ++r) {
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) m[i][j] += design[r][i] * design[r][j];
      m[i][6] += design[r][i] * values[r];
    }
  }
  for (int k = 0; k < 6; ++k) {
    int pivot = k;
    double best = std::fabs(m[k][k]);
    for (int i = k + 1; i < 6; ++i) {
      const double mag = std::fabs(m[i][k]);
      if (mag >= best) {  // the last of equal magnitudes
        best = mag;
        pivot = i;
      }
    }
    // Pivot choice and size depend only on the AᵀA columns, never on the values, so for one design
    // this outcome is the same for every value vector; the negated test also fails a NaN pivot.
    if (!(best >= 1e-12)) return platform::failure("a pivot falls below 1e-12");
    if (pivot != k) {
      for (int j = 0; j < 7; ++j) std::swap(m[pivot][j], m[k][j]);
    }
    for (int i = 0; i < 6; ++i) {
      if (i == k) continue;
      const double f = m[i][k] / m[k][k];
      // Columns left of k are already zero in every row but their own pivot row, so elimination
      // can start at column k.
      for (int j = k; j < 7; ++j) m[i][j] -= f * m[k][j];
    }
  }
  std::array<double, 6> coefficients{};
  // Gauss-Jordan leaves the left block diagonal, so each coefficient is its row's right-hand side
  // over its pivot.
  for (int j = 0; j < 6; ++j) coefficients[static_cast<std::size_t>(j)] = m[j][6] / m[j][j];
  return coefficients;
}

platform::Result<BlockFit, std::string_view> fit_block(BlockKey key, const std::array<std::array<double, 2>, 9>& samples) {
  std::array<double, 9> lat{};
  std::array<double, 9> lon{};
  for (std::size_t i = 0; i < 9; ++i) {
    lat[i] = samples[i][0];
    lon[i] = samples[i][1];
    // Samples the host failed to convert arrive here as NaN, so such a block gets no fit.
    if (!std::isfinite(lat[i]) || !std::isfinite(lon[i])) return platform::failure("a sample is not finite");
  }
  const auto a = fit_block_surface(block_design(), lat);
  if (!a) return platform::failure(a.error());
  const auto b = fit_block_surface(block_design(), lon);
  if (!b) return platform::failure(b.error());
  return BlockFit{*a, *b, key};
}

std::optional<std::pair<double, double>> evaluate_blocks(const BlockFitMap* fits, double x, double z) {
  const double s = x / kBlockSize;
  const double t = z / kBlockSize;
  if (fits == nullptr) return std::nullopt;
  const BlockKey key{base::saturate<std::int32_t>(std::floor(s)), base::saturate<std::int32_t>(std::floor(t))};
  const auto it = fits->find(key);
  if (it == fits->end()) return std::nullopt;
  const BlockFit& f = it->second;
  // Block-local position in [0, 1), the range of kBlockSamples: x = 12000 gives s = 1.5, bx = 1, u
  // = 0.5.
  const double u = s - f.key.bx;
  const double v = t - f.key.bz;
  const auto& a = f.lat;
  const auto& b = f.lon;
  const double lat = ((((a[0] + a[1] * u) + a[2] * v) + a[3] * (u * u)) + a[4] * (u * v)) + a[5] * (v * v);
  const double lon = ((((b[0] + b[1] * u) + b[2] * v) + b[3] * (u * u)) + b[4] * (u * v)) + b[5] * (v * v);
  return std::pair{lat, lon};
}

}  // namespace qm::geo
