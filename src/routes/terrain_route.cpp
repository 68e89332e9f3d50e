/*
 * Answers a terrain height request in steps. It checks the mission state, parses the points and
 * fits the projection of the request's snapshot. It folds repeated points into one entry each and
 * fills their heights from the shared height cache under its lock. It asks the host, through the
 * page height queue, only for the uncached points near the map origin, within the queue's and the
 * peer's limits. It caches the answers only while the theatre is unchanged, then writes one height
 * per request point in request order.
 */
#include "routes/terrain_route.hpp"

#include <mutex>
#include <vector>

#include "platform/time.hpp"
#include "http/answer.hpp"
#include "http/retry_after.hpp"
#include "base/json.hpp"
#include "routes/document_head.hpp"
#include "http/server.hpp"
#include "http/slots.hpp"
#include "geo/projection.hpp"
#include "geo/terrain_points.hpp"
#include "platform/mutex.hpp"

namespace qm::routes {

namespace {

// The text of the 503 answer sent when the theatre changed or some points got no height in time.
constexpr std::string_view kNotAnswered = "not answered yet, try again";

// One distinct request point; `height` stays empty until the cache or the host supplies it, and
// stays empty for points outside the map range.
struct UniquePoint {
  geo::PointKey key;
  geo::LatLon point;
  std::optional<double> height;
};

// The request's points once each, by key, in order of first appearance, and where each request
// point went.
struct UniquePoints {
  std::vector<UniquePoint> uniques;
  // `position[i]` is the index into `uniques` of the i-th request point.
  std::vector<std::size_t> position;
};

// Example: the request points A, B, A give uniques [A, B] and position [0, 1, 0]. `emplace` keeps
// the first index for a repeated key, so the later A points at entry 0.
UniquePoints unique_points(const std::vector<geo::LatLon>& points) {
  UniquePoints out;
  base::HashMap<geo::PointKey, std::size_t> index;
  for (const geo::LatLon& p : points) {
    const geo::PointKey key = point_key(p);
    const auto [it, added] = index.emplace(key, out.uniques.size());
    if (added) out.uniques.push_back({key, p, std::nullopt});
    out.position.push_back(it->second);
  }
  return out;
}

void look_up_cached(HeightCache& cache, const base::SharedText& theatre, std::vector<UniquePoint>& uniques) {
  // Declared outside the locked block, so whatever the cache hands it outlives the guard and is
  // destroyed only after the lock is released.
  HeightCache::Discarded discarded;
  {
    platform::MutexLock guard(cache.lock);
    // The cache is brought to this request's theatre before any lookup, under the same lock as the
    // lookups.
    cache.reset_on_theatre(theatre, discarded);
    for (UniquePoint& u : uniques) u.height = cache.find(u.key);
  }
}

// The points to ask: not cached, and within 2000 km of the map origin.
std::vector<std::size_t> points_to_ask(const std::vector<UniquePoint>& uniques, const geo::LatLon& origin) {
  // Holds indexes into `uniques`; cached points and points out of range are left out, and their
  // heights stay as they are.
  std::vector<std::size_t> ask;
  for (std::size_t i = 0; i < uniques.size(); ++i)
    if (!uniques[i].height && within_map_range(uniques[i].point, origin)) ask.push_back(i);
  return ask;
}

// The questions to the host: map coordinates under a transverse Mercator, else the positions.
std::vector<host::QuestionItem> questions_of(const std::vector<UniquePoint>& uniques,
                                                const std::vector<std::size_t>& ask, const geo::Projection& projection) {
  std::vector<host::QuestionItem> items;
  items.reserve(ask.size());
  for (std::size_t i : ask) {
    const geo::LatLon& p = uniques[i].point;
    // Under a transverse Mercator, the point is projected relative to the central meridian, then
    // scaled and offset into map x and z. Otherwise the host gets the latitude and longitude and
    // is asked for a geographic height.
    if (projection.is_tm()) {
      const auto [pn, qn] = geo::tm_forward(p.lat, p.lon - projection.central_meridian);
      items.push_back({projection.x_offset + projection.scale * pn, projection.z_offset + projection.scale * qn,
                       host::PointKind::map_height});
    } else {
      items.push_back({p.lat, p.lon, host::PointKind::geographic_height});
    }
  }
  return items;
}

void cache_answers(HeightCache& cache, const base::SharedText& theatre, const std::vector<std::size_t>& ask,
                   const std::vector<host::AnswerSlot>& slots, std::vector<UniquePoint>& uniques) {
  // As in the lookup, the discarded entries are destroyed after the lock is released.
  HeightCache::Discarded discarded;
  {
    platform::MutexLock guard(cache.lock);
    // The theatre is checked again under this lock, since other requests use the cache between the
    // lookup and now.
    cache.reset_on_theatre(theatre, discarded);
    for (std::size_t k = 0; k < ask.size(); ++k) {
      const host::AnswerSlot& answer = slots[k];
      // `slots[k]` answers `ask[k]`. A slot that went unanswered, or was answered without a
      // height, leaves the point empty and is not cached.
      if (answer.answered && answer.a) {
        uniques[ask[k]].height = *answer.a;
        cache.store(uniques[ask[k]].key, *answer.a, discarded);
      }
    }
  }
}

// What asking the host needs besides the points.
struct AskContext {
  // Every reference member must outlive the `ask_host` call; the context is built and used within
  // one `terrain_route` call.
  host::ModuleStats& stats;
  std::string_view extra;
  const std::shared_ptr<http::Server>& srv;
  const std::optional<http::PeerAddress>& peer;
  platform::Instant now;
  host::HeightQueues& queues;
  HeightCache& cache;
  const base::SharedText& theatre;
  const geo::ProjectionRef& projection;
  platform::Nanos wait;
  std::function<std::optional<base::SharedText>()> theatre_now;
};

// Asks the host for the heights of the points `ask` names, within the queue's and the peer's
// limits, and caches what arrives; the answer to send instead when not every point got one.
platform::Result<void, std::string> ask_host(const AskContext& c, const std::vector<std::size_t>& ask,
                                   std::vector<UniquePoint>& uniques) {
  using http::respond_busy;
  // 12. The queue's limit.
  if (queued_count(host::QueueKind::page, c.queues) + ask.size() > kTerrainQueueLimit) {
    // Example: with 3990 questions queued and 20 to ask, 4010 > 4000, so the answer is a 503 and
    // nothing is queued.
    return platform::failure(http::respond_busy(c.stats.rejected, 503, http::kRetryAfterHostBusy, "busy, try again", c.extra));
  }
  // 13. The peer's limits.
  std::optional<http::ClientSlot> slot;
  // The per-peer limit applies only when both a server and a peer address are known. It counts
  // only the points really going to the host.
  if (c.srv && c.peer) {
    const http::TerrainAdmission taken = c.srv->peers.take_terrain_request(*c.peer, c.now, ask.size());
    if (taken.admission == http::Admission::busy) {
      return platform::failure(
          http::respond_busy(c.stats.rejected, 429, taken.retry_after, "too many terrain points, slow down", c.extra));
    }
    // The client slot is held while the host answers and is reset on every return below.
    slot.emplace(c.srv, *c.peer);
  }

  // 14. The questions.
  const std::vector<host::QuestionItem> items = questions_of(uniques, ask, *c.projection);

  // 15. Ask and wait.
  if (queued_count(host::QueueKind::page, c.queues) + ask.size() > kTerrainQueueLimit) {
    slot.reset();
    return platform::failure(http::respond_busy(c.stats.rejected, 503, http::kRetryAfterHostBusy, "busy, try again", c.extra));
  }
  const auto table = ask_heights(host::QueueKind::page, items, c.theatre, nullptr, c.queues);
  // Waits at most `c.wait` for the answers. If some are missing, the table is withdrawn from the
  // page queue.
  auto [all_answered, slots] = wait_answers(*table, c.wait);
  if (!all_answered) withdraw_heights(host::QueueKind::page, table, c.queues);

  // 16. Cache what arrived, unless the theatre changed meanwhile.
  const bool same_theatre = base::same_present_theatre(c.theatre_now().value_or(nullptr), c.theatre);
  if (same_theatre) cache_answers(c.cache, c.theatre, ask, slots, uniques);
  slot.reset();
  // Example: 3 of 5 points answered with the theatre unchanged gives a 503, but those 3 heights
  // are already cached.
  if (!same_theatre || !all_answered) {
    return platform::failure(http::respond_busy(c.stats.rejected, 503, http::kRetryAfterMoment, kNotAnswered, c.extra));
  }
  return {};
}

// 17. The answer, in request order.
void points_json(base::JsonWriter& w, const std::vector<geo::LatLon>& points, const UniquePoints& found) {
  w.key("points").begin_array();
  for (std::size_t i = 0; i < points.size(); ++i) {
    w.begin_object();
    w.key("lat").number(points[i].lat, 6);
    w.key("lon").number(points[i].lon, 6);
    // Repeated request points all read the height of their one unique entry.
    w.key("height").number(found.uniques[found.position[i]].height, 2);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Empty when there is no published snapshot, it holds no mission, or the mission is not on the own
// server.
std::optional<base::SharedText> current_theatre(const host::SnapshotSlot& snapshots) {
  const host::SnapshotRef latest = snapshots.current();
  if (latest && latest->mission && latest->mission->on_own_server) return latest->mission->theatre;
  return std::nullopt;
}

std::string terrain_route(host::ModuleStats& stats, const host::Snapshot& snap, std::string_view query, platform::Instant now,
                          std::string_view extra, const std::shared_ptr<http::Server>& srv,
                          std::optional<http::PeerAddress> peer, const TerrainRouteEnv& env) {
  using http::respond_busy;
  using http::respond_text;
  host::HeightQueues& queues = env.queues;
  HeightCache& cache = env.cache;
  const std::function<std::optional<base::SharedText>()>& theatre_now = env.current_theatre;

  // 1. The document head and the mission state.
  std::string body;
  base::JsonWriter w(body);
  // `mission_json` writes the document head into `body` and returns the mission state. Only
  // "mission" goes on; "other-server" gives 403, "menu" gives 503 "not in a mission", and any
  // other state gives 503 "loading".
  const std::string_view state = mission_json(w, stats, snap, now);
  if (state == "other-server") return http::respond_text(stats.rejected, 403, "Forbidden", "Forbidden", extra);
  if (state == "menu") return http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, "not in a mission", extra);
  if (state != "mission") return http::respond_busy(stats.rejected, 503, http::kRetryAfterHostBusy, "the mission is loading", extra);

  // 2-5. The points.
  const auto parsed = geo::parse_terrain_points(query);
  // The parse error text is the body of the 400 answer.
  if (!parsed.ok()) return http::respond_text(stats.rejected, 400, "Bad Request", parsed.error(), extra);

  // 6-7. The projection of the request's snapshot.
  if (!snap.mission || !snap.mission->on_own_server || !snap.mission->anchors.is_present()) {
    return http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, "the map's projection isn't known (the hook converted no anchors)",
                        extra);
  }
  const base::SharedText theatre = snap.mission->theatre;
  // The projection is taken from the shared projection cache for these anchors.
  const geo::ProjectionRef projection = projection_for(env.projections, snap.mission->anchors);
  const geo::LatLon origin{snap.mission->anchors.latitude(host::Anchors::kOrigin), snap.mission->anchors.longitude(host::Anchors::kOrigin)};

  // 8. Unique points by key, in order of first appearance.
  UniquePoints found = unique_points(parsed.value());

  // 9. Heights of one theatre are never answered under another.
  if (!base::same_present_theatre(theatre_now().value_or(nullptr), theatre)) return http::respond_busy(stats.rejected, 503, http::kRetryAfterMoment, kNotAnswered, extra);

  // 10. The cache.
  look_up_cached(cache, theatre, found.uniques);

  // 11-16. The points to ask, and their heights from the host.
  const std::vector<std::size_t> ask = points_to_ask(found.uniques, origin);
  // When every point is cached or out of range, the host is not asked and no limits apply.
  if (!ask.empty()) {
    const AskContext context{stats, extra, srv, peer, now, queues, cache, theatre, projection, env.wait, theatre_now};
    // The error already holds the whole HTTP answer to send.
    if (platform::Result<void, std::string> asked = ask_host(context, ask, found.uniques); !asked) return asked.error();
  }

  points_json(w, parsed.value(), found);
  // Closes the document object whose head `mission_json` wrote.
  w.end_object();
  return http::respond_json(body, extra);
}

}  // namespace qm::routes
