/*
 * Runs the LAN listener. Both entry points start `supervise`, which drives a `LanSupervisor`
 * through `ServerLanEnvironment`, the adapter that gives it the server's stop flag, the clock,
 * address lookup and listener startup. `start_lan_accept` binds the server's TCP port on the
 * chosen address and spawns an accept thread that owns the socket and raises the `LanListener`'s
 * stopped flag when its loop ends. `check_local_address` and `find_lan_address` supply the
 * addresses the supervisor asks for.
 */
#include "http/lan_listener.hpp"

#include <string>
#include <utility>

#include "base/fault.hpp"
#include "platform/clock.hpp"
#include "platform/local_address.hpp"
#include "platform/thread.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"

namespace qm::http {

namespace {

// Where the automatic mode asks the routing table about: TEST-NET-1, discard port. A UDP connect
// sends nothing.
constexpr platform::SocketAddressV4 kRouteProbe{platform::Ipv4Address::from_octets(192, 0, 2, 1), 9};

// The supervisor's world: this server, real sockets, threads and the monotonic clock.
class ServerLanEnvironment final : public LanEnvironment {
 public:
  ServerLanEnvironment(std::shared_ptr<Server> server, std::optional<platform::Ipv4Address> given)
      : server_(std::move(server)), given_(given) {}

  platform::Instant now() override { return platform::system_clock().now(); }
  void sleep(platform::Nanos d) override { platform::system_clock().sleep(d); }
  bool stopping() override { return server_->stop.load(std::memory_order_acquire); }
  WantedAddress wanted() override {
    // A given address is checked again on every call, so the result reflects the PC's addresses at
    // that moment; without one, the routing table decides.
    if (given_) return wanted_given(*given_, check_local_address(*given_));
    return find_lan_address();
  }
  platform::Result<void, std::string> check_local(platform::Ipv4Address address) override {
    return check_local_address(address);
  }
  void wake(const platform::SocketAddressV4& to) override { spawn_wake_thread(to); }
  StartedListener start_accept(platform::Ipv4Address address) override { return start_lan_accept(server_, address); }
  void set_state(LanState state) override { set_lan_state(*server_, std::move(state)); }

 private:
  std::shared_ptr<Server> server_;
  std::optional<platform::Ipv4Address> given_;
};

void supervise(std::shared_ptr<Server> server, std::optional<platform::Ipv4Address> given) {
  try {
    ServerLanEnvironment env(std::move(server), given);
    LanSupervisor supervisor(env);
    supervisor.run();
  } catch (...) {
    // The listeners still end with the server's stop flag, which their accept loops test too.
    (void)base::caught_message();
  }
}

}  // namespace

platform::Result<void, std::string> check_local_address(platform::Ipv4Address address) {
  // Whether a UDP socket can bind to the address serves as the test that the address belongs to
  // this PC.
  if (platform::can_bind_udp(address)) return {};
  return platform::failure(address.to_string() + " isn't an address of this PC at the moment");
}

// The wanted address is the source address the routing table picks for the probe.
WantedAddress find_lan_address() { return wanted_from_route(platform::route_source(kRouteProbe)); }

StartedListener start_lan_accept(const std::shared_ptr<Server>& server, platform::Ipv4Address address) {
  // The LAN listener uses the server's own port on the LAN address.
  const platform::SocketAddressV4 at{address, server->port};
  platform::Result<platform::Socket, platform::NetError> bound = platform::listen_tcp(at);
  if (!bound) return platform::failure("bind " + at.to_string() + ": " + bound.error().text);

  auto listener = std::make_shared<LanListener>(at);
  // The thread takes the socket over; when it never starts, the socket comes back and is closed here.
  auto handover = std::make_shared<platform::Socket>(std::move(bound).value());
  platform::Result<void, std::string> started;
  try {
    started = platform::spawn_thread(
        "quillmarsh-exporter-lan-accept", platform::Priority::below_normal,
        [server, handover, listener] { lan_accept_thread_main(server, std::move(*handover), listener); });
  } catch (...) {
    // An exception from starting the thread becomes a failure text, so the caller never sees a
    // throw.
    started = platform::failure(base::caught_message());
  }
  if (!started) return platform::failure("could not start the LAN accept thread: " + started.error());
  // The listener goes back to the supervisor, which can set its stop flag and watch its stopped
  // flag.
  return listener;
}

void lan_accept_thread_main(const std::shared_ptr<Server>& server, platform::Socket socket,
                            const std::shared_ptr<LanListener>& listener) {
  try {
    // The loop ends on the listener's own stop flag.
    accept_loop(server, socket, listener->stop, true);
  } catch (...) {
    (void)base::caught_message();
  }
  socket.close();
  // Stored with release after the close, so a thread that reads true with acquire also sees the
  // socket closed.
  listener->stopped.store(true, std::memory_order_release);
}

// Without a given address the supervisor uses the automatic mode, `find_lan_address`.
void run_lan_thread(std::shared_ptr<Server> server) { supervise(std::move(server), std::nullopt); }

void run_lan_thread_fixed(std::shared_ptr<Server> server, platform::Ipv4Address address) {
  // The fixed address is checked with `check_local_address` each time the supervisor asks what it
  // wants.
  supervise(std::move(server), address);
}

}  // namespace qm::http
