#include "routes/status_gather.hpp"

#include "base/fault.hpp"
#include "geo/projection_status.hpp"
#include "http/server.hpp"
#include "routes/status_document.hpp"
#include "work/terrain_status.hpp"

namespace qm {

Tried<std::string> gather_status_document(LockPolicy policy, const StatusSources& sources, const server::Server* server,
                                          const SnapshotRef& snapshot, std::optional<Instant> now) {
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
      Tried<SharedText> error = server->try_error_text();
      if (!error) return busy();
      const Tried<server::LanState> lan = server->try_lan_state();
      if (!lan) return busy();
      inputs.server_error = std::move(error).value();
      inputs.lan = lan_facts(*lan);
    }
    inputs.server = server_facts(*server);
  }

  if (wait) {
    inputs.last_panic = last_panic();
  } else {
    Tried<SharedText> panic = try_last_panic();
    if (!panic) return busy();
    inputs.last_panic = std::move(panic).value();
  }

  inputs.now = now ? *now : monotonic_now();

  MeshFacts& mesh = inputs.mesh;
  Tried<Projection> projection = status_projection(sources.projections, *snapshot, wait);
  if (!projection) return busy();
  mesh.projection = *projection;
  mesh.terrain_cost = &sources.terrain_cost;
  mesh.budget = sources.budget;
  // None before the terrain work state exists.
  if (sources.terrain) {
    Tried<work::TerrainFacts> terrain = work::terrain_facts_of(*sources.terrain, wait);
    if (!terrain) return busy();
    mesh.terrain = std::move(terrain).value();
  }
  Tried<RegistryFacts> streams = sources.streams.status_facts(wait);
  if (!streams) return busy();
  mesh.streams = std::move(streams).value();
  return status_json(inputs);
}

}  // namespace qm
