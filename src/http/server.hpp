#pragma once
// One running HTTP server: the record that its listener threads, connection threads and mesh
// streams share by reference count, the fixed limits every server carries, and the helpers that
// change its error text and LAN state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_text.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "platform/time.hpp"
#include "http/peer_table.hpp"
#include "http/router.hpp"
#include "platform/mutex.hpp"

namespace qm::http {

// The fixed limits of a server: a constant copied into every `Server`; no setting changes them.
struct ServerConfig {
  std::uint64_t max_connections = 20;
  std::uint64_t loopback_reserve = 4;
  std::uint64_t connections_per_peer = 8;
  std::uint64_t terrain_requests_per_peer = 2;
  std::uint64_t head_bytes = 16384;
  std::uint64_t head_reads = 16;
  double point_rate = 2000.0;
  double point_burst = 4000.0;
  double connection_rate = 20.0;
  double connection_burst = 40.0;
  double lan_rate = 100.0;
  double lan_burst = 100.0;
  std::uint64_t max_streams = 6;
  std::uint64_t streams_per_peer = 2;
  std::uint64_t stream_connection_reserve = 2;
  platform::Nanos first_byte_timeout = 500ms;
  platform::Nanos head_timeout = 2s;
  platform::Nanos stream_beat = 1s;
  platform::Nanos stream_send_timeout = 10s;
  platform::Nanos conversion_timeout = 10s;
};

inline constexpr ServerConfig kServerConfig{};

// What the settings say about the LAN listener.
enum class LanModeKind : std::uint8_t {
  off = 0,        // no LAN listener
  automatic = 1,  // find this PC's private IPv4 address
  address = 2,    // listen on the given private IPv4 address
  error = 3,      // the settings are wrong: no LAN thread, the text says why
};

struct LanMode {
  LanModeKind kind = LanModeKind::off;
  platform::Ipv4Address address;               // mode address only
  std::shared_ptr<const std::string> error;    // mode error only
};

// What the LAN listener is doing. Listening: address set, no text. Not listening yet: neither.
// Not listening: text set, no address.
struct LanState {
  std::optional<platform::Ipv4Address> address;
  std::shared_ptr<const std::string> error;

  static LanState listening(platform::Ipv4Address a) { return LanState{a, nullptr}; }
  static LanState not_listening(std::string text) {
    return LanState{std::nullopt, base::make_text(std::move(text))};
  }
  static LanState not_listening_yet() { return LanState{}; }

  // Equal when both have the same address (or none) and the same text bytes (or none).
  friend bool operator==(const LanState& a, const LanState& b);
};

// What every server of the process is made with besides its settings: the route table its
// connections answer with, the module-wide request counters its transport counts into, and the LAN
// change counter its LAN state changes bump. All of them outlive every server (the process's
// context holds them; a test holds its own).
struct ServerWiring {
  const RouteTable& routes;
  RequestCounters counters;
  std::atomic<std::uint64_t>& lan_changes;
};

// Threads: `start` makes it on the host's thread and puts it in the server slot; the launcher, the
// server thread, the LAN thread, the accept threads, connection threads and mesh streams share it.
// The constants need no lock; the flags and counts are atomics; the peer table has its own locks; the
// LAN state and the error text each sit behind a lock that the host's `status` only tries (`try_*`)
// and the launcher and the server's threads wait for (held only to copy or store one reference). The order of the locks:
// src/concurrency.md.
class Server {
 public:
  Server(std::uint16_t port, std::uint64_t generation, LanMode lan_mode, const ServerWiring& wiring);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig config = kServerConfig;
  const std::uint16_t port;
  // The server generation after `start` bumped it (`CurrentServer::next_generation`; the status
  // document's "generation").
  const std::uint64_t generation;
  const LanMode lan_mode;

  // Set once when the server must stop; every loop of the server polls it. Release/acquire, though
  // only the stop itself is told through it.
  std::atomic<bool> stop{false};
  // True while the loopback listener is bound and its accept loop runs (a fact for the status,
  // which reads it relaxed).
  std::atomic<bool> running{false};

  // Admitted connections whose slot is alive, and mesh streams whose slot is alive. Checked and
  // changed under the peer lock, which orders them; the status reads them relaxed.
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> open_streams{0};

  // The routes its connections answer with.
  const RouteTable& routes;

  // The module-wide request counters: requests, rejections and the last request's stamp.
  const RequestCounters counters;

  // Per-peer counts and token buckets under the peer lock, with the LAN-wide bucket inside it.
  PeerTable peers;

  // Copies of the LAN state and of the error text; busy, when only trying, while the lock is held.
  platform::Tried<LanState> lan_state(platform::LockWait how) const;
  platform::Tried<std::shared_ptr<const std::string>> error_text(platform::LockWait how) const;

  // Waiting copies, for the server's own threads.
  LanState lan_state() const;
  std::shared_ptr<const std::string> error_text() const;

  // Stores a changed LAN state and bumps the LAN change counter of its wiring; an equal state
  // changes nothing. True when the state changed.
  bool set_lan_state(LanState next);
  // Stores the text as the server's error text, replacing any earlier one.
  void set_error(std::string_view text);

 private:
  friend struct TestAccess;

  std::atomic<std::uint64_t>& lan_changes_;
  mutable platform::Mutex lan_lock_;
  LanState lan_state_ QM_GUARDED_BY(lan_lock_);
  mutable platform::Mutex error_lock_;
  std::shared_ptr<const std::string> error_text_ QM_GUARDED_BY(error_lock_);
};

inline void set_server_error(Server& server, std::string_view text) { server.set_error(text); }
inline bool set_lan_state(Server& server, LanState next) { return server.set_lan_state(std::move(next)); }

// Has the launcher start the short-lived thread "quillmarsh-exporter-wake" (normal priority): one
// TCP connection attempt to `to` with a 1 s limit, its outcome dropped, so that a listener blocked
// in accept returns and sees its stop flag. Never waits, from any thread. A failure to start the
// thread is ignored.
void spawn_wake_thread(const platform::SocketAddressV4& to);

// Starts the server's threads with `spawn`: "quillmarsh-exporter" and, in the automatic and address
// LAN modes, "quillmarsh-exporter-lan", each with its own reference. A thread that cannot be started
// leaves its text on the server: the error text "could not start the server thread: {}", or the LAN
// state not listening with "could not start the LAN thread: {}". Run by the launcher for `start`
// (it waits for the server's locks, which the server's first threads may already hold); `start`
// runs it itself with a refusing spawn when there is no launcher, and so no thread that could hold
// them.
void start_server_threads(const std::shared_ptr<Server>& server,
                          const platform::SpawnThread& spawn = &platform::spawn_thread);

// The bodies of the server's threads, started by `start_server_threads`. Each holds its own reference.
void run_server_thread(std::shared_ptr<Server> server);
void run_lan_thread(std::shared_ptr<Server> server);
void run_lan_thread_fixed(std::shared_ptr<Server> server, platform::Ipv4Address address);

}  // namespace qm::http
