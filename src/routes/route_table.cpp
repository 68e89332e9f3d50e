#include "routes/route_table.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/fault.hpp"
#include "host/snapshot.hpp"
#include "http/server.hpp"
#include "routes/context.hpp"
#include "routes/status_route.hpp"
#include "routes/terrain_route.hpp"
#include "routes/unit_documents.hpp"
#include "streams/mesh_route.hpp"

namespace qm {

namespace {

// A registered mesh stream on its way from `mesh` to `run_stream`.
struct OpenedMeshStream final : server::OpenedStream {
  explicit OpenedMeshStream(MeshStreamStart started) : start(std::move(started)) {}
  MeshStreamStart start;
};

server::Answer unit_answer(UnitDocument document, const server::RouteRequest& request) {
  return server::respond_json(document.prefix, std::move(document.array), document.suffix,
                              request.origin.header_text);
}

}  // namespace

MeshRecords ModuleRoutes::mesh_records() const {
  Context& c = context_;
  return MeshRecords{c.stats, c.snapshots, c.terrain.state(), c.streams, c.projections, c.block_fits, c.queues};
}

server::Answer ModuleRoutes::status(server::ConnectionSlot& connection, const server::RouteRequest& request) const {
  const SnapshotRef published = context_.snapshots.current();
  return server::respond_json(
      server::status_route(status_sources(context_), connection.server(), published, request.now),
      request.origin.header_text);
}

server::Answer ModuleRoutes::aircraft(server::ConnectionSlot&, const server::RouteRequest& request) const {
  const SnapshotRef published = context_.snapshots.current();
  return unit_answer(aircraft_route(context_.stats, *published, request.now, context_.aircraft), request);
}

server::Answer ModuleRoutes::neutrals(server::ConnectionSlot&, const server::RouteRequest& request) const {
  const SnapshotRef published = context_.snapshots.current();
  return unit_answer(neutrals_route(context_.stats, *published, request.now, context_.neutrals), request);
}

server::Answer ModuleRoutes::terrain(server::ConnectionSlot& connection, const server::RouteRequest& request) const {
  const SnapshotSlot& snapshots = context_.snapshots;
  const TerrainRouteEnv env{context_.queues, context_.heights, context_.projections,
                            [&snapshots] { return current_theatre(snapshots); }};
  return terrain_route(context_.stats, *snapshots.current(), request.query, request.now, request.origin.header_text,
                       connection.shared_server(), connection.peer(), env);
}

server::Routed ModuleRoutes::mesh(server::ConnectionSlot& connection, const server::RouteRequest& request) const {
  MeshRouteResult result = mesh_route(mesh_records(), connection.shared_server(), request.query, connection.peer(),
                                      request.origin.header_text, request.now);
  if (!result) return {result.error(), nullptr};
  return {server::Answer(), std::make_unique<OpenedMeshStream>(std::move(result).value())};
}

bool ModuleRoutes::run_stream(std::unique_ptr<server::OpenedStream> stream, server::ConnectionSlot& connection,
                              platform::Socket& socket) const {
  // The only streams this table opens are mesh streams.
  auto* opened = dynamic_cast<OpenedMeshStream*>(stream.get());
  check(opened != nullptr, "a stream this route table did not open");
  return run_mesh_stream(mesh_records(), socket, std::move(opened->start), connection.server()).graceful;
}

}  // namespace qm
