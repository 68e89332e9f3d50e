/*
 * Turns a complete request head into a Routed result by applying the rules in a fixed order: Host
 * (421), a refused Origin (403), method (405), and then the path. Rejections go through
 * respond_status or respond_text with counters.rejected. Answered paths add to counters.requests,
 * and only the terrain, aircraft and neutrals routes also update the last-request stamp. Only the
 * mesh route can hand back a stream; every other branch returns a null stream.
 */
#include "http/router.hpp"

#include "base/clock.hpp"
#include "base/shared_text.hpp"
#include "http/answer.hpp"

namespace qm::http {

namespace {

constexpr std::string_view kOriginRequired = "game data is served to pages: an allowed Origin header is required";

}  // namespace

// Relaxed ordering is enough because each counter is read on its own, and no other memory is
// published through it.
void stamp_request(const RequestCounters& counters) {
  counters.requests.fetch_add(1, std::memory_order_relaxed);
  counters.last_request.store(base::stamp_now(), std::memory_order_relaxed);
}

Routed answer_request(const RequestHead& head, const ListenerFacts& facts, const RequestCounters& counters,
                      const RouteTable& routes, ConnectionSlot& connection, platform::Instant now) {
  const std::optional<std::string_view> local = base::opt_view(facts.local_ipv4_text);
  if (!host_rule_passes(head, facts.port, local)) {
    // The Host rule runs before the Origin rule, so a 421 never carries the allow-origin lines.
    return {respond_status(counters.rejected, 421, "Misdirected Request", ""), nullptr};
  }
  const OriginResult origin = origin_check(head);
  if (origin.kind == OriginResult::Kind::refused) {
    return {respond_status(counters.rejected, 403, "Forbidden", ""), nullptr};
  }
  const bool allowed = origin.kind == OriginResult::Kind::allowed;
  // The comparison is case-sensitive and admits only GET. Because it comes after the Origin rule,
  // an allowed origin still gets its lines on the 405.
  if (head.method != "GET") {
    return {respond_status(counters.rejected, 405, "Method Not Allowed", origin.header_text), nullptr};
  }

  const std::string_view target = head.target;
  const std::size_t question = target.find('?');
  // For "/v1/terrain?x=1" the path is "/v1/terrain" and the query is "x=1". With no '?', npos
  // makes the path the whole target and the query empty.
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const RouteRequest request{query, origin, now};

  // Status is answered even without an Origin header (kind none). It is counted but does not
  // update the last-request stamp.
  if (path == "/v1/status") {
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    return {routes.status(connection, request), nullptr};
  }
  if (path != "/v1/mesh" && path != "/v1/terrain" && path != "/v1/aircraft" && path != "/v1/neutrals") {
    return {respond_status(counters.rejected, 404, "Not Found", origin.header_text), nullptr};
  }
  // A refused Origin has already returned above, so this branch is only reached when the Origin
  // header is absent; the data routes require one.
  if (!allowed) return {respond_text(counters.rejected, 403, "Forbidden", kOriginRequired, ""), nullptr};
  // Every data route but the mesh route stamps the request.
  if (path == "/v1/mesh") {
    counters.requests.fetch_add(1, std::memory_order_relaxed);
    // Returns the route's Routed unchanged, so a stream it opened reaches the connection.
    return routes.mesh(connection, request);
  }
  stamp_request(counters);
  if (path == "/v1/terrain") return {routes.terrain(connection, request), nullptr};
  if (path == "/v1/aircraft") return {routes.aircraft(connection, request), nullptr};
  return {routes.neutrals(connection, request), nullptr};
}

}  // namespace qm::http
