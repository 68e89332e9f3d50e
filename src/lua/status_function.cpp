// The host's `status`: the same document as GET /v1/status, built without ever waiting for a lock
// that a server or worker thread may hold; a held lock answers nil and "busy".
#include "lua/status.hpp"

#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/snapshot.hpp"
#include "http/server.hpp"
#include "routes/status_gather.hpp"

namespace qm::lua {

platform::Tried<std::string> status_document_no_wait(routes::Context& context) {
  const platform::Tried<std::shared_ptr<http::Server>> slot = context.server.try_get();
  if (!slot) return platform::busy();
  const platform::Tried<host::SnapshotRef> published = context.snapshots.try_current();
  if (!published) return platform::busy();
  return gather_status_document(platform::LockWait::try_only, status_sources(context), slot->get(), *published,
                                std::nullopt);
}

Answer status(lua_State* L) {
  return Answer::text_or_busy(status_document_no_wait(table_context(L)));
}

}  // namespace qm::lua
