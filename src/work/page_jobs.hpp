#pragma once
// A page's job as its mesh stream uses it: filing it (the page's older job replaced), taking its
// pieces and counts, and letting it go. Each takes the schedule lock for one step, wakes the
// workers after releasing it, and checks the schedule's invariants before releasing it in builds
// with kCheckInvariants. The stream's side (its registry, its replaced flag) is reached through
// the callbacks below, called with the schedule lock held.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/shared_text.hpp"
#include "platform/result.hpp"
#include "work/square_mask.hpp"
#include "work/terrain_state.hpp"

namespace qm::work {

// Whether a newer request of the job's page replaced its stream (and so took its claims).
using ReplacedCheck = std::function<bool()>;

// The stream let its job go: unless it was replaced, the job's reservation and pin record go and it
// gets its retry instant (Schedule::release_job).
void release_page_job(TerrainState& state, std::uint64_t job_id, const ReplacedCheck& replaced)
    QM_EXCLUDES(state.schedule_lock());

// A stored piece, copied for the stream (with the lock held: the store keeps its pieces by value).
struct TakenPiece {
  std::uint64_t id = 0;
  std::vector<std::array<double, 3>> vertices;
  std::vector<std::array<std::uint64_t, 3>> triangles;
};

// What one look at a job gives its stream.
struct JobPieces {
  bool gone = false;  // the job left the jobs map or was released, or the stream was replaced meanwhile
  std::vector<TakenPiece> taken;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t pins_left = 0;
  // The piece ids the page keeps once the job has nothing left to give (settle_page), settled in
  // the same look as the counts; none until then.
  std::optional<std::set<std::uint32_t>> keepable;
};

// The stream's estimate of a piece's bytes.
using PieceEstimate = std::uint64_t (*)(std::size_t vertices, std::size_t triangles);

// The most bytes of stored pieces' vertices and triangles a stream copies in one hold of the
// schedule lock, at least one piece a hold: the stream comes back for the rest at once.
inline constexpr std::uint64_t kTakenBytesPerHold = 262144;

// Takes the job's front pins while the stream's pending estimate is below `pending_limit` and the
// pieces copied come to less than kTakenBytesPerHold (each taken piece held by the job's page and
// made the newest in the store), then reads the counts; a job with nothing left to give has its
// page settled. Wakes the workers when the page wants cells again or the job came back under its
// budget.
JobPieces take_job_pieces(TerrainState& state, std::uint64_t job_id, const ReplacedCheck& replaced,
                          std::uint64_t pending_bytes, std::uint64_t pending_limit, PieceEstimate estimate)
    QM_EXCLUDES(state.schedule_lock());

// The stream's side of replacing a page's job, called in this order with the schedule lock held.
class PageSide {
 public:
  virtual ~PageSide() = default;
  // The job of the page's newest open stream (before the new job is planned), if it has one.
  virtual std::optional<std::uint64_t> older_job() = 0;
  // The new job is filed under the id with its reservation (what gives it back is made here).
  virtual void filed(std::uint64_t job_id) = 0;
  // Marks the page's newest open stream replaced (when it has one) and returns its job, if any.
  virtual std::optional<std::uint64_t> replace_older() = 0;
  // Registers the new stream with its job (none for a job-less stream).
  virtual void register_stream(std::optional<std::uint64_t> job_id) = 0;
};

// Replaces the page's job by none: the older stream is marked replaced and its job (with its
// reservation and pins) dropped, then the new stream is registered; the workers are woken and told.
void replace_page_job(TerrainState& state, PageSide& page) QM_EXCLUDES(state.schedule_lock());

// A page's request for a job.
struct PageJobRequest {
  base::SharedText theatre;
  const SquareMask& cells;                        // every requested cell
  std::function<bool(std::uint32_t id)> holds;    // whether the page holds the piece (null: none)
  std::uint64_t needed = 0;                       // the bytes the job reserves
};

struct PageJobFiled {
  std::uint64_t job_id = 0;
  std::uint64_t square_count = 0;  // squares the job delivers
  std::set<std::uint64_t> kept;    // piece ids of the requested cells that the page holds already
};

struct PageJobRefused {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
};

// Plans the page's job from the store (cells whose pieces the page holds stay out of it), and files
// it when the bytes it needs are free (the older job's reservation counted free): the older
// job's reservation goes once the new job holds its own, the older stream is replaced and its job
// dropped, and the new stream registered. A refusal leaves the schedule as it was.
platform::Result<PageJobFiled, PageJobRefused> file_page_job(TerrainState& state, const PageJobRequest& request,
                                                             PageSide& page) QM_EXCLUDES(state.schedule_lock());

}  // namespace qm::work
