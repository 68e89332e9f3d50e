/*
 * Answers the five routes from the records of the context the table was made over. Status and the
 * two unit routes each read the currently published snapshot once per request and build a JSON
 * answer with the request's origin header text. Terrain builds its environment from the context's
 * queues and caches, while mesh receives a bundle of the context's records and hands back a routed
 * stream instead of an answer.
 */
#include "routes/route_table.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/snapshot.hpp"
#include "http/server.hpp"
#include "routes/context.hpp"
#include "routes/status_route.hpp"
#include "routes/terrain_route.hpp"
#include "routes/unit_documents.hpp"
#include "streams/mesh_route.hpp"

namespace qm::routes {

namespace {

// The unit document's prefix, array and suffix go to respond_json as separate pieces, and the
// array is moved rather than copied.
http::Answer unit_answer(UnitDocument document, const http::RouteRequest& request) {
  return http::respond_json(document.prefix, std::move(document.array), document.suffix,
                              request.origin.header_text);
}

}  // namespace

streams::MeshRecords ModuleRoutes::mesh_records() const {
  Context& c = context_;
  // Bundles the records the mesh stream reads, with the terrain state as it stands at this call.
  return streams::MeshRecords{c.stats, c.snapshots, c.terrain.state(), c.streams, c.projections, c.block_fits, c.queues};
}

http::Answer ModuleRoutes::status(http::ConnectionSlot& connection, const http::RouteRequest& request) const {
  // The snapshot reference is taken once, so the whole status document describes a single
  // published snapshot alongside the connection's own server.
  const host::SnapshotRef published = context_.snapshots.current();
  return http::respond_json(
      status_route(status_sources(context_), connection.server(), published, request.now),
      request.origin.header_text);
}

http::Answer ModuleRoutes::aircraft(http::ConnectionSlot&, const http::RouteRequest& request) const {
  const host::SnapshotRef published = context_.snapshots.current();
  return unit_answer(aircraft_route(context_.stats, *published, request.now, context_.aircraft), request);
}

http::Answer ModuleRoutes::neutrals(http::ConnectionSlot&, const http::RouteRequest& request) const {
  const host::SnapshotRef published = context_.snapshots.current();
  return unit_answer(neutrals_route(context_.stats, *published, request.now, context_.neutrals), request);
}

http::Answer ModuleRoutes::terrain(http::ConnectionSlot& connection, const http::RouteRequest& request) const {
  const host::SnapshotSlot& snapshots = context_.snapshots;
  // The theatre is read through a callback over the snapshot slot, so the terrain route gets the
  // theatre current at the moment it asks, not at this point.
  const TerrainRouteEnv env{context_.queues, context_.heights, context_.projections,
                            [&snapshots] { return current_theatre(snapshots); }};
  return terrain_route(context_.stats, *snapshots.current(), request.query, request.now, request.origin.header_text,
                       connection.shared_server(), connection.peer(), env);
}

http::Routed ModuleRoutes::mesh(http::ConnectionSlot& connection, const http::RouteRequest& request) const {
  // The shared server handle and the peer are passed on so that the stream, once routed, can take
  // the connection over.
  return mesh_route(mesh_records(), connection.shared_server(), request.query, connection.peer(),
                    request.origin.header_text, request.now);
}

}  // namespace qm::routes
