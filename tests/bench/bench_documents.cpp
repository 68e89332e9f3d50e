// Prints, for 100, 1000 and 5000 aircraft: the time to build the /v1/aircraft answer (document and
// header block, as a connection sends it) with a cold and a warm array cache; the time a client on 127.0.0.1 waits for the whole /v1/aircraft answer
// of a running server, right after a publication (the array is built) and again (cached); and the
// cost that a `frame_end` publication of that many units adds to the host's frame. Then the status
// document as the host's `status` builds it (every lock only tried) and as GET /v1/status does
// (every lock waited for), with a fitted projection, the terrain work state, four open streams and
// eight ended ones: its time and the heap blocks one document allocates. Medians.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "host/host_state.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/socket.hpp"
#include "http/answer.hpp"
#include "http/server.hpp"
#include "geo/tm.hpp"
#include "routes/context.hpp"
#include "routes/status_gather.hpp"
#include "routes/unit_documents.hpp"
#include "streams/registry.hpp"
#include "map_anchors.hpp"

// Every heap block the program allocates is counted (the status figures report them per document).
// On Windows the module's own operator new serves every thread (its heap of each side), so there
// nothing is counted and the figure reads 0.
namespace {
std::atomic<std::uint64_t> heap_blocks{0};

#if !defined(_WIN32)
// Out of line, so that the compiler does not pair an inlined free with the operator new it sees.
[[gnu::noinline]] void* take_block(std::size_t size) {
  heap_blocks.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void give_block(void* block) noexcept { std::free(block); }
#endif
}  // namespace

#if !defined(_WIN32)
void* operator new(std::size_t size) { return take_block(size); }
void operator delete(void* block) noexcept { give_block(block); }
void operator delete(void* block, std::size_t) noexcept { give_block(block); }
#endif

using namespace qm;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kOrigin = "Access-Control-Allow-Origin: http://localhost:5173\r\nVary: Origin\r\n";

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median of the measured times (robust against a loaded machine).
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

host::UnitRecord aircraft(std::uint64_t id) {
  host::UnitRecord u;
  u.id = id;
  u.t = 1234.5 + static_cast<double>(id) * 0.01;
  u.levels = {1, 1 + static_cast<std::uint32_t>(id % 2), 6, 3};
  u.coalition = static_cast<std::uint8_t>(id % 3);
  u.human = id % 7 == 0;
  u.type = base::make_text("FA-18C_hornet");
  u.name = base::make_text("Enfield 1-" + std::to_string(id));
  u.group = base::make_text("Enfield " + std::to_string(id / 4));
  u.lat = 41.5 + static_cast<double>(id) * 1e-4;
  u.lon = 42.25 - static_cast<double>(id) * 1e-4;
  u.alt = 3000.0 + static_cast<double>(id);
  u.ground = 180.0 + static_cast<double>(id % 100);
  u.heading = static_cast<double>(id % 3600) / 10.0;
  return u;
}

host::LuaState mission_state(std::size_t count) {
  host::LuaState state;
  host::MissionInfo info;
  info.server_name = base::make_text(std::string(host::kOwnServerName));
  info.mission_name = base::make_text("Benchmark");
  info.theatre = base::make_text("Caucasus");
  info.on_own_server = true;
  // The anchors of a transverse Mercator map, so that the status shows a fitted projection.
  const geo::TmParams tm{33.0, 0.9996, -4998765.4321, 123456.789};
  info.anchors = test::tm_anchors(tm);
  state.mission = info;
  state.self_id = 1;
  for (std::size_t i = 1; i <= count; ++i) state.aircraft.emplace(i, aircraft(i));
  return state;
}

// The route's answer, as a connection sends it.
http::Answer answer_of(routes::UnitDocument document) {
  return http::respond_json(document.prefix, std::move(document.array), document.suffix, kOrigin);
}

// One GET /v1/aircraft over a new connection, read to the end: microseconds and bytes received.
std::pair<double, std::size_t> fetch_aircraft(std::uint16_t port) {
  const auto start = Clock::now();
  auto connected = platform::connect_tcp({platform::kIpv4Loopback, port}, 1s);
  if (!connected.ok()) return {-1.0, 0};
  const platform::Socket socket = std::move(connected).value();
  const std::string request = "GET /v1/aircraft HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: http://localhost:5173\r\n\r\n";
  platform::send(socket, request.data(), request.size());
  (void)platform::set_receive_timeout(socket, 5s);
  static char buffer[1 << 16];
  std::size_t received = 0;
  for (;;) {
    const platform::IoResult got = platform::receive(socket, buffer, sizeof buffer);
    if (got.status != platform::IoResult::Status::ok) break;
    received += got.bytes;
  }
  return {micros_since(start), received};
}

// A free loopback port (bound once, then released).
std::uint16_t free_port() {
  const auto probe = platform::listen_tcp({platform::kIpv4Loopback, 0});
  if (!probe.ok()) return 0;
  const auto local = platform::local_address(*probe);
  return local ? local->port : 0;
}

// The status document of the published snapshot, `rounds` times each way: medians and bytes.
void status_figures(routes::Context& context, const http::Server& server) {
  (void)context.terrain.make_state();
  streams::StreamRegistry& registry = context.streams;
  for (int i = 0; i < 12; ++i) {
    const std::uint64_t id = registry.stream_open("page-" + std::to_string(i), i % 2 == 0, std::nullopt,
                                                  streams::new_stream_control(), platform::monotonic_now());
    registry.stream_update(id, 3, 12345, "meshing", 2, 5);
    if (i < 8) registry.stream_ended(id, streams::EndReason::replaced, platform::monotonic_now());
  }
  const host::SnapshotRef published = context.snapshots.current();
  const routes::StatusSources sources = status_sources(context);
  const int rounds = 2000;
  for (const platform::LockWait policy : {platform::LockWait::try_only, platform::LockWait::wait}) {
    std::vector<double> times;
    std::uint64_t blocks = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      const std::uint64_t blocks_before = heap_blocks.load(std::memory_order_relaxed);
      const auto start = Clock::now();
      const auto document = gather_status_document(policy, sources, &server, published, std::nullopt);
      times.push_back(micros_since(start));
      blocks = heap_blocks.load(std::memory_order_relaxed) - blocks_before;
      if (!document) std::printf("warning: the status answered busy\n");
      else bytes = document->size();
    }
    std::printf("status %-9s %10.2f us %8zu bytes %6llu heap blocks\n",
                policy == platform::LockWait::try_only ? "try-only" : "waiting", median(times), bytes,
                static_cast<unsigned long long>(blocks));
  }
}

}  // namespace

