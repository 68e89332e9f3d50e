/*
 * Writes the status document with one JsonWriter into a single reserved string: the shared head,
 * then server and mission, the export hook, LAN, health and mesh, and finally the brace the head
 * left open. server_facts and lan_facts copy what the document needs out of a server and its LAN
 * state, so status_json reads only plain facts, atomic counters and the snapshot.
 */
#include "routes/status_document.hpp"

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/shared_text.hpp"
#include "http/server.hpp"
#include "routes/document_head.hpp"

namespace qm::routes {

namespace {

// The document's size without streams, and the most a stream adds: one reservation holds it.
constexpr std::size_t kStatusBytes = 3072;
// With 2 open and 3 recent streams, for example, the reservation is 3072 + 160 * 5 = 3872 bytes.
constexpr std::size_t kStreamBytes = 160;

// The mean cost and the largest recent one of a hook, in microseconds.
void cost_members(base::JsonWriter& w, std::string_view mean_key, std::string_view max_key, const host::CostStats& cost,
                  platform::Nanos elapsed) {
  // The recent maximum is taken over the time elapsed since the clock's origin and converted to
  // microseconds; both figures keep four decimals.
  w.key(mean_key).number(cost.mean_micros(), 4);
  w.key(max_key).number(base::to_micros(cost.max_recent(elapsed)), 4);
}

void server_and_mission(base::JsonWriter& w, const host::Snapshot& snap) {
  // Server and mission are both null in the menu and on another server; only the module's own
  // server shows names.
  const bool own = snap.mission && snap.mission->on_own_server;
  w.key("server");
  if (own) {
    w.begin_object().key("name").text(host::text_view(snap.mission->server_name)).end_object();
  } else {
    w.null();
  }
  w.key("mission");
  if (own) {
    w.begin_object();
    w.key("name").text(host::text_view(snap.mission->mission_name));
    w.key("theatre").text(host::text_view(snap.mission->theatre));
    w.key("startTime").number(snap.mission->start_time, 0);
    w.end_object();
  } else {
    w.null();
  }
}

void lan_object(base::JsonWriter& w, const StatusInputs& in) {
  const bool lan_enabled = in.server && in.server->lan_enabled;
  // The address and listening true appear only when LAN is enabled and an address exists, while
  // the error appears whenever LAN is enabled: enabled with an error and no address gives address
  // null, listening false and the error text.
  const bool lan_address = lan_enabled && in.lan.address.has_value();
  w.key("lan").begin_object();
  w.key("enabled").boolean(lan_enabled);
  w.key("address").opt_text(lan_address ? base::opt_view(in.lan.address) : std::nullopt);
  w.key("listening").boolean(lan_address);
  w.key("error").opt_text(lan_enabled ? base::opt_view(in.lan.error) : std::nullopt);
  w.end_object();
}

void health_object(base::JsonWriter& w, const StatusInputs& in, platform::Nanos elapsed) {
  const host::ModuleStats& stats = *in.stats;
  const host::Snapshot& snap = *in.snapshot;
  w.key("health").begin_object();
  w.key("pinned").boolean(in.pinned);
  w.key("uptimeSeconds").number(base::to_seconds(elapsed), 1);
  // Without a running server, generation and listeningPort are null and openConnections is zero.
  w.key("generation").opt_uint(in.server ? std::optional<std::uint64_t>(in.server->generation) : std::nullopt);
  w.key("listeningPort").opt_uint(in.server ? in.server->listening_port : std::nullopt);
  w.key("openConnections").integer(in.server ? in.server->open_connections : 0);
  w.key("error").opt_text(base::opt_view(in.server_error));
  w.key("frames").integer(stats.mission_frames.load(std::memory_order_relaxed));
  cost_members(w, "hookCostMicrosMean", "hookCostMicrosMaxRecent", stats.hook_cost, elapsed);
  w.key("snapshot").integer(snap.sequence);
  w.key("aircraft").integer(snap.aircraft.size());
  w.key("neutrals").integer(snap.neutrals.size());
  w.key("requests").integer(stats.requests.load(std::memory_order_relaxed));
  w.key("rejected").integer(stats.rejected.load(std::memory_order_relaxed));
  w.key("lastPanic").opt_text(base::opt_view(in.last_panic));
  w.end_object();
}

}  // namespace

ServerFacts server_facts(const http::Server& server) {
  ServerFacts facts;
  facts.generation = server.generation;
  // The port is reported only while `running` reads true; otherwise listening_port stays empty and
  // is written as null.
  if (server.running.load(std::memory_order_relaxed)) facts.listening_port = server.port;
  facts.open_connections = server.open_connections.load(std::memory_order_relaxed);
  facts.lan_enabled = server.lan_mode.kind != http::LanModeKind::off;
  return facts;
}

LanFacts lan_facts(const http::LanState& state) {
  LanFacts facts;
  if (state.address) facts.address = state.address->to_string();
  facts.error = state.error;
  return facts;
}

std::string status_json(const StatusInputs& in) {
  const host::ModuleStats& stats = *in.stats;
  const host::Snapshot& snap = *in.snapshot;
  const platform::Nanos elapsed = base::since_origin(in.now);
  const streams::RegistryFacts& streams = in.mesh.streams;
  std::string out;
  out.reserve(kStatusBytes + kStreamBytes * (streams.open.size() + streams.recent.size()));
  base::JsonWriter w(out);
  // The head leaves its object open, so the members that follow join that object, and the
  // end_object below closes it.
  mission_json(w, stats, snap, in.now);
  server_and_mission(w, snap);

  w.key("export").begin_object();
  w.key("frames").integer(stats.export_frames.load(std::memory_order_relaxed));
  cost_members(w, "costMicrosMean", "costMicrosMaxRecent", stats.export_cost, elapsed);
  w.end_object();

  lan_object(w, in);
  health_object(w, in, elapsed);
  w.key("mesh");
  mesh_object(w, in.mesh, in.now);
  w.end_object();
  return out;
}

}  // namespace qm::routes
