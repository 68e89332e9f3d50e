#include "routes/status_gather.hpp"

#include "base/fault.hpp"
#include "geo/projection_status.hpp"
#include "http/server.hpp"
#include "routes/status_document.hpp"
#include "work/terrain_status.hpp"

namespace qm::routes {

platform::Tried<std::string> gather_status_document(LockPolicy policy, const StatusSources& sources, const http::Server* server,
                                          const host::SnapshotRef& snapshot, std::optional<platform::Instant> now) {
  const bool wait = policy == LockPolicy::wait;
  StatusInputs inputs;
  inputs.pinned = sources.pinned;
  inputs.stats = &sources.stats;
  inputs.snapshot = snapshot;
  if (server) {
    if (wait) {
      inputs.server_error = server->error_text();
      inputs.lan = lan_facts(server->lan_state());
    } else {
      platform::Tried<base::SharedText> error = server->try_error_text();
      if (!error) return platform::busy();
      const platform::Tried<http::LanState> lan = server->try_lan_state();
      if (!lan) return platform::busy();
      inputs.server_error = std::move(error).value();
      inputs.lan = lan_facts(*lan);
    }
    inputs.server = server_facts(*server);
  }

  if (wait) {
    inputs.last_panic = base::last_panic();
  } else {
    platform::Tried<base::SharedText> panic = base::try_last_panic();
    if (!panic) return platform::busy();
    inputs.last_panic = std::move(panic).value();
  }

  inputs.now = now ? *now : platform::monotonic_now();

  MeshFacts& mesh = inputs.mesh;
  platform::Tried<geo::Projection> projection = status_projection(sources.projections, *snapshot, wait);
  if (!projection) return platform::busy();
  mesh.projection = *projection;
  mesh.terrain_cost = &sources.terrain_cost;
  mesh.budget = sources.budget;
  // None before the terrain work state exists.
  if (sources.terrain) {
    platform::Tried<work::TerrainFacts> terrain = work::terrain_facts_of(*sources.terrain, wait);
    if (!terrain) return platform::busy();
    mesh.terrain = std::move(terrain).value();
  }
  platform::Tried<streams::RegistryFacts> streams = sources.streams.status_facts(wait);
  if (!streams) return platform::busy();
  mesh.streams = std::move(streams).value();
  return status_json(inputs);
}

}  // namespace qm::routes
