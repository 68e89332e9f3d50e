#pragma once
// GET /v1/status: the status document of the published snapshot the router took, its pieces
// gathered from the server and the other subsystems under short locks, each waited for and
// released before the next.
#include <cstdint>
#include <string>

#include "host/snapshot.hpp"
#include "platform/time.hpp"
#include "routes/status_gather.hpp"

namespace qm::http {
class Server;
}  // namespace qm::http

namespace qm::routes {

// The status document at the instant `now`.
std::string status_route(const StatusSources& sources, const http::Server& server, const host::SnapshotRef& snapshot, platform::Instant now);

}  // namespace qm::routes
