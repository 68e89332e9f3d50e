/*
 * Opens the terrain job behind a mesh stream. It fails when the terrain work is not running,
 * records the points baseline, then files the job with the schedule. On success, the job's lease
 * and ticket move into a shared hold stored in the stream. The stream's plan gets the job and
 * stream ids, the projection, the control, the square count and the refused part. Under a
 * transverse Mercator the plan keeps that projection; otherwise it uses the block fits the
 * schedule returned.
 */
#include "streams/mesh_job.hpp"

#include <limits>

#include "streams/open_job.hpp"

namespace qm::streams {

platform::Result<void, std::string> open_job_stream(const MeshRecords& records, MeshStreamStart& stream, JobArea area,
                                          const host::TheatreRef&, bool lan) {
  const work::TerrainStateRef& state = records.terrain;
  if (!state) return platform::failure(std::string("the exporter can't mesh: its terrain work isn't running"));
  std::optional<geo::BlockFitMap> blocks;
  // Block fits go to the schedule only when the area has no transverse Mercator.
  if (!area.tm) blocks = std::move(area.fits);
  // The points baseline comes before the job is filed: the sampler may ask for its first batches
  // as soon as it is, before the stream's loop starts.
  stream.plan.points_after = state->asked_log.since(std::numeric_limits<std::uint64_t>::max(), "").counter;
  JobOpening opening =
      schedule_open_stream(state, stream.request, area.region, std::move(blocks), lan, records.registry);
  // A refusal returns only its text; no hold is made and the plan stays unfilled.
  if (!opening) return platform::failure(refusal_text(opening.error()));
  JobOpened& opened = opening.value();

  // The lease and ticket move into one shared hold, so they release when the stream's last
  // reference to it goes away.
  auto hold = std::make_shared<MeshJobHold>();
  hold->job_id = opened.job_id;
  hold->lease = std::move(opened.lease);
  hold->ticket = std::move(opened.ticket);

  StreamPlan& plan = stream.plan;
  plan.job_id = opened.job_id;
  if (area.tm) {
    plan.projection = *area.tm;
  } else {
    // When the schedule returned no block fits, the plan gets an empty fit map.
    plan.projection = BlocksProjection{opened.blocks ? std::move(*opened.blocks) : geo::BlockFitMap{}};
  }
  plan.control = opened.control;
  plan.stream_id = opened.stream_id;
  plan.squares_total = opened.square_count;
  plan.refused = std::move(opened.refused);
  stream.job = std::move(hold);
  return {};
}

}  // namespace qm::streams
