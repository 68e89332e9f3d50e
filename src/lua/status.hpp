#pragma once
// The status document as the host's Lua `status` builds it: every lock only tried, never waited for.
#include <string>

#include "platform/result.hpp"
#include "routes/context.hpp"

namespace qm::lua {

// The whole status document of `context` now, or busy when a lock it needs is held at this moment.
platform::Tried<std::string> status_document_no_wait(routes::Context& context);

}  // namespace qm::lua
