#pragma once
// Gathering the status document's facts: one sequence of short locks shared by GET /v1/status,
// which waits for each lock, and the host's `status`, which only tries them. Each layer copies its
// facts into plain records under its own locks; the document is written from them afterwards.
#include <cstdint>
#include <optional>
#include <string>

#include "geo/projection.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/result.hpp"
#include "streams/registry.hpp"
#include "work/terrain_state.hpp"

namespace qm::http {
class Server;
}  // namespace qm::http

namespace qm::routes {

// The records the document reads besides the server and the snapshot: the process's, from its
// context (`status_sources` in routes/context.hpp), or a test's own.
struct StatusSources {
  const host::ModuleStats& stats;
  const host::TerrainCostStats& terrain_cost;
  geo::ProjectionCache& projections;
  streams::StreamRegistry& streams;
  work::TerrainStateRef terrain;          // the terrain work; null before the first `start`
  platform::Nanos budget{};                   // the terrain budget in force (per frame)
  bool pinned = false;              // pinning the module in the process succeeded at load
};

// The status document of a snapshot and a server (null when none runs), from the server's error
// text and LAN state, the last panic, the projection, the terrain facts and the stream registry's
// facts, each lock taken and released before the next. The instant `now` is taken after the last
// panic when none is given. Only trying the locks, a held lock ends the gathering (busy); waiting for
// each, the result is always a document.
platform::Tried<std::string> gather_status_document(platform::LockWait policy, const StatusSources& sources, const http::Server* server,
                                          const host::SnapshotRef& snapshot, std::optional<platform::Instant> now);

}  // namespace qm::routes
