/*
 * Serves one connection on its own thread: `serve_connection` wraps `serve`, which reads one
 * request head through a `SocketPort`, routes it, and either sends the answer or hands the socket
 * to a stream the route opened. `SocketPort` maps the platform socket's results onto the
 * `ReceiveResult` and `Sent` kinds that the head reader, `send_answer` and `close_gracefully` loop
 * on. Each sending or draining loop fixes one deadline from the port's clock up front, so every
 * single receive or send waits only the time still left.
 */
#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "base/fault.hpp"
#include "http/head_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/time.hpp"

namespace qm::http {

namespace {

void serve(ConnectionSlot& slot, platform::Socket& socket) {
  Server& server = slot.server();
  // The socket must block so the per-call time-outs govern the waits; if that cannot be set, the
  // connection ends unanswered and is still closed by `serve_connection`.
  if (!platform::set_nonblocking(socket, false)) return;
  (void)platform::set_nodelay(socket);
  ListenerFacts facts;
  facts.port = server.port;
  // The local address text stays empty when the lookup fails.
  if (const auto local = platform::local_address(socket)) facts.local_ipv4_text = local->address.to_string();

  SocketPort port(socket, platform::system_clock());
  const HeadRead read = read_request_head(port, server.config, port.now(), server.counters.rejected);
  if (!read) {
    // Only the 431 and 400 failures carry an answer; time-outs, failed receives and a closed peer
    // end the connection silently.
    if (read.error().answer) send_answer(port, Answer(*read.error().answer), kAnswerSendTime);
    return;
  }
  Routed routed = answer_request(*read, facts, server.counters, server.routes, slot, platform::monotonic_now());
  if (routed.stream) {
    // The mesh route opened a stream: it takes the socket over and runs here to its end.
    if (routed.stream->run(slot, socket)) {
      close_gracefully(port);
    } else {
      socket.close();
    }
    return;
  }
  send_answer(port, routed.answer, kAnswerSendTime);
}

}  // namespace

ReceiveResult SocketPort::receive(char* buffer, std::size_t length, platform::Nanos timeout) {
  // The time-out is set before every receive because each call carries its own remaining time.
  if (!platform::set_receive_timeout(socket_, timeout)) return {ReceiveResult::Kind::setup_failed, 0};
  const platform::IoResult got = platform::receive(socket_, buffer, length);
  using S = platform::IoResult::Status;
  switch (got.status) {
    case S::ok: return {ReceiveResult::Kind::data, got.bytes};
    case S::closed:
    case S::shut_down: return {ReceiveResult::Kind::closed, 0};
    case S::interrupted: return {ReceiveResult::Kind::interrupted, 0};
    default: return {ReceiveResult::Kind::failed, 0};
  }
}

ConnectionPort::Sent SocketPort::send(std::span<const std::string_view> parts, platform::Nanos timeout) {
  if (!platform::set_send_timeout(socket_, timeout)) return {Sent::Kind::failed, 0};
  const platform::IoResult sent = platform::send_parts(socket_, parts);
  using S = platform::IoResult::Status;
  if (sent.status == S::interrupted) return {Sent::Kind::interrupted, 0};
  // A zero-byte send counts as failed, so `send_answer` cannot loop without progress.
  if (sent.status != S::ok || sent.bytes == 0) return {Sent::Kind::failed, 0};
  return {Sent::Kind::sent, sent.bytes};
}

void send_answer(ConnectionPort& port, const Answer& answer, platform::Nanos limit) {
  const platform::Instant deadline = saturating_add(port.now(), limit);
  // A null shared text becomes an empty view, which the loop skips like any finished part.
  std::array<std::string_view, 3> parts{answer.text, answer.shared ? std::string_view(*answer.shared) : "",
                                        answer.tail};
  std::size_t first = 0;  // the first part with bytes left
  while (true) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) break;
    const platform::Nanos left = saturating_sub(deadline, port.now());
    // A spent deadline closes at once, without the graceful drain.
    if (left == platform::Nanos::zero()) {
      port.close();
      return;
    }
    const ConnectionPort::Sent sent = port.send(std::span(parts).subspan(first), left);
    // An interrupted send is retried with the time left recomputed.
    if (sent.kind == ConnectionPort::Sent::Kind::interrupted) continue;
    if (sent.kind != ConnectionPort::Sent::Kind::sent) {
      port.close();
      return;
    }
    std::size_t done = sent.bytes;
    // With parts of 100, 50 and 10 bytes, a send of 120 empties the text and leaves 30 bytes of
    // the shared part; the next pass starts there.
    for (std::size_t i = first; i < parts.size() && done > 0; ++i) {
      const std::size_t n = std::min(done, parts[i].size());
      parts[i].remove_prefix(n);
      done -= n;
    }
  }
  close_gracefully(port);
}

void close_gracefully(ConnectionPort& port) {
  port.shutdown_send();
  const platform::Instant deadline = saturating_add(port.now(), kDrainTime);
  char sink[1024];
  while (true) {
    const platform::Nanos left = saturating_sub(deadline, port.now());
    if (left == platform::Nanos::zero()) break;
    const ReceiveResult got = port.receive(sink, sizeof sink, left);
    // Closed, failed and setup_failed end the drain; data and interrupted keep reading until the
    // deadline.
    if (got.kind != ReceiveResult::Kind::data && got.kind != ReceiveResult::Kind::interrupted) break;
  }
  port.close();
}

void serve_connection(ConnectionSlot slot, platform::Socket socket) noexcept {
  try {
    serve(slot, socket);
  } catch (...) {
    (void)base::caught_message();
  }
  // These run on every path, exceptions included, so the slot always comes back.
  socket.close();
  slot.release();
}

}  // namespace qm::http
