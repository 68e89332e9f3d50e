#pragma once
// For tests: the records the sampler thread keeps, whether a poisoning mutex was left during a
// fault, and how many cells a mask holds. Included by tests only.
#include <cstdint>
#include <vector>

#include "work/poison_mutex.hpp"
#include "work/sampler_run.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

struct WorkTestAccess {
  static const std::vector<work::InFlightGroup>& in_flight(const work::Sampler& sampler) {
    return sampler.in_flight_;
  }
  static bool poisoned(const PoisonMutex& mutex) { return mutex.poisoned_.load(std::memory_order_relaxed); }
  static std::uint64_t cell_count(const SquareMask& mask) {
    std::uint64_t n = 0;
    for (const auto& [square, bits] : mask.squares()) n += bits.count();
    return n;
  }
};

}  // namespace qm::work
