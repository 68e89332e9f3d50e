#pragma once
// The one table where the routes meet the server: what a connection answers its five paths with
// (the status, the two unit documents, terrain heights and mesh streams, which take the socket over),
// over the process's records in its context.
#include <memory>

#include "http/router.hpp"
#include "http/slots.hpp"
#include "streams/mesh_records.hpp"

namespace qm {

struct Context;

// The context holds one; `start` makes every server with it (server::ServerWiring), and each
// connection asks its server for it.
class ModuleRoutes final : public server::RouteTable {
 public:
  explicit ModuleRoutes(Context& context) : context_(context) {}
  ModuleRoutes(const ModuleRoutes&) = delete;
  ModuleRoutes& operator=(const ModuleRoutes&) = delete;

  server::Answer status(server::ConnectionSlot& connection, const server::RouteRequest& request) const override;
  server::Answer aircraft(server::ConnectionSlot& connection, const server::RouteRequest& request) const override;
  server::Answer neutrals(server::ConnectionSlot& connection, const server::RouteRequest& request) const override;
  server::Answer terrain(server::ConnectionSlot& connection, const server::RouteRequest& request) const override;
  // A refusal, or the registered mesh stream (streams/mesh_route.hpp), ready to run.
  server::Routed mesh(server::ConnectionSlot& connection, const server::RouteRequest& request) const override;
  // Runs the mesh stream that `mesh` opened to its end.
  bool run_stream(std::unique_ptr<server::OpenedStream> stream, server::ConnectionSlot& connection,
                  platform::Socket& socket) const override;

 private:
  MeshRecords mesh_records() const;

  Context& context_;
};

}  // namespace qm
