#pragma once
// The process's records in one place. The module makes one context when it is loaded (on the host's
// thread) and never destroys it: detached threads use its records while the process exits. Nothing
// below reaches a record of the process on its own: the Lua functions carry the context their table
// was made over and read it through one accessor (lua/module_context.hpp), `start` makes every
// server with its route table and starts the workers with the records they read, and the route
// table hands each route the records it needs. Tests make their own records, or a context of their
// own.
//
// Made on the host's thread, so a record here allocates nothing at its making that a module thread
// would free (the height cache and the block-fit cache make their tables on first use; the stream
// registry and the height queues allocate sided, platform/handback.hpp).
#include <atomic>
#include <cstdint>

#include "geo/blocks.hpp"
#include "geo/projection.hpp"
#include "host/height_queue.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "http/server.hpp"
#include "http/server_slot.hpp"
#include "host/terrain_exchange.hpp"
#include "routes/height_cache.hpp"
#include "routes/route_table.hpp"
#include "routes/status_gather.hpp"
#include "routes/unit_documents.hpp"
#include "streams/registry.hpp"
#include "work/workers.hpp"

namespace qm::routes {

struct Context {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // What the host's hooks report and publish, and the questions they answer.
  host::ModuleStats stats;
  host::TerrainCostStats terrain_cost;
  host::SnapshotSlot snapshots;
  host::HeightQueues queues;

  // Facts of the host's calls, each a word read on its own (relaxed).
  std::atomic<bool> pinned{false};                      // pinning the module succeeded at load
  std::atomic<std::uint64_t> mission_generations{0};    // raised by every mission_start and mission_stop
  std::atomic<bool> scan_requested{false};              // a unit scan is wanted (request_scan, scan_done)
  std::atomic<platform::Nanos> terrain_budget{host::kDefaultTerrainBudget};  // per frame, stored by `start`

  // The running server, swapped by `start` and `stop`.
  http::CurrentServer server;

  // The terrain work (its state and workers, from the first `start`) and the mesh streams.
  work::TerrainWork terrain;
  streams::StreamRegistry streams;

  // The caches of the routes and streams.
  geo::ProjectionCache projections;
  geo::BlockFitCache block_fits;
  HeightCache heights;
  ListCache aircraft;
  ListCache neutrals;

  // The routes of every server, over these records.
  ModuleRoutes routes{*this};

  // What every server is made with.
  http::ServerWiring server_wiring() {
    return {routes, {stats.requests, stats.rejected, stats.last_request}, server.lan_changes()};
  }
  // What the workers are started with.
  work::WorkerLinks worker_links() { return {stats, snapshots, queues}; }
};

// What the status document reads of the context besides the server and the snapshot.
inline StatusSources status_sources(Context& context) {
  return StatusSources{context.stats,
                       context.terrain_cost,
                       context.projections,
                       context.streams,
                       context.terrain.state(),
                       context.terrain_budget.load(std::memory_order_relaxed),
                       context.pinned.load(std::memory_order_relaxed)};
}

}  // namespace qm::routes
