#pragma once
// What a test's server is made with: statistics and a LAN change counter of its own, and a route
// table whose routes each answer a marker (their name, the query and the Origin lines they were
// given) and whose mesh route opens no stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/stats.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace qm::test {

class MarkerRoutes final : public server::RouteTable {
 public:
  server::Answer status(server::ConnectionSlot&, const server::RouteRequest& r) const override {
    return marker("STATUS", r);
  }
  server::Answer aircraft(server::ConnectionSlot&, const server::RouteRequest& r) const override {
    return marker("AIRCRAFT", r);
  }
  server::Answer neutrals(server::ConnectionSlot&, const server::RouteRequest& r) const override {
    return marker("NEUTRALS", r);
  }
  server::Answer terrain(server::ConnectionSlot&, const server::RouteRequest& r) const override {
    return marker("TERRAIN", r);
  }
  server::Routed mesh(server::ConnectionSlot&, const server::RouteRequest& r) const override {
    return {marker("MESH", r), nullptr};
  }
  bool run_stream(std::unique_ptr<server::OpenedStream>, server::ConnectionSlot&, platform::Socket&) const override {
    return false;
  }

 private:
  static server::Answer marker(const std::string& name, const server::RouteRequest& r) {
    return name + "[" + std::string(r.query) + "]" + r.origin.header_text;
  }
};

struct ServerRecords {
  ModuleStats stats;
  std::atomic<std::uint64_t> lan_changes{0};
  MarkerRoutes routes;

  server::ServerWiring wiring() { return {routes, stats, lan_changes}; }
};

}  // namespace qm::test
