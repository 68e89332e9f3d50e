// `lan_status` and `lan_changes`: what the LAN listener does, and when to ask again.
#include <string>

#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "http/server.hpp"

namespace qm::lua {

namespace {

// The LAN status line, or busy when a lock was held. Takes no lock for long.
platform::Tried<std::string> lan_status_text(routes::Context& context) {
  const auto slot = context.server.try_get();
  if (!slot) return platform::busy();
  const std::shared_ptr<http::Server>& server = *slot;
  if (!server) return std::string("off");
  const auto state = server->lan_state(platform::LockWait::try_only);
  if (!state) return platform::busy();
  if (server->lan_mode.kind == http::LanModeKind::off) return std::string("off");
  if (state->address) return "listening on " + platform::SocketAddressV4{*state->address, server->port}.to_string();
  if (state->error) return "not listening: " + *state->error;
  return std::string("not listening yet");
}

}  // namespace

Answer lan_status(lua_State* L) {
  return Answer::text_or_busy(lan_status_text(table_context(L)));
}

Answer lan_changes(lua_State* L) {
  const std::uint64_t changes = table_context(L).server.lan_changes().load(std::memory_order_relaxed);
  Answer answer;
  answer.number(static_cast<double>(changes));
  return answer;
}

}  // namespace qm::lua
