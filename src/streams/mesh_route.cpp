/*
 * Turns a GET /v1/mesh request into a registered stream or the text of a refusal answer, and then
 * runs that stream on the connection's socket. open_mesh_stream goes through its checks in order
 * (query, mission phase, worker message, stream limits, projection, region), and each refusal is
 * built by an answer helper handed stats.rejected. A stream with areas in the running theatre
 * files a terrain job through open_job_stream; any other gets a job-less registry record.
 * mesh_route wraps the start in a MeshStream, whose run drives stream_session and then lets go of
 * the job guards before the stream slot.
 */
#include "streams/mesh_route.hpp"

#include "platform/time.hpp"
#include "host/mission_phase.hpp"
#include "http/answer.hpp"
#include "http/retry_after.hpp"
#include "http/server.hpp"
#include "geo/blocks.hpp"
#include "geo/projection.hpp"
#include "work/worker_message.hpp"
#include "geo/region.hpp"
#include "streams/mesh_job.hpp"
#include "streams/work_link.hpp"

namespace qm::streams {

namespace {

using http::respond_busy;
using http::respond_text;

constexpr std::string_view kTooManyStreams = "too many mesh streams open, try again";
constexpr std::string_view kNoProjection = "the map's projection isn't known (the hook converted no anchors)";
constexpr std::string_view kNotFitted = "the map's projection couldn't be fitted";
constexpr std::string_view kUnanswered = "the map's conversions weren't answered in time, try again";

// The head ends with a blank line and Connection: close, so the stream's bytes follow it directly;
// origin_lines go between the fixed lines and must end each line with their own CRLF.
std::string stream_head(std::string_view origin_lines) {
  std::string head("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n");
  head.append(origin_lines);
  head.append("Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  return head;
}

// An unanswered host conversion is a busy 503 with the host-busy retry; any other region error is
// a 413 naming the count and the cap, e.g. a count of 5000 cells against a cap of 4096 gives "the
// areas cover 5000 cells, over the cap of 4096".
std::string region_refusal(host::ModuleStats& stats, const geo::RegionError& error, std::string_view extra) {
  if (error.kind == geo::RegionError::Kind::unanswered) return http::respond_busy(stats.rejected, 503, http::kRetryAfterHostBusy, kUnanswered, extra);
  std::string body = error.kind == geo::RegionError::Kind::outline_points ? "the areas' outlines split to " : "the areas cover ";
  body += std::to_string(error.count);
  body += error.kind == geo::RegionError::Kind::outline_points ? " points, over the cap of " : " cells, over the cap of ";
  body += std::to_string(error.cap);
  return http::respond_text(stats.rejected, 413, "Content Too Large", body, extra);
}

// The registered stream, ready to run, or the answer that refuses it.
platform::Result<MeshStreamStart, std::string> open_mesh_stream(const MeshRecords& records,
                                                                const std::shared_ptr<http::Server>& srv,
                                                                std::string_view query, const http::PeerAddress& peer,
                                                                std::string_view extra, platform::Instant start) {
  host::ModuleStats& stats = records.stats;

  // 1-7. The query.
  auto parsed = parse_mesh_request(query, base::epoch_id());
  if (!parsed) return platform::failure(http::respond_text(stats.rejected, 400, "Bad Request", parsed.error(), extra));
  MeshStreamStart stream;
  stream.request = std::move(parsed).value();
  const MeshRequest& request = stream.request;
  // Any peer that isn't loopback is recorded as LAN.
  const bool lan = !peer.is_loopback();

  // 8. The mission.
  const host::MissionPhase phase = mission_phase(stats, records.snapshots);
  bool same_theatre = false;
  // With no mission, a query without areas still passes and becomes a job-less stream; a mission
  // on another server is refused outright; while loading or running, the theatre comparison
  // decides between a job and a job-less stream.
  switch (phase.code) {
    case host::MissionPhase::none:
      if (request.areas_given()) return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, "not in a mission", extra));
      break;
    case host::MissionPhase::other_server:
      return platform::failure(http::respond_text(stats.rejected, 403, "Forbidden", "Forbidden", extra));
    case host::MissionPhase::loading:
    case host::MissionPhase::running:
      same_theatre = phase.theatre && *phase.theatre == request.theatre;
      // The worker message is consulted only when areas are asked and terrain work exists.
      if (request.areas_given() && records.terrain) {
        if (std::optional<std::string> message = worker_message(*records.terrain)) {
          return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterLongest, "the exporter can't mesh: " + *message, extra));
        }
      }
      break;
  }

  // 9. The stream limits: one of the server's and the peer's mesh streams is taken.
  if (srv->peers.take_stream(peer, start, srv->open_streams, srv->open_connections) == http::Admission::busy)
    return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, kTooManyStreams, extra));
  // The slot stays in the start until run_mesh_stream resets it, after the job's guards.
  stream.slot.emplace(srv, peer);

  // 10. A job stream only for areas in the running theatre.
  const host::SnapshotRef snap = records.snapshots.current();
  // The anchors count only when the mission runs on this server and they are present; without them
  // the job-less path uses default anchors.
  const bool own_anchors = snap->mission && snap->mission->on_own_server && snap->mission->anchors.is_present();
  stream.head = stream_head(extra);
  // Areas for a theatre other than the mission's fall through to a job-less stream instead of
  // being refused.
  if (request.areas_given() && same_theatre) {
    // 11. The projection.
    if (!own_anchors) return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, kNoProjection, extra));
    const host::Anchors& anchors = snap->mission->anchors;
    const geo::ProjectionRef projection = projection_for(records.projections, anchors);
    if (projection->kind == geo::Projection::kind_none) return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, kNotFitted, extra));
    const geo::LatLon centre{anchors.latitude(host::Anchors::kOrigin), anchors.longitude(host::Anchors::kOrigin)};
    const host::TheatreRef theatre = snap->mission->theatre;

    // 12. The region.
    JobArea area;
    // Under transverse Mercator the region is computed here; otherwise the host converts the
    // outline's points and then the page's blocks, each wait bounded by conversion_timeout, and
    // the block fits found go with the area.
    if (projection->is_tm()) {
      geo::RegionResult region = region_by_tm(request.areas, projection->tm(), centre);
      if (!region) return platform::failure(region_refusal(stats, region.error(), extra));
      area.region = std::move(region).value();
      area.tm = projection->tm();
    } else {
      const platform::Nanos wait = srv->config.conversion_timeout;
      const host::ConvertPoints convert = host_converter(records.queues);
      geo::RegionResult region = region_by_host(request.areas, theatre, centre, wait, convert);
      if (!region) return platform::failure(region_refusal(stats, region.error(), extra));
      platform::Result<geo::BlocksView, host::Unanswered> blocks =
          page_blocks(start, wait, theatre, std::move(region).value(), convert, records.block_fits);
      if (!blocks) return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterHostBusy, kUnanswered, extra));
      area.region = std::move(blocks->region);
      area.fits = std::move(blocks->fits);
    }

    // 13. The job.
    if (platform::Result<void, std::string> opened = open_job_stream(records, stream, std::move(area), theatre, lan);
        !opened) {
      // A refusal of the job, such as a store without enough free bytes, becomes a 503 whose body
      // is open_job_stream's text.
      return platform::failure(http::respond_busy(stats.rejected, 503, http::kRetryAfterNotReady, opened.error(), extra));
    }
    return stream;
  }

  // 14. A job-less stream.
  const geo::ProjectionRef projection =
      projection_for(records.projections, own_anchors ? snap->mission->anchors : host::Anchors{});
  // A projection of neither kind leaves plan.projection unset.
  if (projection->is_tm()) {
    stream.plan.projection = projection->tm();
  } else if (projection->kind == geo::Projection::kind_blocks) {
    // A job-less stream gathers no fits: none of its points convert.
    stream.plan.projection = BlocksProjection{};
  }
  // No job filing registers a job-less stream, so it gets its fresh control and its registry id
  // here.
  stream.plan.control = new_stream_control();
  stream.plan.stream_id = open_jobless_stream(records, request.page, lan, stream.plan.control);
  return stream;
}

