#pragma once
// The one table where the routes meet the server: what a connection answers its five paths with
// (the status, the two unit documents, terrain heights and mesh streams, which take the socket over),
// over the process's records in its context.
#include <memory>

#include "http/router.hpp"
#include "http/slots.hpp"
#include "streams/mesh_records.hpp"

namespace qm::routes {

struct Context;

// The context holds one; `start` makes every server with it (ServerWiring), and each
// connection asks its server for it.
class ModuleRoutes final : public http::RouteTable {
 public:
  explicit ModuleRoutes(Context& context) : context_(context) {}
  ModuleRoutes(const ModuleRoutes&) = delete;
  ModuleRoutes& operator=(const ModuleRoutes&) = delete;

  http::Answer status(http::ConnectionSlot& connection, const http::RouteRequest& request) const override;
  http::Answer aircraft(http::ConnectionSlot& connection, const http::RouteRequest& request) const override;
  http::Answer neutrals(http::ConnectionSlot& connection, const http::RouteRequest& request) const override;
  http::Answer terrain(http::ConnectionSlot& connection, const http::RouteRequest& request) const override;
  // A refusal, or the registered mesh stream (streams/mesh_route.hpp), ready to run.
  http::Routed mesh(http::ConnectionSlot& connection, const http::RouteRequest& request) const override;

 private:
  streams::MeshRecords mesh_records() const;

  Context& context_;
};

}  // namespace qm::routes
