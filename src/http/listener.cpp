#include "http/listener.hpp"

#include <string>

#include "base/fault.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "http/answer.hpp"
#include "http/connection.hpp"
#include "http/request_head.hpp"
#include "http/request_rules.hpp"
#include "http/retry_after.hpp"
#include "http/server.hpp"
#include "http/slots.hpp"
#include "platform/time.hpp"

namespace qm::http {

namespace {

// Accepts wait this long at most, so the loop sees its stop flags even without a wake connection.
constexpr platform::Nanos kAcceptWait = 100ms;
constexpr platform::Nanos kAcceptErrorPause = 50ms;
// Ends the loop only in LAN mode; the loopback loop keeps pausing and retrying after any number of
// errors.
constexpr int kLanAcceptErrorLimit = 20;

bool stopping(const Server& server, const std::atomic<bool>& stop_flag) {
  return stop_flag.load(std::memory_order_acquire) || server.stop.load(std::memory_order_acquire);
}

std::optional<PeerAddress> peer_address(const platform::PeerIp& ip) {
  switch (ip.family) {
    case platform::PeerIp::Family::ipv4: {
      // Packs the four bytes big-endian into a host-order value: bytes 192,168,1,5 give
      // 0xC0A80105.
      const std::uint32_t value = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                                  (std::uint32_t{ip.bytes[2]} << 8) | ip.bytes[3];
      return PeerAddress::ipv4(value);
    }
    case platform::PeerIp::Family::ipv6:
      return PeerAddress::ipv6(ip.bytes);
    // Any other family yields no peer, which the accept loop counts as an accept error.
    case platform::PeerIp::Family::other:
      break;
  }
  return std::nullopt;
}

// What a connection thread takes over; given back (slot and socket) when the thread never starts.
struct Handover {
  ConnectionSlot slot;
  platform::Socket socket;
};

}  // namespace

void answer_busy(Server& server, platform::Socket socket) {
  server.counters.rejected.fetch_add(1, std::memory_order_relaxed);
  // Without non-blocking mode the peer gets no answer at all; the rejection is already counted.
  if (!platform::set_nonblocking(socket, true)) return;
  char buffer[4096];
  const platform::IoResult got = platform::receive(socket, buffer, sizeof buffer);
  // A read that fails or would block leaves an empty head, so no Origin header is added.
  const std::size_t length = got.status == platform::IoResult::Status::ok ? got.bytes : 0;
  std::string extra;
  const HeadParse parse = parse_request_head(std::string_view(buffer, length));
  if (parse.outcome == HeadOutcome::complete) {
    const OriginResult origin = origin_check(parse.head);
    if (origin.kind == OriginResult::Kind::allowed) extra = origin.header_text;
  }
  extra += retry_after_line(kRetryAfterMoment);
  const std::string answer = format_answer(503, "Service Unavailable", kContentTypeText, "busy, try again", extra);
  (void)platform::send(socket, answer.data(), answer.size());
  platform::shutdown_send(socket);
}

void accept_loop(const std::shared_ptr<Server>& server, const platform::Socket& listener,
                 const std::atomic<bool>& stop_flag, bool lan_mode) {
  int errors = 0;
  while (!stop_flag.load(std::memory_order_acquire)) {
    if (server->stop.load(std::memory_order_acquire)) return;
    platform::Accepted accepted = platform::accept_tcp(listener, kAcceptWait);
    // A 100 ms timeout only loops back to the flag checks.
    if (accepted.status == platform::Accepted::Status::timed_out) continue;
    const std::optional<PeerAddress> peer =
        accepted.status == platform::Accepted::Status::accepted ? peer_address(accepted.peer) : std::nullopt;
    if (!peer) {
      accepted.socket.close();
      if (++errors >= kLanAcceptErrorLimit && lan_mode) return;
      platform::sleep_for(kAcceptErrorPause);
      continue;
    }
    errors = 0;
    // Checked again after the accept, so a connection accepted while stopping, such as the wake
    // connection, is dropped rather than served.
    if (stopping(*server, stop_flag)) return;
    if (!peer->may_connect()) {
      server->counters.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;  // closed without an answer
    }
    if (server->peers.admit(*peer, platform::monotonic_now(), server->open_connections) == Admission::busy) {
      answer_busy(*server, std::move(accepted.socket));
      continue;
    }
    // The lambda captures only the shared pointer and moves slot and socket out when it runs.
    auto handover = std::make_shared<Handover>(Handover{ConnectionSlot(server, *peer), std::move(accepted.socket)});
    const platform::Result<void, std::string> started = platform::spawn_thread(
        "quillmarsh-exporter-connection", platform::Priority::below_normal,
        [handover] { serve_connection(std::move(handover->slot), std::move(handover->socket)); });
    if (!started) server->counters.rejected.fetch_add(1, std::memory_order_relaxed);
  }
}

platform::Socket bind_loopback(Server& server, platform::Clock& clock) {
  // The deadline is fixed once. With the 10 s limit and 100 ms pauses, an address in use is tried
  // about 100 times.
  const platform::Instant deadline = saturating_add(clock.now(), kBindRetryLimit);
  while (true) {
    // Checked before every attempt, so a stop during the retries ends with no socket and no error
    // text.
    if (server.stop.load(std::memory_order_acquire)) return platform::Socket();
    platform::Result<platform::Socket, platform::NetError> listener =
        platform::listen_tcp(platform::SocketAddressV4{platform::kIpv4Loopback, server.port});
    if (listener) return std::move(listener).value();
    const platform::NetError& error = listener.error();
    if (error.address_in_use() && clock.now() < deadline) {
      clock.sleep(kBindRetryPause);
      continue;
    }
    set_server_error(server, "bind 127.0.0.1:" + std::to_string(server.port) + ": " + error.text);
    return platform::Socket();
  }
}

void run_server_thread(std::shared_ptr<Server> server) {
  try {
    platform::Socket listener = bind_loopback(*server, platform::system_clock());
    // An empty socket means the bind failed or the server stopped; `running` was never set.
    if (!listener) return;
    server->running.store(true, std::memory_order_release);
    // A fault inside the loop clears `running` and leaves a server error text. A fault outside it,
    // as in the bind, only clears `running`.
    try {
      accept_loop(server, listener, server->stop, false);
    } catch (...) {
      (void)base::caught_message();
      server->running.store(false, std::memory_order_release);
      set_server_error(*server, "the server thread panicked");
      return;
    }
    server->running.store(false, std::memory_order_release);
  } catch (...) {
    (void)base::caught_message();
    server->running.store(false, std::memory_order_release);
  }
}

}  // namespace qm::http
