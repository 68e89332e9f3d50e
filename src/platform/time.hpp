#pragma once
// The module's time, one type for each of its two shapes wherever time crosses an interface
// (parameters, fields, returns):
//
// - A duration is `Nanos`, `std::chrono::nanoseconds`. Each duration is named once with a literal
//   in the unit it is thought in (`100ms`, `2s`, `300us`), and chrono converts between units
//   exactly, so no hand-written factor of 1000 sits between a setting and the clock.
// - An instant is `Instant`, a point on `MonotonicClock`: the platform's monotonic clock
//   (CLOCK_MONOTONIC, the performance counter on Windows) in nanoseconds from an arbitrary start.
//   It is a clock of ours rather than `std::chrono::steady_clock` so that an instant reads the same
//   clock as every wait of the platform layer, and never mixes with another clock's time points.
//
// Chrono's count is signed: an instant minus a later one is negative. Where the code measures "the
// time since" an instant another thread may have taken after this one (a stamp stored by a
// concurrent update), it uses `saturating_sub`, which gives 0 rather than a negative duration.
//
// Raw integers of time are left only where they must be: inside atomics (the stamps of
// base/clock.hpp and counters of nanoseconds, converted at their two ends), in the platform
// layer's system calls (futex and WaitOnAddress, SO_RCVTIMEO and SO_SNDTIMEO, poll and select,
// nanosleep and Sleep), and where a document writes a figure.
#include <chrono>
#include <cstdint>

namespace qm {

// Lets a file in any folder that names durations write `100ms`, `2s`, `300us`.
using namespace std::chrono_literals;

}  // namespace qm

namespace qm::platform {

using Nanos = std::chrono::nanoseconds;

struct MonotonicClock {
  using rep = Nanos::rep;
  using period = Nanos::period;
  using duration = Nanos;
  using time_point = std::chrono::time_point<MonotonicClock, Nanos>;
  static constexpr bool is_steady = true;
  // Now (platform/posix/clock.cpp, platform/win32/clock.cpp).
  static time_point now() noexcept;
};

using Instant = MonotonicClock::time_point;

// The monotonic clock now.
inline Instant monotonic_now() { return MonotonicClock::now(); }

// a - b, or 0 when b is later than a.
constexpr Nanos saturating_sub(Instant a, Instant b) { return a > b ? a - b : Nanos::zero(); }
constexpr Nanos saturating_sub(Nanos a, Nanos b) { return a > b ? a - b : Nanos::zero(); }

// `start` plus `d` (0 when negative), or the last instant when the sum is past the clock's range.
constexpr Instant saturating_add(Instant start, Nanos d) {
  if (d <= Nanos::zero()) return start;
  return start > Instant::max() - d ? Instant::max() : start + d;
}

// The duration as whole milliseconds, rounded up: a short positive time never becomes 0 (no wait).
// 0 for a duration that is not positive.
constexpr std::uint64_t millis_rounded_up(Nanos d) {
  if (d <= Nanos::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// The duration rounded up to whole milliseconds, or itself when that would pass the largest
// duration (a wait that long is "no limit" anyway). 0 for a duration that is not positive.
constexpr Nanos rounded_up_to_millis(Nanos d) {
  if (d <= Nanos::zero()) return Nanos::zero();
  if (d > Nanos::max() - 1ms) return d;
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace qm::platform
