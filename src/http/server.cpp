/*
 * Implements the shared Server record's locked accessors and setters, and the two thread starters.
 * The LAN state and the error text each sit behind their own mutex. Readers either wait for it or
 * only try it and report busy, and writers hold it just long enough to store one value.
 * start_server_threads spawns the server thread and then a LAN thread only in the automatic and
 * address modes. spawn_wake_thread hands a one-shot connection attempt to the launcher.
 */
#include "http/server.hpp"

#include "base/fault.hpp"
#include "platform/launcher.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace qm::http {

namespace {
// The wake thread's one connection attempt waits at most this long.
constexpr platform::Nanos kWakeConnectLimit = 1s;
}  // namespace

// Error texts are compared by their bytes, not by pointer, so storing a fresh copy of the same
// message counts as equal and does not bump the change counter.
bool operator==(const LanState& a, const LanState& b) {
  if (a.address != b.address) return false;
  if (static_cast<bool>(a.error) != static_cast<bool>(b.error)) return false;
  return !a.error || *a.error == *b.error;
}

// peers is built from config, which works only because config is declared before peers and so is
// initialised first.
Server::Server(std::uint16_t port_, std::uint64_t generation_, LanMode lan_mode_, const ServerWiring& wiring)
    : port(port_),
      generation(generation_),
      lan_mode(std::move(lan_mode_)),
      routes(wiring.routes),
      counters(wiring.counters),
      peers(config, platform::monotonic_now()),
      lan_changes_(wiring.lan_changes) {
  // In mode error the LAN state carries the settings' text from the first moment.
  if (lan_mode.kind == LanModeKind::error) lan_state_.error = lan_mode.error;
}

// On a failed take the caller gets busy instead of a copy; the copy is made while the lock is
// held.
platform::Tried<LanState> Server::lan_state(platform::LockWait how) const {
  platform::UniqueLock guard(lan_lock_, std::defer_lock);
  if (!guard.take(how)) return platform::busy();
  return lan_state_;
}

platform::Tried<std::shared_ptr<const std::string>> Server::error_text(platform::LockWait how) const {
  platform::UniqueLock guard(error_lock_, std::defer_lock);
  if (!guard.take(how)) return platform::busy();
  return error_text_;
}

LanState Server::lan_state() const {
  platform::MutexLock guard(lan_lock_);
  return lan_state_;
}

std::shared_ptr<const std::string> Server::error_text() const {
  platform::MutexLock guard(error_lock_);
  return error_text_;
}

// The comparison and the store happen under one lock. The counter is bumped after the lock is
// released.
bool Server::set_lan_state(LanState next) {
  {
    platform::MutexLock guard(lan_lock_);
    if (lan_state_ == next) return false;
    lan_state_ = std::move(next);
  }
  lan_changes_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Server::set_error(std::string_view text) {
  // The shared text is built before the lock is taken, so the lock only covers the pointer move.
  // Readers that already hold the old text keep it.
  base::SharedText shared = base::make_text(std::string(text));
  platform::MutexLock guard(error_lock_);
  error_text_ = std::move(shared);
}

void spawn_wake_thread(const platform::SocketAddressV4& to) {
  try {
    (void)platform::launch([to] {
      (void)platform::spawn_thread("quillmarsh-exporter-wake", platform::Priority::normal, [to] {
        // Exceptions are caught inside the thread body so none escapes the thread; the message is
        // dropped.
        try {
          (void)platform::connect_tcp(to, kWakeConnectLimit);  // connected or not, the socket is closed at once
        } catch (...) {
          (void)base::caught_message();
        }
      });
    });
  } catch (...) {
    (void)base::caught_message();  // a wake thread that cannot start is ignored
  }
}

// Each lambda captures the shared_ptr by copy, so every thread owns a reference that keeps the
// server alive.
void start_server_threads(const std::shared_ptr<Server>& server, const platform::SpawnThread& spawn) {
  if (auto started = spawn("quillmarsh-exporter", platform::Priority::below_normal,
                           [server] { run_server_thread(server); });
      !started) {
    // A failed server thread does not stop the LAN thread from being tried.
    set_server_error(*server, "could not start the server thread: " + started.error());
  }
  const LanMode& lan = server->lan_mode;
  // The off and error modes start no LAN thread.
  if (lan.kind != LanModeKind::automatic && lan.kind != LanModeKind::address) return;
  const platform::Result<void, std::string> started =
      lan.kind == LanModeKind::automatic
          ? spawn("quillmarsh-exporter-lan", platform::Priority::below_normal, [server] { run_lan_thread(server); })
          : spawn("quillmarsh-exporter-lan", platform::Priority::below_normal,
                  [server, a = lan.address] { run_lan_thread_fixed(server, a); });
  // set_lan_state also bumps the LAN change counter, so the failure shows up as a state change.
  if (!started) set_lan_state(*server, LanState::not_listening("could not start the LAN thread: " + started.error()));
}

}  // namespace qm::http
