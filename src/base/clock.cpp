#include "base/clock.hpp"

#include <mutex>

namespace qm::base {

namespace {
// The one origin of the process: every stamp of every record and thread counts from it, so no caller
// holds it as a record of its own.
std::once_flag origin_once;
platform::Instant origin_value{};
}  // namespace

platform::Instant clock_origin() {
  std::call_once(origin_once, [] { origin_value = platform::monotonic_now(); });
  return origin_value;
}

platform::Nanos since_origin(platform::Instant t) { return saturating_sub(t, clock_origin()); }

std::uint64_t stamp_of(platform::Instant t) { return static_cast<std::uint64_t>(since_origin(t).count()) + 1; }

std::uint64_t stamp_now() { return stamp_of(platform::monotonic_now()); }

platform::Nanos since_stamp(platform::Instant now, std::uint64_t stamp) {
  const std::uint64_t at = stamp_of(now);
  return platform::Nanos(static_cast<platform::Nanos::rep>(at > stamp ? at - stamp : 0));
}

double seconds_since_origin() { return to_seconds(since_origin(platform::monotonic_now())); }

}  // namespace qm::base
