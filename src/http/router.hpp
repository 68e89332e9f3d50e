#pragma once
// From a parsed request head to its answer: the Host rule, the Origin rule, the method rule and
// the routing of the five paths through a server's route table.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "http/answer.hpp"
#include "http/request_head.hpp"
#include "http/request_rules.hpp"
#include "http/slots.hpp"
#include "platform/time.hpp"

namespace qm::http {

// The request statistics a server's transport and router write: counters that the layer above keeps
// for the whole module (the statistics fields of those names) and lends to every server.
struct RequestCounters {
  std::atomic<std::uint64_t>& requests;
  std::atomic<std::uint64_t>& rejected;
  std::atomic<std::uint64_t>& last_request;  // stamp: ns since the clock origin + 1
};

// What a route sees of its request.
struct RouteRequest {
  std::string_view query;           // the target after the first "?" (empty when none)
  const OriginResult& origin;       // the Origin rule's result
  platform::Instant now;                      // one instant taken when the request was routed
};

// A stream that takes a connection's socket over once its route is done (a mesh stream): the route
// opened it ready to run, and the connection runs it on its own thread.
class OpenedStream {
 public:
  virtual ~OpenedStream() = default;
  // Runs the stream on the connection's socket to its end; true when the socket is then to be
  // closed gracefully, false when at once.
  virtual bool run(ConnectionSlot& connection, platform::Socket& socket) = 0;
};

// What a request comes to: the answer to send, or a stream that takes the socket over (then
// `answer` is empty: the stream sends its own head).
struct Routed {
  Answer answer;
  std::unique_ptr<OpenedStream> stream;
};

// The routes a server answers its five paths with. A server is made with its table and its
// connections ask it for the table; the layer above http implements it (routes/route_table.hpp).
// Each route returns the whole answer to send; the mesh route may instead open a stream, which the
// connection then runs.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  virtual Answer status(ConnectionSlot& connection, const RouteRequest& request) const = 0;
  virtual Answer aircraft(ConnectionSlot& connection, const RouteRequest& request) const = 0;
  virtual Answer neutrals(ConnectionSlot& connection, const RouteRequest& request) const = 0;
  virtual Answer terrain(ConnectionSlot& connection, const RouteRequest& request) const = 0;
  virtual Routed mesh(ConnectionSlot& connection, const RouteRequest& request) const = 0;
};

// Where the request arrived: the server's port and the accepting socket's local IPv4 address as
// printed (absent when it could not be read).
struct ListenerFacts {
  std::uint16_t port = 0;
  std::optional<std::string> local_ipv4_text;
};

// Requests += 1 and the last-request stamp := now (ns since the clock origin + 1).
void stamp_request(const RequestCounters& counters);

// What a complete request head on the connection comes to: the answer of the rules or of its route,
// or the stream its route opened.
Routed answer_request(const RequestHead& head, const ListenerFacts& facts, const RequestCounters& counters,
                      const RouteTable& routes, ConnectionSlot& connection, platform::Instant now);

}  // namespace qm::http
