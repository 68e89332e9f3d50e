// `start` and `stop`: the settings reach the module, a fresh server replaces the running one.
#include <memory>
#include <string>

#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/terrain_exchange.hpp"
#include "http/settings.hpp"
#include "platform/handback.hpp"
#include "platform/launcher.hpp"
#include "platform/thread.hpp"
#include "http/server.hpp"
#include "work/workers.hpp"

namespace qm::lua {

namespace {

// Tells a server that left the slot to stop, and has its loopback accept woken.
void retire(std::shared_ptr<http::Server> old) {
  if (!old) return;
  old->stop.store(true, std::memory_order_release);
  http::spawn_wake_thread(platform::SocketAddressV4{platform::kIpv4Loopback, old->port});
}

// Everything `start` does after the port passed; it only reads the Lua stack. It creates no thread: the
// launcher does (platform/launcher.hpp), and this thread never waits for it.
void start_server(lua_State* L, routes::Context& context, std::uint16_t port) {
  std::optional<std::string> address;
  if (!is_absent(L, 3)) {
    address = lua_string_arg(L, 3);
    if (!address) address = "(not text)";
  }

  // The budget is in force even when the LAN settings are wrong.
  context.terrain_budget.store(host::terrain_budget_setting(number_arg(L, 4)), std::memory_order_relaxed);

  http::LanMode mode = http::lan_mode_setting(boolean_arg(L, 2), address);

  // The first start of the process makes the terrain work state and has its two workers started.
  context.terrain.start(context.worker_links());

  const std::uint64_t generation = context.server.next_generation();
  // Made here and let go by the server's own threads: freed on this side whoever lets go last. Its
  // connections answer with the context's route table.
  std::shared_ptr<http::Server> next =
      platform::make_sided<http::Server>(port, generation, std::move(mode), context.server_wiring());

  retire(context.server.swap(next));
  context.server.lan_changes().fetch_add(1, std::memory_order_relaxed);

  // Without a launcher no thread of the module exists, so none holds the new server's locks.
  if (auto launched = platform::launch([next] { start_server_threads(next); }); !launched)
    start_server_threads(next, platform::refusing_spawn(launched.error()));
}

}  // namespace

Answer start(lua_State* L) {
  Answer answer;
  const auto port = http::port_setting(number_arg(L, 1));
  if (!port) {
    answer.nil().text(port.error());
    return answer;
  }
  start_server(L, table_context(L), *port);
  answer.boolean(true);
  return answer;
}

Answer stop(lua_State* L) {
  retire(table_context(L).server.swap(nullptr));
  Answer answer;
  answer.boolean(true);
  return answer;
}

}  // namespace qm::lua
