#include "streams/work_link.hpp"

#include <thread>
#include <utility>

#include "host/host_state.hpp"
#include "geo/blocks.hpp"
#include "work/worker_message.hpp"

namespace qm {

WorkStreamTerrain::WorkStreamTerrain(ModuleStats& stats) : WorkStreamTerrain(stats, terrain_state()) {}

WorkStreamTerrain::WorkStreamTerrain(ModuleStats& stats, TerrainStateRef state)
    : stats_(stats), state_(std::move(state)) {}

MissionPhase WorkStreamTerrain::phase() { return mission_phase(stats_); }

std::optional<std::string> WorkStreamTerrain::worker_message() {
  return state_ ? qm::worker_message(*state_) : std::nullopt;
}

std::uint64_t WorkStreamTerrain::change_counter() { return state_ ? qm::change_counter(*state_) : 0; }

Instant WorkStreamTerrain::now() { return monotonic_now(); }

std::uint64_t WorkStreamTerrain::wait_for_change(std::uint64_t last_seen, Instant deadline) {
  if (state_) return qm::wait_for_change(*state_, last_seen, deadline);
  const Instant now = monotonic_now();
  if (deadline > now) std::this_thread::sleep_for(deadline - now);
  return last_seen;
}

namespace {

// The job's counts as its stream reports them.
void read_counts(const Job& job, JobTurn& turn) {
  turn.total = job.square_count;
  turn.done = job.squares_done();
  turn.failed = job.failed_squares.size();
  turn.pins_left = job.pins.size();
}

}  // namespace

JobTurn WorkStreamTerrain::job_turn(std::uint64_t job_id, const StreamControl& control, std::uint64_t pending_bytes) {
  JobTurn turn;
  if (!state_) {
    turn.gone = true;
    return turn;
  }
  bool wake = false;
  {
    PoisonGuard guard(state_->schedule_lock);
    Schedule& schedule = state_->schedule;
    if (!schedule.job(job_id) || control.is_replaced()) {
      turn.gone = true;
      return turn;
    }
    const bool was_over = over_budget(schedule, job_id);
    const Store& store = schedule.store();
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
    const Job& job = *schedule.job(job_id);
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
  if (wake) unpark_workers(*state_);
  return turn;
}

AskedBatches WorkStreamTerrain::asked_since(std::uint64_t after, std::string_view theatre) {
  if (!state_) return AskedBatches{{}, 0};
  return state_->asked_log.since(after, theatre);
}

Result<BlockFitMap, Unanswered> WorkStreamTerrain::block_fits(std::string_view theatre,
                                                              const std::vector<BlockKey>& keys,
                                                              Nanos wait) {
  return qm::block_fits(make_text(std::string(theatre)), keys, wait, host_converter());
}

std::optional<std::string> terrain_worker_message() {
  const TerrainStateRef state = terrain_state();
  return state ? worker_message(*state) : std::nullopt;
}

std::uint64_t open_jobless_stream(std::string_view page, bool lan, const StreamControlRef& control) {
  const TerrainStateRef state = terrain_state();
  if (!state) {
    // No terrain work yet, so no jobs: only the older stream is told.
    if (const std::optional<OpenStreamRef> older = newest_open_stream(page); older && older->control) {
      older->control->mark_replaced();
    }
    return stream_open(page, lan, std::nullopt, control, monotonic_now());
  }
  std::uint64_t id = 0;
  {
    PoisonGuard guard(state->schedule_lock);
    Schedule& schedule = state->schedule;
    if (const std::optional<OpenStreamRef> older = newest_open_stream(page)) {
      if (older->control) older->control->mark_replaced();
      if (older->job_id) schedule.drop_job(*older->job_id);
    }
    id = stream_open(page, lan, std::nullopt, control, monotonic_now());
  }
  unpark_workers(*state);
  notify_all(*state);
  return id;
}

}  // namespace qm
