#include "routes/status_route.hpp"

#include "base/fault.hpp"
#include "routes/status_gather.hpp"

namespace qm::server {

std::string status_route(const StatusSources& sources, const Server& server, const SnapshotRef& snapshot, Instant now) {
  Tried<std::string> document = gather_status_document(LockPolicy::wait, sources, &server, snapshot, now);
  check(document.ok(), "the status facts answered busy while waiting for their locks");
  return std::move(document).value();
}

}  // namespace qm::server
