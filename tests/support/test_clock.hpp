#pragma once
// Instants and stamps at given times after the clock origin, for tests that read states and
// documents at moments they choose.
#include <cstdint>

#include "base/clock.hpp"

namespace qm::test {

// The instant `d` after the epoch of the monotonic clock: what a test's own clock counts from.
constexpr platform::Instant at(platform::Nanos d) { return platform::Instant{} + d; }

// The instant `d` after the clock origin.
inline platform::Instant after_origin(platform::Nanos d) { return base::clock_origin() + d; }

// The stamp of that instant: `d` in nanoseconds, plus 1.
inline std::uint64_t stamp_after_origin(platform::Nanos d) { return base::stamp_of(after_origin(d)); }

}  // namespace qm::test
