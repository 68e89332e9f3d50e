#pragma once
// The "mesh" object of the status document: the epoch, the map projection, the terrain slice, the
// terrain store and work, and the mesh streams, written from the facts that each of those layers
// copied under its own locks.
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "geo/projection.hpp"
#include "host/stats.hpp"
#include "platform/time.hpp"
#include "streams/registry.hpp"
#include "work/terrain_status_facts.hpp"

namespace qm::routes {

struct MeshFacts {
  geo::Projection projection;
  const host::TerrainCostStats* terrain_cost = nullptr;  // the host's terrain slice figures
  platform::Nanos budget{};                                  // the terrain budget
  std::optional<work::TerrainFacts> terrain;       // none before the terrain work state exists
  streams::RegistryFacts streams;
};

// {"epoch":"<16 hex digits>","projection":{...},"slice":{...},"store":...,"work":...,"streams":{...}}
// at the instant `now`.
void mesh_object(base::JsonWriter& w, const MeshFacts& mesh, platform::Instant now);

// The parts of the object, each written where `w` expects it.
// The projection: {"kind":"none"}; {"kind":"tm","centralMeridian":..,"scale":..,"xOffset":..,
// "zOffset":..,"worstMetres":..}; or {"kind":"blocks","worstMetres":..} (null when not finite).
void projection_value(base::JsonWriter& w, const geo::Projection& projection);
// "slice":{"micros":..,"frames":..,...}.
void slice_member(base::JsonWriter& w, const host::TerrainCostStats& terrain, platform::Nanos budget, platform::Instant now);
// "store":{...},"work":{...}; "store":null,"work":null without facts.
void terrain_members(base::JsonWriter& w, const std::optional<work::TerrainFacts>& terrain);
// "streams":{"open":[...],"opened":..,"ends":{...},"recent":[...]} at the instant `now`.
void streams_member(base::JsonWriter& w, const streams::RegistryFacts& streams, platform::Instant now);

}  // namespace qm::routes
