#include "streams/work_link.hpp"

#include <thread>
#include <utility>

#include "host/host_state.hpp"
#include "geo/blocks.hpp"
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
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
  return last_seen;
}

namespace {

// The job's counts as its stream reports them.
void read_counts(const work::Job& job, JobTurn& turn) {
  turn.total = job.square_count;
  turn.done = job.squares_done();
  turn.failed = job.failed_squares.size();
  turn.pins_left = job.pins.size();
}

}  // namespace

JobTurn WorkStreamTerrain::job_turn(std::uint64_t job_id, const StreamControl& control, std::uint64_t pending_bytes) {
  JobTurn turn;
  if (!records_.terrain) {
    turn.gone = true;
    return turn;
  }
  bool wake = false;
  {
    work::PoisonGuard guard(records_.terrain->schedule_lock);
    work::Schedule& schedule = records_.terrain->schedule;
    if (!schedule.job(job_id) || control.is_replaced()) {
      turn.gone = true;
      return turn;
    }
    const bool was_over = over_budget(schedule, job_id);
    const work::Store& store = schedule.store();
    std::uint64_t estimate = pending_bytes;
    while (estimate < kPendingPieceBytes) {
      const std::optional<std::uint64_t> key = schedule.pop_pin(job_id);
      if (!key) break;
      const auto entry = store.meshes().find(*key);
      if (entry != store.meshes().end()) {
        PieceCopy piece;
        piece.id = *key;
        piece.vertices = entry->second.vertices;
        piece.triangles = entry->second.triangles;
        estimate += piece_estimate(piece.vertices.size(), piece.triangles.size());
        turn.taken.push_back(std::move(piece));
        schedule.hold_piece(job_id, *key);
      }
      schedule.renew_stamp(*key);
    }
    const work::Job& job = *schedule.job(job_id);
    read_counts(job, turn);
    // With nothing left to give, the page is settled; a requested cell that no piece it keeps
    // covers is sent or built again first, and the counts say so.
    if (turn.pins_left == 0 && job.wanted.empty() && turn.done == turn.total && turn.failed == 0) {
      turn.keepable = schedule.settle_page(job_id);
      if (!turn.keepable) {
        read_counts(job, turn);
        wake = true;
      }
    }
    wake = wake || (was_over && !over_budget(schedule, job_id));
  }
  if (wake) unpark_workers(*records_.terrain);
  return turn;
}

work::AskedBatches WorkStreamTerrain::asked_since(std::uint64_t after, std::string_view theatre) {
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
    if (const std::optional<OpenStreamRef> older = registry.newest_open_stream(page); older && older->control) {
      older->control->mark_replaced();
    }
    return registry.stream_open(page, lan, std::nullopt, control, platform::monotonic_now());
  }
  std::uint64_t id = 0;
  {
    work::PoisonGuard guard(state->schedule_lock);
    work::Schedule& schedule = state->schedule;
    if (const std::optional<OpenStreamRef> older = registry.newest_open_stream(page)) {
      if (older->control) older->control->mark_replaced();
      if (older->job_id) schedule.drop_job(*older->job_id);
    }
    id = registry.stream_open(page, lan, std::nullopt, control, platform::monotonic_now());
  }
  unpark_workers(*state);
  notify_all(*state);
  return id;
}

}  // namespace qm::streams
