#pragma once
// What a test's server is made with: request counters and a LAN change counter of its own, and a
// route table whose routes each answer a marker (their name, the query and the Origin lines they were
// given) and whose mesh route opens no stream.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"

namespace qm::test {

class MarkerRoutes final : public http::RouteTable {
 public:
  http::Answer status(http::ConnectionSlot&, const http::RouteRequest& r) const override {
    return marker("STATUS", r);
  }
  http::Answer aircraft(http::ConnectionSlot&, const http::RouteRequest& r) const override {
    return marker("AIRCRAFT", r);
  }
  http::Answer neutrals(http::ConnectionSlot&, const http::RouteRequest& r) const override {
    return marker("NEUTRALS", r);
  }
  http::Answer terrain(http::ConnectionSlot&, const http::RouteRequest& r) const override {
    return marker("TERRAIN", r);
  }
  http::Routed mesh(http::ConnectionSlot&, const http::RouteRequest& r) const override {
    return {marker("MESH", r), nullptr};
  }

 private:
  static http::Answer marker(const std::string& name, const http::RouteRequest& r) {
    return name + "[" + std::string(r.query) + "]" + r.origin.header_text;
  }
};

// Request counters of a test's own, lent to a server or the router as the module's statistics lend
// theirs.
struct RequestTally {
  std::atomic<std::uint64_t> requests{0}, rejected{0}, last_request{0};
  http::RequestCounters view{requests, rejected, last_request};
};

struct ServerRecords {
  RequestTally tally;
  std::atomic<std::uint64_t> lan_changes{0};
  MarkerRoutes routes;

  http::ServerWiring wiring() { return {routes, tally.view, lan_changes}; }
};

}  // namespace qm::test