int main() {
  (void)platform::ensure_sockets();
  const std::uint16_t port = free_port();
  // The bench's own records, with the route table of its server; never destroyed, as the module's
  // (detached connection threads may still use them).
  routes::Context& context = *new routes::Context();
  auto server = std::make_shared<http::Server>(port, 1, http::LanMode{}, context.server_wiring());
  std::thread server_thread([server] { run_server_thread(server); });
  while (!server->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  host::ModuleStats& stats = context.stats;
  stats.mission_frames = 100;
  stats.last_mission_frame = base::stamp_now();

  std::printf("%8s %14s %14s %10s %16s %16s %16s\n", "aircraft", "cold build us", "cache hit us", "bytes",
              "publication us", "GET fresh us", "GET cached us");
  for (const std::size_t count : {100u, 1000u, 5000u}) {
    const int rounds = count >= 5000 ? 40 : 200;
    host::LuaState state = mission_state(count);

    // Publication: what `frame_end` adds when the state changed (the snapshot built and swapped in).
    std::vector<double> publication;
    for (int i = 0; i < rounds; ++i) {
      state.changed = true;
      state.publish_now = true;
      const auto start = Clock::now();
      context.snapshots.publish_if_due(state, platform::monotonic_now());
      publication.push_back(micros_since(start));
    }
    const host::SnapshotRef published = context.snapshots.current();

    std::vector<double> cold, warm;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      routes::ListCache cache;
      auto start = Clock::now();
      const http::Answer first = answer_of(aircraft_route(stats, *published, platform::monotonic_now(), cache));
      cold.push_back(micros_since(start));
      start = Clock::now();
      const http::Answer second = answer_of(aircraft_route(stats, *published, platform::monotonic_now(), cache));
      warm.push_back(micros_since(start));
      bytes = second.size();
    }

    // Over HTTP: the first request after a publication builds the array, the second shares it.
    // Requests are spaced so that the per-peer connection rate never refuses one.
    std::vector<double> fresh_get, cached_get;
    for (int i = 0; i < 10; ++i) {
      state.changed = true;
      state.publish_now = true;
      context.snapshots.publish_if_due(state, platform::monotonic_now());
      for (std::vector<double>* times : {&fresh_get, &cached_get}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const auto [micros, received] = fetch_aircraft(port);
        // (The document head's numbers may be a few digits shorter than in the timed answer.)
        if (received + 16 < bytes) std::printf("warning: a short answer of %zu bytes\n", received);
        times->push_back(micros);
      }
    }
    std::printf("%8zu %14.1f %14.1f %10zu %16.1f %16.1f %16.1f\n", count, median(cold), median(warm), bytes,
                median(publication), median(fresh_get), median(cached_get));
  }
  status_figures(context, *server);
  server->stop.store(true);
  http::spawn_wake_thread({platform::kIpv4Loopback, port});
  server_thread.join();
  return 0;
}
