#pragma once
// GET /v1/terrain?points=lat,lon;...: the terrain heights of up to 200 points, from the height
// cache or asked of the host through the page height queue (waiting at most a second), with the
// per-peer limits applied to the points that really go to the host.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "geo/projection.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "http/peer_table.hpp"
#include "routes/height_cache.hpp"
#include "host/height_queue.hpp"
#include "platform/time.hpp"

namespace qm::http {
class Server;
}  // namespace qm::http

namespace qm::routes {

// The theatre of the slot's latest published snapshot when it holds a mission on the own server.
std::optional<base::SharedText> current_theatre(const host::SnapshotSlot& snapshots);

// The longest a terrain request waits for the host's heights.
inline constexpr platform::Nanos kTerrainAnswerWait = 1s;

// What the route works with besides its request: the process's records (tests give their own).
struct TerrainRouteEnv {
  host::HeightQueues& queues;                                // asked for the heights
  HeightCache& cache;                                           // the answered heights
  geo::ProjectionCache& projections;                                 // the fitted projection
  std::function<std::optional<base::SharedText>()> current_theatre;  // the theatre now (`current_theatre`)
  platform::Nanos wait = kTerrainAnswerWait;
};

inline constexpr std::size_t kTerrainQueueLimit = 4000;

// The whole HTTP answer. `now` is the instant the request was routed at; the extra headers go into
// every answer; without a server or peer the per-peer limits are skipped.
std::string terrain_route(host::ModuleStats& stats, const host::Snapshot& snapshot, std::string_view query, platform::Instant now,
                          std::string_view extra_headers, const std::shared_ptr<http::Server>& server,
                          std::optional<http::PeerAddress> peer, const TerrainRouteEnv& env);

}  // namespace qm::routes
