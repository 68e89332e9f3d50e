#pragma once
// The head that opens every game-data document: which exporter speaks and in which state the host
// is. The head is an unclosed JSON object; callers append their members and the closing brace.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/time.hpp"

namespace qm::routes {

// Appends {"api":1,"exporter":"1.1.0","state":...,"exportState":...,"secondsSinceFrame":...,
// "modelTime":... (left open in `w`) and returns the state: "menu", "other-server", "loading" or
// "mission", at the instant `now`.
std::string_view mission_json(base::JsonWriter& w, const host::ModuleStats& stats, const host::Snapshot& snapshot, platform::Instant now);

}  // namespace qm::routes
