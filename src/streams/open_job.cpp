#include "streams/open_job.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "platform/time.hpp"
#include "base/fault.hpp"
#include "base/json.hpp"
#include "work/page_pieces.hpp"
#include "work/worker_message.hpp"

namespace qm::streams {

namespace {

bool inside(const geo::HaveRanges& have, std::uint32_t id) {
  const auto it = std::upper_bound(have.begin(), have.end(), std::uint64_t{id},
                                   [](std::uint64_t v, const geo::HaveRange& r) { return v < r.first; });
  if (it == have.begin()) return false;
  return id <= std::prev(it)->last;
}

// The requested cells, square by square.
work::SquareMask squares_of(const geo::Region& region) {
  work::SquareMask request_squares;
  for (const auto& [x, spans] : region.columns)
    for (const geo::RowSpan& span : spans)
      for (std::int64_t y = span.first; y <= span.last; ++y) request_squares.insert({x, static_cast<std::int32_t>(y)});
  return request_squares;
}

// What a request opens with: the stream's control, the bytes it needs and whom to tell.
struct Opening {
  const work::TerrainStateRef& state;
  const MeshRequest& request;
  bool lan;
  StreamRegistry& registry;
  OpeningProbe probe;
  StreamControlRef control;
  std::uint64_t needed;
};

// A request's job before it is numbered, and the pieces it touches.
struct JobPlan {
  work::Job job;
  std::set<std::uint64_t> kept;        // the ids of pieces the page holds that stay out of the job
  std::set<std::uint64_t> piece_keys;  // the stored pieces that cover cells the job delivers
};

JobPlan plan_job(const work::Schedule& schedule, const MeshRequest& request, const base::SharedText& theatre,
                 const work::SquareMask& request_squares) {
  const work::Store& store = schedule.store();
  JobPlan plan;
  work::Job& job = plan.job;
  // Cells whose pieces the page holds already stay out of the job: those whose covering piece in
  // the store is one the page names. A piece it names that the store let go, or that a newer one
  // replaced, holds no cell: its cells are sent or built anew, as for a fresh page, and the page
  // is told to drop it once the stream completes. The pieces it holds go into the job's page with
  // their cells.
  job.theatre = theatre;
  job.requested = request_squares;
  const bool theatre_match = store.theatre() && *store.theatre() == request.theatre;
  for (const auto& [square, bits] : request_squares.squares()) {
    work::CellBits left = bits;
    if (theatre_match && !request.have.empty()) {
      store.cell_map().for_each_in(square, bits, [&](unsigned bit, std::uint64_t key) {
        const std::uint32_t id = static_cast<std::uint32_t>(key);
        if (!inside(request.have, id)) return;
        left.clear(bit);
        if (plan.kept.insert(id).second) {
          const auto entry = store.meshes().find(key);
          if (entry == store.meshes().end()) base::fault("no entry found for key");
          hold_piece(job, key, entry->second.cells);
        }
      });
    }
    job.squares.merge(square, left);
  }

  const work::SquareMask* recorded = schedule.failed_cells(request.theatre);
  job.squares.for_each_cell([&](work::Cell cell) {
    if (theatre_match) {
      if (const std::optional<std::uint64_t> key = store.cell_map().key_of(cell)) {
        plan.piece_keys.insert(*key);
        return;
      }
    }
    if (recorded && recorded->contains(cell)) {
      job.recorded_cells.insert(cell);
      // A cell whose build failed before counts as failed for this job too.
      job.failed_squares.insert(work::square_of(cell));
      return;
    }
    job.wanted.insert(cell);
  });
  job.pins.assign(plan.piece_keys.begin(), plan.piece_keys.end());
  job.square_count = job.squares.square_count();
  return plan;
}

// Files the job with its bytes, replaces the page's older stream and registers the new one; what it
// makes to give back goes into `opened` at once.
void file_job(const Opening& o, work::Schedule& schedule, JobPlan& plan, std::optional<std::uint64_t> older_job,
              JobOpened& opened) {
  // The stored pieces the job delivers become the newest as it is filed.
  const std::uint64_t job_id = schedule.file_job(std::move(plan.job), o.needed);
  opened.job_id = job_id;
  opened.lease = JobLease(o.state, o.control, job_id);
  if (o.probe) o.probe(OpeningStep::reserved);
  // The older stream's bytes go only once the new job holds its own.
  if (older_job) schedule.release_reservation(*older_job);
  if (const auto replaced = o.registry.newest_open_stream(o.request.page)) {
    replaced->control->mark_replaced();
    // The replaced stream's lease gives nothing back once its flag is set: its claims go here.
    if (replaced->job_id) schedule.drop_job(*replaced->job_id);
  }
  const work::Job* filed = schedule.job(job_id);
  opened.square_count = filed ? filed->square_count : 0;
  opened.stream_id = o.registry.stream_open(o.request.page, o.lan, job_id, o.control, platform::monotonic_now());
  opened.ticket = JobTicket(opened.stream_id, o.registry);
  if (o.probe) o.probe(OpeningStep::registered);
}

}  // namespace

std::uint64_t job_bytes_needed(const work::SquareMask& request_squares) {
  std::map<std::int32_t, std::uint64_t> per_row;
  std::uint64_t widest = 0;
  for (const auto& [square, bits] : request_squares.squares()) widest = std::max(widest, ++per_row[square.first]);
  return kJobBaseBytes + kJobSquareRowBytes * widest;
}

std::string refusal_text(const JobRefused& refused) {
  std::string text = "the store can't hold this area's frontier now: ";
  base::json_uint(text, refused.needed);
  text += " bytes needed, ";
  base::json_uint(text, refused.free);
  text += " free";
  return text;
}

JobOpening schedule_open_stream(const work::TerrainStateRef& state, const MeshRequest& request, const geo::Region& region,
                                std::optional<geo::BlockFitMap> blocks, bool lan, StreamRegistry& registry,
                                OpeningProbe probe) {
  // The requested cells, square by square, before the lock.
  work::SquareMask request_squares = squares_of(region);
  const base::SharedText theatre = base::make_text(request.theatre);
  const Opening opening{state, request, lan, registry, probe, new_stream_control(), job_bytes_needed(request_squares)};

  // Made before the lock, so that a fault while it is held releases the lock first and then the
  // ticket and the lease that filing put in it give back.
  JobOpened opened;
  std::set<std::uint64_t> kept;
  {
    work::PoisonGuard hold(state->schedule_lock);
    work::Schedule& schedule = state->schedule;
    const std::optional<OpenStreamRef> older = registry.newest_open_stream(request.page);
    const std::optional<std::uint64_t> older_job = older ? older->job_id : std::nullopt;
    JobPlan plan = plan_job(schedule, request, theatre, request_squares);
    kept = std::move(plan.kept);
    const std::uint64_t free = schedule.free_bytes(older_job);
    // Nothing is filed, numbered or touched for a refused request.
    if (opening.needed > free) return platform::failure(JobRefused{opening.needed, free});
    file_job(opening, schedule, plan, older_job, opened);
  }
  unpark_workers(*state);
  notify_all(*state);
  if (probe) probe(OpeningStep::unlocked);

  opened.blocks = std::move(blocks);
  opened.refused = region.refused;
  opened.control = opening.control;
  opened.request_squares = std::move(request_squares);
  opened.kept_ids = std::move(kept);
  return opened;
}

}  // namespace qm::streams
