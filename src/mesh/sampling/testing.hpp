#pragma once
// For tests: single steps of the sampler and its rebuild that the sampling run takes inside larger
// ones. Included by tests, and by rebuild.cpp and sampler.cpp, which define them.
#include <cstdint>
#include <span>
#include <vector>

#include "base/hashing.hpp"
#include "mesh/sampling/lattice.hpp"
#include "mesh/sampling/rebuild.hpp"

namespace qm::mesh {

// One match: per key with a finite height, the patch among those that grew within two keys of it
// (by `grown`) whose plane lies nearest, when it lies within 6 grains + spacing_tenth.
std::vector<std::uint32_t> rebuild_match_vertices(const SampleTable& table, std::span<const std::uint32_t> grown,
                                                  std::span<const PatchPlane> planes, double spacing_tenth);

// The coarse lattice's height at a coarse key, as a basis for predictions: NaN when the corner
// was answered in this advance (its fine key is in `answered_now`) or was never sampled.
double lattice_height(const base::HashSet<LatticeKey>& answered_now, const Lattice& lattice, double coarse_step,
                      std::int32_t ci, std::int32_t cj);

}  // namespace qm::mesh
