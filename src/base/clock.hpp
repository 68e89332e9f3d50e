#pragma once
// The module's clock origin, fixed once per process, and time kept in atomic words as plain
// integers: the stamps (an instant), made from an instant by `stamp_of` and read back as a duration
// by `since_stamp`, and `AtomicDuration` (a sum of durations). Nothing else looks inside them.
#include <atomic>
#include <cstdint>

#include "platform/time.hpp"

namespace qm::base {

// Forces the clock origin (the first caller fixes it) and returns it.
platform::Instant clock_origin();

// The time from the clock origin to `t`: 0 when `t` is not after the origin.
platform::Nanos since_origin(platform::Instant t);

// The stamp of `t`: nanoseconds since the origin plus 1, so 0 means "never" (an instant not after
// the origin gives 1).
std::uint64_t stamp_of(platform::Instant t);
std::uint64_t stamp_now();

// The time from the instant of `stamp` to `now`; 0 when the stamp is later (a stamp stored by a
// concurrent update after `now` was taken). A caller tells "never" (0) apart itself first.
platform::Nanos since_stamp(platform::Instant now, std::uint64_t stamp);

// A sum of durations (none negative) that threads add to and read on their own: the nanoseconds in
// one atomic word. Sequentially consistent, as a plain atomic counter is.
class AtomicDuration {
 public:
  void add(platform::Nanos d) { ns_.fetch_add(static_cast<std::uint64_t>(d.count())); }
  platform::Nanos load() const { return platform::Nanos(static_cast<platform::Nanos::rep>(ns_.load())); }

 private:
  std::atomic<std::uint64_t> ns_{0};
};

// Seconds from the origin to now (0 when now is not after the origin).
double seconds_since_origin();

// A duration as the seconds that documents write: whole seconds plus the remaining nanoseconds / 1e9
// (two exact parts, so a figure with fixed decimals is the same for the same nanoseconds).
inline double to_seconds(platform::Nanos d) { return static_cast<double>(d / 1s) + static_cast<double>((d % 1s).count()) / 1e9; }

// A duration as the microseconds that documents write: the nanoseconds / 1000, fraction kept.
inline double to_micros(platform::Nanos d) { return static_cast<double>(d.count()) / 1e3; }

}  // namespace qm::base
