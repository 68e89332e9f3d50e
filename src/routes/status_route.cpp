/*
 * Builds the status document by gathering its facts while waiting for each lock in turn. Waiting
 * means the gather never answers busy, so a busy result is checked as a fault.
 */
#include "routes/status_route.hpp"

#include "base/fault.hpp"
#include "routes/status_gather.hpp"

namespace qm::routes {

std::string status_route(const StatusSources& sources, const http::Server& server, const host::SnapshotRef& snapshot, platform::Instant now) {
  platform::Tried<std::string> document = gather_status_document(platform::LockWait::wait, sources, &server, snapshot, now);
  base::check(document.ok(), "the status facts answered busy while waiting for their locks");
  return std::move(document).value();
}

}  // namespace qm::routes