// Runs a started stream on the connection's socket to its end, then lets go of its job and its
// stream slot.
StreamEnd run_mesh_stream(const MeshRecords& records, platform::Socket& socket, MeshStreamStart& start,
                          http::Server& server) {
  StreamRegistry& registry = records.registry;
  const std::uint64_t id = start.plan.stream_id;
  StreamEnd end;
  try {
    if (!platform::set_send_timeout(socket, server.config.stream_send_timeout)) {
      // Without its send limit the stream cannot run: it ends at once, unsent.
      registry.stream_update(id, 0, 0, "ending", 0, 0);
      registry.stream_ended(id, EndReason::reset, platform::monotonic_now());
      end = StreamEnd{EndReason::reset, false};
    } else {
      WorkStreamTerrain terrain(records);
      end = stream_session(socket, start.head, start.request, start.plan, terrain, registry, server.stop,
                           server.config.stream_beat);
    }
  } catch (...) {
    // A job's ticket records this end itself; a job-less stream has none, so its record ends here.
    registry.stream_ended(id, EndReason::error, platform::monotonic_now());
    // Rethrown after the record ends so the connection still sees the fault; the resets below are
    // skipped on this path.
    throw;
  }
  // The job's guards go first (the ticket, then the lease), then the stream slot.
  start.job.reset();
  start.slot.reset();
  return end;
}

// A registered mesh stream as the connection runs it: the records it works with and its start.
class MeshStream final : public http::OpenedStream {
 public:
  // The start is moved in, so this object holds the job guards and the slot until run lets go of
  // them.
  MeshStream(const MeshRecords& records, MeshStreamStart start) : records_(records), start_(std::move(start)) {}

  bool run(http::ConnectionSlot& connection, platform::Socket& socket) override {
    // Only the graceful flag reaches the connection; the end's reason is not passed on.
    return run_mesh_stream(records_, socket, start_, connection.server()).graceful;
  }

 private:
  // A copy of the struct, but its members are references and a terrain ref, so it names the same
  // process records.
  MeshRecords records_;
  MeshStreamStart start_;
};

}  // namespace

http::Routed mesh_route(const MeshRecords& records, const std::shared_ptr<http::Server>& server,
                        std::string_view query, const http::PeerAddress& peer, std::string_view origin_lines,
                        platform::Instant start) {
  platform::Result<MeshStreamStart, std::string> opened = open_mesh_stream(records, server, query, peer, origin_lines, start);
  // A refusal carries its answer and no stream; success carries an empty answer and the stream for
  // the connection to run.
  if (!opened) return {opened.error(), nullptr};
  return {http::Answer(), std::make_unique<MeshStream>(records, std::move(opened).value())};
}

}  // namespace qm::streams
