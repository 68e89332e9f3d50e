#include "work/page_jobs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "platform/time.hpp"
#include "work/page_pieces.hpp"
#include "work/schedule_hold.hpp"
#include "work/worker_message.hpp"

namespace qm::work {

namespace {

// Every operation below ends with the schedule checked, in builds that check it.
void checked(const Schedule& schedule) {
  if constexpr (kCheckInvariants) check_invariants(schedule);
}

// The job's counts as its stream reports them.
void read_counts(const Job& job, JobPieces& pieces) {
  pieces.total = job.square_count;
  pieces.done = job.squares_done();
  pieces.failed = job.failed_squares.size();
  pieces.pins_left = job.pins.size();
}

// The taken pieces a look makes room for at once (more grow the list as usual).
constexpr std::size_t kTakenReserved = 512;

// A request's job before it is numbered, and the pieces it touches.
struct JobPlan {
  Job job;
  std::set<std::uint64_t> kept;           // the ids of pieces the page holds that stay out of the job
  std::vector<std::uint64_t> piece_keys;  // the stored pieces that cover cells the job delivers
  std::vector<Square> squares_asked;      // the request's squares, in its order
};

// What the job takes from the request alone, made before the schedule lock is taken: its theatre,
// its requested cells, which are its squares too until plan_job takes out those the page holds,
// and the list of the request's squares that plan_job looks up.
JobPlan plan_from_request(const PageJobRequest& request) {
  JobPlan plan;
  plan.job.theatre = request.theatre;
  plan.job.requested = request.cells;
  plan.job.squares = request.cells;
  plan.squares_asked.reserve(request.cells.square_count());
  for (const auto& [square, bits] : request.cells.squares()) plan.squares_asked.push_back(square);
  return plan;
}

void plan_job(const Schedule& schedule, const PageJobRequest& request, JobPlan& plan) {
  const Store& store = schedule.store();
  Job& job = plan.job;
  // Cells whose pieces the page holds already stay out of the job: those whose covering piece in
  // the store is one the page names. A piece it names that the store let go, or that a newer one
  // replaced, holds no cell: its cells are sent or built anew, as for a fresh page, and the page
  // is told to drop it once the stream completes. The pieces it holds go into the job's page with
  // their cells.
  const bool theatre_match = store.theatre() && *store.theatre() == *request.theatre;
  const SquareMask* recorded = schedule.failed_cells(*request.theatre);
  // Each square's keys are looked up first, all together: a look-up is a few cache misses, and
  // those of different squares overlap only when nothing lies between them.
  std::vector<const CellMap::SquareKeys*> square_keys;
  if (theatre_match) store.cell_map().keys_in_each(plan.squares_asked, square_keys);
  SquareMask held;  // the requested cells whose pieces the page holds
  std::size_t at = 0;
  for (const auto& [square, bits] : request.cells.squares()) {
    // One look at the square's keys serves both the cells the page holds and those the store sends.
    const CellMap::SquareKeys* keys = theatre_match ? square_keys[at++] : nullptr;
    CellBits left = bits;
    if (keys && request.holds) {
      keys->for_each_in(bits, [&](unsigned bit, std::uint64_t key) {
        const std::uint32_t id = static_cast<std::uint32_t>(key);
        if (!request.holds(id)) return;
        left.clear(bit);
        if (plan.kept.insert(id).second) {
          const auto entry = store.meshes().find(key);
          if (entry == store.meshes().end()) base::fault("no entry found for key");
          hold_stored_piece(job, store, key, entry->second);
        }
      });
      if (left != bits) {
        CellBits gone = bits;
        gone.remove(left);
        held.merge(square, gone);
      }
    }
    // Of the cells the job delivers, a covered one is sent from the store; one whose build failed
    // before counts as failed for this job too; the others are wanted.
    job.wanted.merge_in_order(square, sort_square(job, square, left, keys, recorded, plan.piece_keys));
  }
  // The job's squares are the requested cells but those the page holds.
  job.squares.subtract(held);
  sort_keys(plan.piece_keys);
  job.pins.assign(plan.piece_keys.begin(), plan.piece_keys.end());
  job.square_count = job.squares.square_count();
}

// Files the planned job with its bytes, replaces the page's older stream and registers the new one.
PageJobFiled file_planned(Schedule& schedule, JobPlan& plan, std::uint64_t needed,
                          std::optional<std::uint64_t> older_job, PageSide& page) {
  PageJobFiled filed;
  // The stored pieces the job delivers become the newest as it is filed.
  filed.job_id = schedule.file_job(std::move(plan.job), needed);
  page.filed(filed.job_id);
  // The older stream's bytes go only once the new job holds its own.
  if (older_job) schedule.release_reservation(*older_job);
  // The replaced stream's lease gives nothing back once its flag is set: its claims go here.
  if (const std::optional<std::uint64_t> replaced = page.replace_older()) schedule.drop_job(*replaced);
  const Job* job = schedule.job(filed.job_id);
  filed.square_count = job ? job->square_count : 0;
  page.register_stream(filed.job_id);
  filed.kept = std::move(plan.kept);
  return filed;
}

}  // namespace

// The page-job operations' way to the Schedule (a friend of the terrain state).
struct PageJobs {
  static Schedule& schedule(TerrainState& state) QM_REQUIRES(state.schedule_lock()) { return state.schedule_; }
};

void release_page_job(TerrainState& state, std::uint64_t job_id, const ReplacedCheck& replaced) {
  ScheduleReleased released;  // what the job's page held, destroyed after the lock
  {
    ScheduleHold hold(state);
    if (!replaced()) PageJobs::schedule(state).release_job(job_id, platform::monotonic_now());
    checked(PageJobs::schedule(state));
    released = PageJobs::schedule(state).take_released();
  }
  released = ScheduleReleased{};
  unpark_workers(state);
}

JobPieces take_job_pieces(TerrainState& state, std::uint64_t job_id, const ReplacedCheck& replaced,
                          std::uint64_t pending_bytes, std::uint64_t pending_limit, PieceEstimate estimate) {
  JobPieces pieces;
  bool wake = false;
  std::optional<std::vector<std::uint32_t>> keepable;  // made a set after the lock
  {
    ScheduleHold hold(state);
    Schedule& schedule = PageJobs::schedule(state);
    // A released job's stream let it go: it gives nothing any more (its pins are what a sweep keeps
    // for it, counted in the job index).
    if (!schedule.job(job_id) || schedule.job(job_id)->retry || replaced()) {
      pieces.gone = true;
      return pieces;
    }
    // Only a job that wants cells is held back over its budget: for one that wants none, the
    // workers have nothing to be woken for (the settling below wakes them when it wants again).
    const bool was_over = !schedule.job(job_id)->wanted.empty() && over_budget(schedule, job_id);
    const Job& job = *schedule.job(job_id);
    std::uint64_t pending = pending_bytes;
    std::uint64_t copied = 0;
    pieces.taken.reserve(std::min<std::size_t>(job.pins.size(), kTakenReserved));
    schedule.take_pins(
        job_id, [&] { return pending < pending_limit && (pieces.taken.empty() || copied < kTakenBytesPerHold); },
        [&](std::uint64_t key, const mesh::CellMesh& entry) {
          TakenPiece& piece = pieces.taken.emplace_back();
          piece.id = key;
          piece.vertices.assign(entry.vertices.begin(), entry.vertices.end());
          piece.triangles.assign(entry.triangles.begin(), entry.triangles.end());
          pending += estimate(piece.vertices.size(), piece.triangles.size());
          copied += piece.vertices.size() * sizeof(piece.vertices[0]) + piece.triangles.size() * sizeof(piece.triangles[0]);
        });
    read_counts(job, pieces);
    // With nothing left to give, the page is settled; a requested cell that no piece it keeps
    // covers is sent or built again first, and the counts say so.
    if (pieces.pins_left == 0 && job.wanted.empty() && pieces.done == pieces.total && pieces.failed == 0) {
      keepable = schedule.settle_page(job_id);
      if (!keepable) {
        read_counts(job, pieces);
        wake = true;
      }
    }
    wake = wake || (was_over && !over_budget(schedule, job_id));
    checked(schedule);
  }
  // The ids come ascending: each goes in at the end of the set in a step.
  if (keepable) pieces.keepable.emplace(keepable->begin(), keepable->end());
  if (wake) unpark_workers(state);
  return pieces;
}

void replace_page_job(TerrainState& state, PageSide& page) {
  ScheduleReleased released;  // the dropped job, destroyed after the lock
  {
    ScheduleHold hold(state);
    if (const std::optional<std::uint64_t> older = page.replace_older()) PageJobs::schedule(state).drop_job(*older);
    page.register_stream(std::nullopt);
    checked(PageJobs::schedule(state));
    released = PageJobs::schedule(state).take_released();
  }
  released = ScheduleReleased{};
  unpark_workers(state);
  notify_all(state);
}

platform::Result<PageJobFiled, PageJobRefused> file_page_job(TerrainState& state, const PageJobRequest& request,
                                                             PageSide& page) {
  PageJobFiled filed;
  ScheduleReleased released;  // the replaced job, destroyed after the lock
  JobPlan plan = plan_from_request(request);  // what is left of it destroyed after the lock too
  {
    ScheduleHold hold(state);
    Schedule& schedule = PageJobs::schedule(state);
    const std::optional<std::uint64_t> older_job = page.older_job();
    plan_job(schedule, request, plan);
    const std::uint64_t free = schedule.free_bytes(older_job);
    // Nothing is filed, numbered or touched for a refused request.
    if (request.needed > free) return platform::failure(PageJobRefused{request.needed, free});
    filed = file_planned(schedule, plan, request.needed, older_job, page);
    checked(schedule);
    released = schedule.take_released();
  }
  released = ScheduleReleased{};
  unpark_workers(state);
  notify_all(state);
  return filed;
}

}  // namespace qm::work
