/*
 * Copies every fact the status document needs into StatusInputs, one lock at a time, and returns
 * busy as soon as any step is busy, so a trying caller never gets a partial document. status_json
 * runs only after every copy has succeeded.
 */
#include "routes/status_gather.hpp"

#include "base/fault.hpp"
#include "geo/projection_status.hpp"
#include "http/server.hpp"
#include "routes/status_document.hpp"
#include "work/terrain_status.hpp"

namespace qm::routes {

platform::Tried<std::string> gather_status_document(platform::LockWait policy, const StatusSources& sources, const http::Server* server,
                                          const host::SnapshotRef& snapshot, std::optional<platform::Instant> now) {
  StatusInputs inputs;
  inputs.pinned = sources.pinned;
  inputs.stats = &sources.stats;
  inputs.snapshot = snapshot;
  // With no server, the server facts stay empty and the error and LAN facts keep their defaults,
  // which the document writes as null or disabled.
  if (server) {
    platform::Tried<base::SharedText> error = server->error_text(policy);
    if (!error) return platform::busy();
    const platform::Tried<http::LanState> lan = server->lan_state(policy);
    if (!lan) return platform::busy();
    inputs.server_error = std::move(error).value();
    inputs.lan = lan_facts(*lan);
    inputs.server = server_facts(*server);
  }

  platform::Tried<base::SharedText> panic = base::last_panic(policy);
  if (!panic) return platform::busy();
  inputs.last_panic = std::move(panic).value();

  inputs.now = now ? *now : platform::monotonic_now();

  MeshFacts& mesh = inputs.mesh;
  // The projection is resolved for this snapshot through the projection cache under the same lock
  // policy as every other step.
  platform::Tried<geo::Projection> projection = status_projection(sources.projections, *snapshot, policy);
  if (!projection) return platform::busy();
  mesh.projection = *projection;
  mesh.terrain_cost = &sources.terrain_cost;
  mesh.budget = sources.budget;
  // None before the terrain work state exists.
  if (sources.terrain) {
    platform::Tried<work::TerrainFacts> terrain = work::terrain_facts_of(*sources.terrain, policy);
    if (!terrain) return platform::busy();
    mesh.terrain = std::move(terrain).value();
  }
  // As at each earlier step, a busy registry throws away everything gathered so far.
  platform::Tried<streams::RegistryFacts> streams = sources.streams.status_facts(policy);
  if (!streams) return platform::busy();
  mesh.streams = std::move(streams).value();
  return status_json(inputs);
}

}  // namespace qm::routes
