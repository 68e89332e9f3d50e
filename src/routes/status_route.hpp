#pragma once
// GET /v1/status: the status document of the published snapshot the router took, its pieces
// gathered from the server and the other subsystems under short locks, each waited for and
// released before the next.
#include <cstdint>
#include <string>

#include "host/snapshot.hpp"
#include "platform/time.hpp"
#include "routes/status_gather.hpp"

namespace qm::server {

class Server;

// The status document at the instant `now`.
std::string status_route(const StatusSources& sources, const Server& server, const SnapshotRef& snapshot, Instant now);

}  // namespace qm::server
