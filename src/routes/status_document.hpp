#pragma once
// The status document (GET /v1/status and the Lua `status`): head, server, mission, export hook,
// LAN listener, health and the "mesh" object, every key in a fixed order with fixed decimals,
// written in one piece from the facts that the status gathering copied out of each layer.
#include <cstdint>
#include <optional>
#include <string>

#include "host/host_state.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "routes/status_mesh.hpp"

namespace qm::http {
class Server;
struct LanState;
}  // namespace qm::http

namespace qm::routes {

// What the document reads of a running `Server`.
struct ServerFacts {
  std::uint64_t generation = 0;
  std::optional<std::uint16_t> listening_port;  // the port while the loopback listener runs
  std::uint64_t open_connections = 0;
  bool lan_enabled = false;  // the LAN mode is not off (a settings error counts as enabled)
};

// What the document reads of the server's LAN state.
struct LanFacts {
  std::optional<std::string> address;  // dotted IPv4 address while listening
  base::SharedText error;
};

// The facts of a server and of a copy of its LAN state.
ServerFacts server_facts(const http::Server& server);
LanFacts lan_facts(const http::LanState& state);

struct StatusInputs {
  bool pinned = false;  // pinning the module in the process succeeded at load
  const host::ModuleStats* stats = nullptr;
  std::optional<ServerFacts> server;  // none when no server runs
  host::SnapshotRef snapshot;
  base::SharedText server_error;
  LanFacts lan;
  base::SharedText last_panic;
  MeshFacts mesh;
  platform::Instant now{};
};

// The whole document.
std::string status_json(const StatusInputs& inputs);

}  // namespace qm::routes
