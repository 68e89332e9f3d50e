#include "base/clock.hpp"

#include <mutex>

namespace qm {

namespace {
// The one origin of the process: every stamp of every record and thread counts from it, so no caller
// holds it as a record of its own.
std::once_flag origin_once;
Instant origin_value{};
}  // namespace

Instant clock_origin() {
  std::call_once(origin_once, [] { origin_value = monotonic_now(); });
  return origin_value;
}

Nanos since_origin(Instant t) { return saturating_sub(t, clock_origin()); }

std::uint64_t stamp_of(Instant t) { return static_cast<std::uint64_t>(since_origin(t).count()) + 1; }

std::uint64_t stamp_now() { return stamp_of(monotonic_now()); }

Nanos since_stamp(Instant now, std::uint64_t stamp) {
  const std::uint64_t at = stamp_of(now);
  return Nanos(static_cast<Nanos::rep>(at > stamp ? at - stamp : 0));
}

double seconds_since_origin() { return to_seconds(since_origin(monotonic_now())); }

}  // namespace qm
