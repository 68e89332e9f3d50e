/*
 * Adapts the mesh records to the stream terrain view that a mesh stream reads through. Each method
 * forwards to the terrain work state when it exists; until then the answers are empty: no worker
 * message, counter 0, the job gone, no asked batches. open_jobless_stream registers a stream with
 * no job of its own, either directly or inside replace_page_job, through a page side that offers
 * no older job.
 */
#include "streams/work_link.hpp"

#include <thread>
#include <utility>

#include "host/host_state.hpp"
#include "geo/blocks.hpp"
#include "work/page_jobs.hpp"
#include "work/worker_message.hpp"

namespace qm::streams {

WorkStreamTerrain::WorkStreamTerrain(const MeshRecords& records) : records_(records) {}

host::MissionPhase WorkStreamTerrain::phase() { return mission_phase(records_.stats, records_.snapshots); }

std::optional<std::string> WorkStreamTerrain::worker_message() {
  return records_.terrain ? work::worker_message(*records_.terrain) : std::nullopt;
}

std::uint64_t WorkStreamTerrain::change_counter() { return records_.terrain ? work::change_counter(*records_.terrain) : 0; }

platform::Instant WorkStreamTerrain::now() { return platform::monotonic_now(); }

std::uint64_t WorkStreamTerrain::wait_for_change(std::uint64_t last_seen, platform::Instant deadline) {
  if (records_.terrain) return work::wait_for_change(*records_.terrain, last_seen, deadline);
  const platform::Instant now = platform::monotonic_now();
  // Without terrain nothing signals a change, so the call sleeps out the wait and keeps a caller's
  // polling loop from spinning; returning last_seen reports no change.
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
  return last_seen;
}

JobTurn WorkStreamTerrain::job_turn(std::uint64_t job_id, const StreamControl& control, std::uint64_t pending_bytes) {
  JobTurn turn;
  // With no terrain work there are no jobs, so the turn reports the job gone.
  if (!records_.terrain) {
    turn.gone = true;
    return turn;
  }
  // The replaced check is a callback, so take_job_pieces reads the control's state each time it
  // calls it rather than once here.
  return work::take_job_pieces(*records_.terrain, job_id, [&control] { return control.is_replaced(); }, pending_bytes,
                               kPendingPieceBytes, &piece_estimate);
}

work::AskedBatches WorkStreamTerrain::asked_since(std::uint64_t after, std::string_view theatre) {
  // No batches and counter 0, so a later read after 0 still sees every batch once terrain exists.
  if (!records_.terrain) return work::AskedBatches{{}, 0};
  return records_.terrain->asked_log.since(after, theatre);
}

platform::Result<geo::BlockFitMap, host::Unanswered> WorkStreamTerrain::block_fits(std::string_view theatre,
                                                              const std::vector<geo::BlockKey>& keys,
                                                              platform::Nanos wait) {
  return geo::block_fits(base::make_text(std::string(theatre)), keys, wait, host_converter(records_.queues),
                        records_.block_fits);
}

std::uint64_t open_jobless_stream(const MeshRecords& records, std::string_view page, bool lan,
                                  const StreamControlRef& control) {
  StreamRegistry& registry = records.registry;
  work::TerrainState* const state = records.terrain.get();
  if (!state) {
    // No terrain work yet, so no jobs: only the older stream is told.
    (void)registry.replace_newest_stream(page);
    return registry.stream_open(page, lan, std::nullopt, control, platform::monotonic_now());
  }
  // The older stream is told and the new one registered under the schedule lock, in one step with
  // the older job's end.
  class Jobless final : public work::PageSide {
   public:
    Jobless(StreamRegistry& registry, std::string_view page, bool lan, const StreamControlRef& control)
        : registry_(registry), page_(page), lan_(lan), control_(control) {}
    // The new stream has no job of its own, so it names no older job and ignores the filed id.
    std::optional<std::uint64_t> older_job() override { return std::nullopt; }
    void filed(std::uint64_t) override {}
    std::optional<std::uint64_t> replace_older() override { return registry_.replace_newest_stream(page_); }
    void register_stream(std::optional<std::uint64_t> job_id) override {
      id = registry_.stream_open(page_, lan_, job_id, control_, platform::monotonic_now());
    }
    std::uint64_t id = 0;

   private:
    StreamRegistry& registry_;
    std::string_view page_;
    bool lan_;
    // Holds the caller's control and page by reference; this is sound because the side lives only
    // within this call.
    const StreamControlRef& control_;
  };
  Jobless side(registry, page, lan, control);
  work::replace_page_job(*state, side);
  // The id stays 0 unless replace_page_job calls register_stream.
  return side.id;
}

}  // namespace qm::streams
