#pragma once
// Per-thread marks of the host's hooks: the start of the thread's current mission-hook frame
// (`hook_mark`), whether `frame` ever ran on the thread (`thread_mark`) and the start of its
// current export-hook frame (`export_mark`).
#include <optional>

#include "host/stats.hpp"
#include "platform/time.hpp"

namespace qm::lua {

std::optional<platform::Instant>& hook_mark();
bool& thread_mark();
std::optional<platform::Instant>& export_mark();

// Seconds from the last HTTP request counted in `stats` to the instant `now`, or none before the
// first request. A request stamped after `now` counts as 0 seconds.
std::optional<double> seconds_since_request(const host::ModuleStats& stats, platform::Instant now);

}  // namespace qm::lua
