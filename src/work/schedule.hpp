#pragma once
// The work plan that the sampler and builder threads and the mesh streams share, behind the
// schedule lock of the TerrainState: the jobs that mesh requests file, the sampled groups that the
// sampler files and the builder consumes, the cells whose build failed, the work counters and the
// Store. Every operation here expects the schedule lock held by its caller.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/prefetch.hpp"
#include "mesh/build/piece_build.hpp"
#include "platform/time.hpp"
#include "work/job_index.hpp"
#include "work/schedule_limits.hpp"
#include "work/square_mask.hpp"
#include "work/store.hpp"

namespace qm::work {

// A piece a page holds. A key names one mesh for its whole life, so its cells stay exact after the
// store lets the piece go.
struct PagePiece {
  SquareMask cells;
  // A piece built after the store let this one go borders it: its side there was not made to meet
  // this one's, so the page may not keep both.
  bool stale = false;
  friend bool operator==(const PagePiece&, const PagePiece&) = default;
};

// One page's terrain work.
struct Job {
  std::deque<std::uint64_t> pins;        // keys of Store entries for the stream to send, front first
  std::optional<platform::Instant> retry;          // none while the stream's lease is held
  base::SharedText theatre;
  SquareMask wanted;                     // cells still to sample and build
  std::set<Square> failed_squares;       // squares with a wanted cell of a failed group
  std::uint8_t held_back = 0;            // 1 while over its byte budget
  SquareMask squares;                    // the requested cells the page does not hold yet
  SquareMask requested;                  // every requested cell: the job pins every mesh over one
  std::uint64_t square_count = 0;        // squares of `squares`
  std::set<Cell> recorded_cells;         // requested cells whose build failed before
  // The pieces the page holds over requested cells, by key: those it named that the store held
  // when the job was filed, and every piece its stream took. What the page keeps once the job is
  // done is settled from them (work/page_pieces.hpp).
  std::map<std::uint64_t, PagePiece> page_pieces;
  // The keys of page_pieces by the squares of their cells (a key under each of its squares), kept
  // with them (work/page_pieces.hpp), so that a commit looks only at the pieces near its own.
  std::map<Square, std::vector<std::uint64_t>> page_piece_squares;
  // The store's count of mesh changes (MeshTable::changes) at which it held every piece of
  // page_pieces, kept by the holds that find the piece stored; none when that is not known. While
  // the count stays the same the store holds the same entries, so settling the page needs no look
  // at the store for each piece.
  std::optional<std::uint64_t> pieces_stored_at;
  // What the work done in this job's turn took: the host's heights taken in for the groups
  // sampled in its turn (next_window in work/schedule_pass.hpp) and the builder's time in
  // nanoseconds for the groups built in its turn (Schedule::next_to_build). A job is filed at the
  // most of the leased jobs' that want cells: it takes its turns after theirs, and a page that
  // drops its stream for the next at once takes none of theirs.
  std::uint64_t heights_taken = 0;
  std::uint64_t build_nanos = 0;
  // Squares not finished yet: those that still have a wanted cell.
  std::uint64_t squares_to_do() const { return wanted.square_count(); }
  std::uint64_t squares_done() const {
    const std::uint64_t left = squares_to_do();
    return square_count > left ? square_count - left : 0;
  }
};

// Set when a group is cancelled (under the schedule lock), read by the sampler and the builder as a
// stop request: nothing is published through it, so its ordering does not matter.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

enum : std::uint8_t { group_sampling = 0, group_sampled = 1, group_in_build = 2 };

// Cells whose heights are sampled and which the builder turns into one piece.
struct SampledGroup {
  std::optional<mesh::BuildRequest> request;  // none until sampled, and again once the builder took it
  base::SharedText theatre;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::set<Cell> frame_cells;                 // all the cells of its frame
  std::int32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // bounds of the frame cells
  std::uint8_t state = group_sampling;
  // Its working memory as the sampler last estimated it (group_memory_estimate), 0 before that.
  std::uint64_t memory = 0;
  bool narrowed = false;  // a window of a square narrowed for its memory

  // Sets the frame cells (not empty) and their bounds.
  void set_frame(std::set<Cell> frame);

  // The new cells, for which the group makes its piece, one by one and square by square.
  const std::set<Cell>& cells() const { return cells_; }
  const SquareMask& cell_mask() const { return cell_mask_; }
  void set_cells(std::set<Cell> cells) {
    cell_mask_ = SquareMask::of(cells);
    cells_ = std::move(cells);
  }

 private:
  std::set<Cell> cells_;
  SquareMask cell_mask_;
};

struct WorkCounters {
  std::uint64_t started = 0;
  std::uint64_t built = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failed = 0;
  std::uint64_t returned = 0;
  std::uint64_t held_back = 0;
  std::uint64_t narrowed = 0;  // given back for their memory, their cells planned as smaller windows
};

// The id under which a group's pin record sits in the Store's pin table (job ids stay below it).
inline constexpr std::uint64_t group_pin_id(std::uint64_t group_id) { return group_id | (std::uint64_t{1} << 63); }

// Whether the build checks the schedule's and the store's invariants as it runs (after every commit
// of the builder, every sweep of the store, and every operation on a page's job in
// work/page_jobs.hpp): the asan preset turns it on (QM_CHECK_INVARIANTS), other builds pay nothing
// for it.
#ifdef QM_CHECK_INVARIANTS
inline constexpr bool kCheckInvariants = true;
#else
inline constexpr bool kCheckInvariants = false;
#endif

struct ScheduleParts;

// A leased job's wanted cells widened as its protection from a sweep, with the wanted cells they
// were widened from, so that a sweep widens again only the cells of jobs whose wanted cells changed.
struct WidenedWanted {
  SquareMask wanted;
  SquareMask wide;
};

// What the schedule let go of with its lock held: the store's (StoreReleased), the jobs it
// dropped or expired with what released jobs forgot of their pages, and the groups it removed
// (committed, cancelled, failed or given back, with their cells and what the sampler left them to
// build from). The thread that holds the lock takes it (Schedule::take_released) and destroys it
// after releasing the lock.
struct ScheduleReleased {
  StoreReleased store;
  std::vector<Job> jobs;
  std::vector<SampledGroup> groups;
  bool empty() const { return store.empty() && jobs.empty() && groups.empty(); }
};

// Destroys what the schedule let go of, on a thread that no longer holds the schedule lock, and
// notes the store's share of it as let go of (platform/heap_trim.hpp).
void let_go(ScheduleReleased& released);

// Threads: the sampler, the builder and mesh streams (through work/page_jobs.hpp) change it, and the
// terrain status reads it, all with the terrain state's schedule lock held (the host's `status` only
// tries it): every operation below expects that lock held by its caller (TerrainState guards it). Under it a thread may take the registry, turn-record,
// message and height-queue locks, never the reverse (src/concurrency.md).
//
// The schedule keeps these after every operation below; check_invariants checks each, where
// kCheckInvariants says:
//  1. The store keeps its own invariants (Store, 1 to 7).
//  2. A pin record under a group pin id names a listed group, and every listed group has one: a
//     group is pinned from its filing until its removal.
//  3. Every listed group's id is below the next group id; every listed job's id is at least 1,
//     below the next job id and below the group pin bit.
//  4. A listed group has frame cells, its bounds are theirs, and its new cells lie among them.
//  5. A listed group is sampling, sampled or in build; it holds its build request exactly while it
//     is sampled; at most one group is in build.
//  6. Every listed group is of the held theatre (a change of theatre cancels the others).
//  7. A group's new cells keep more than 3 cells (in x or in y) from the frame of every group filed
//     before it: the pass files a window only there.
//  8. Every filed group is counted once: "started" equals "built" + "cancelled" + "conflicts" +
//     "failed" + "narrowed" + the listed groups.
//  9. Every reservation names a listed job that has no retry instant (its stream holds its lease).
// 10. A job's wanted cells lie in its squares, and its square count is the number of its squares.
// 11. No job wants a cell recorded as failed for its theatre.
// 12. A job whose pieces_stored_at is the store's count of mesh changes holds only stored pieces.
// 13. The job index holds what a rebuild from the jobs and the store would (JobIndex::matches):
//     the leased jobs, the released ones by retry instant and by wanted square, and the stored
//     entries released jobs keep, with their bytes. A released job's pins end at the last one a
//     sweep keeps for it (kept_pins), so that an eviction never reaches one.
// 14. A job's page_piece_squares lists each key of its page_pieces under each square of the piece's
//     cells, once, and nothing else.
// 2 lets a sweep keep what a group's build reads; 4, 6 and 7 let groups be built one by one
// without one's piece changing what another's frame reads; 8 keeps the counters the status shows
// in step; 10 keeps a job's "squares done" true; 12 lets a page settle without looking its pieces up;
// 13 lets the sampler's turn, the builder's commit and a sweep find the jobs they touch without a
// walk over every job: released jobs waiting out their retry cost them nothing until they expire;
// 14 lets a commit look only at the page pieces near the piece it stores.
//
// A released job is no longer offered to the schedule pass and its wanted cells protect nothing
// from a sweep: it keeps its wanted cells only so that the groups already sampling for them go on
// (a returning page plans anew and finds them), and the stored entries of its pins that a sweep
// keeps for it.
class Schedule {
 public:
  // --- Reading.
  const Store& store() const { return store_; }
  const std::map<std::uint64_t, Job>& jobs() const { return jobs_; }
  const Job* job(std::uint64_t job_id) const;
  // The jobs by lease, retry instant and wanted square (see invariant 13), kept in step by every
  // operation (and made anew once a test's ScheduleParts goes).
  const JobIndex& job_index() const { return index_; }
  // Grows with every change to the jobs that a sweep reads (their set, theatres, wanted cells and
  // pins, and which of them hold their lease).
  std::uint64_t job_changes() const { return job_changes_; }
  // The bytes of the stored entries among every job's pins, once for each pin.
  std::uint64_t owed_bytes() const;
  const std::map<std::uint64_t, SampledGroup>& groups() const { return groups_; }
  const SampledGroup* group(std::uint64_t group_id) const;
  const std::map<std::uint64_t, std::uint64_t>& reservations() const { return reservations_; }  // job id -> bytes
  // The cells whose group failed in the theatre; null when none did.
  const SquareMask* failed_cells(const std::string& theatre) const;
  const WorkCounters& counters() const { return counters_; }
  std::optional<std::uint64_t> last_served() const { return last_served_; }  // the job the last pass served
  std::uint64_t next_group_id() const { return next_group_id_; }
  std::uint64_t next_job_id() const { return next_job_id_; }
  std::uint64_t measured_groups() const { return measured_groups_; }  // entries the builder stored
  std::uint64_t measured_bytes() const { return measured_bytes_; }    // their bytes
  // The bytes the reservations leave free below the cap, the reservation of `except` not counted.
  std::uint64_t free_bytes(std::optional<std::uint64_t> except) const;

  // --- The limits it works within (tests and test hosts set their own).
  std::uint64_t job_byte_limit() const { return byte_limit_.value_or(kDefaultJobByteLimit); }
  std::uint64_t run_ahead_limit() const { return run_ahead_limit_.value_or(kRunAheadLimit); }  // groups sampled at once
  std::uint64_t eviction_limit() const { return eviction_limit_; }
  std::uint64_t reservation_cap() const { return reservation_cap_; }
  std::uint64_t group_memory_limit() const { return group_memory_limit_; }  // a group's share of the bound below
  std::uint64_t work_memory_bound() const { return work_memory_bound_; }    // the groups in flight together
  // What a narrowed window's projected estimate is held to: its share, and at most the estimate
  // whose claim is kNarrowedClaimPercent of the bound.
  std::uint64_t narrowed_share() const;

  // --- The store's theatre and samples.
  // Empties the store for the theatre (null: none), and cancels every group of another theatre
  // (every group, for none).
  void hold_theatre(base::SharedText theatre);
  // Adds or replaces the host's height at the point.
  std::uint32_t put_sample(Cell point, StoredSample sample) { return store_.put_sample(point, sample); }
  // What the schedule let go of (ScheduleReleased): to destroy after the schedule lock is released.
  ScheduleReleased take_released() {
    return {store_.take_released(), std::exchange(released_jobs_, {}), std::exchange(released_groups_, {})};
  }

  // --- Jobs.
  // Files the job under the next job id with its reservation; the stored entries it pins become the
  // newest, in pin order. The job's id.
  std::uint64_t file_job(Job job, std::uint64_t reserved_bytes);
  // Gives up the job's reservation; the job stays.
  void release_reservation(std::uint64_t job_id);
  // The job's stream let its lease go: its reservation goes first, then a job without a retry
  // instant gets one, kRetryDelay after `now` (a fault when that is past the clock's range), and
  // forgets its page (forget_page in work/page_pieces.hpp).
  void release_job(std::uint64_t job_id, platform::Instant now);
  // Removes the job with its reservation (nothing of it when it is not listed), then prunes the
  // groups. The job itself goes to what the schedule let go of (take_released).
  void drop_job(std::uint64_t job_id);
  // Removes the jobs whose retry instant is at or before `now` (to take_released), the earliest
  // first and at most `most` of them, then prunes the groups; true when more are due.
  bool expire_jobs(platform::Instant now, std::size_t most = SIZE_MAX);
  // The job's stream takes its front pins, in order, while `more()` is true before each: the pin
  // goes, and when the store keeps an entry under its key, `take(key, entry)` is handed the entry,
  // the job's page holds it (as hold_piece) and it becomes the newest in the store (as
  // renew_stamp). Nothing for an unlisted job. As taking the front pin, hold_piece and renew_stamp
  // one pin after the other would, with the job and each entry found once.
  template <class More, class Take>
  void take_pins(std::uint64_t job_id, More&& more, Take&& take);
  // Settles the page of a job that has nothing left to give (settle_page in work/page_pieces.hpp):
  // the ids the page keeps, ascending; a missing job is the fault "no entry found for key".
  std::optional<std::vector<std::uint32_t>> settle_page(std::uint64_t job_id);

  // --- The schedule pass's steps (work/schedule_pass.hpp).
  // Stores whether the job is over its budget; counts "heldBack" when that turns on. A missing job
  // is a fault.
  void set_held_back(std::uint64_t job_id, bool over);
  // The pass served the job.
  void note_served(std::uint64_t job_id) { last_served_ = job_id; }
  // Files the group under the next group id with a pin that protects its samples (no cells yet);
  // counts "started". The group's id.
  std::uint64_t file_group(SampledGroup group);

  // --- The groups' memory and the windows the pass plans.
  // The memory that the listed groups hold or will hold (memory_claim of each one's), together.
  std::uint64_t claimed_memory() const;
  // The sampler's latest estimate of the listed group's working memory; nothing for an unlisted id.
  void set_group_memory(std::uint64_t group_id, std::uint64_t bytes);
  // The side, in cells, of the windows the pass plans in the square (kWindowSide until narrowed).
  std::int32_t window_side(Square square) const;
  const std::map<Square, std::int32_t>& window_sides() const { return window_sides_; }
  // Gives back a group whose memory would pass its share, its finished run projected at
  // `estimate` (projected_memory_estimate): it is removed with its pin, its cancel flag set, and
  // every square of its new cells gets windows of at most half the side its cells span (a power of
  // two), halved again while a window's frame (its side and a ring, squared) at the projected
  // estimate per frame cell would pass narrowed_share, so that its cells, still wanted, are
  // planned again as smaller windows. Counts "narrowed". False, and nothing done, for an unlisted
  // group or one of a single cell.
  bool narrow_group(std::uint64_t group_id, std::uint64_t estimate);

  // --- Groups on their way.
  // The sampler finished the group: it holds its build request now, and its pin keeps what the
  // build reads. False when the group is no longer listed.
  bool mark_sampled(std::uint64_t group_id, mesh::BuildRequest request, PinRecord pin);
  // The builder takes the sampled group's request: the group is in build. A group not listed or not
  // sampled is a fault.
  mesh::BuildRequest start_build(std::uint64_t group_id);
  // The sampled group the builder takes next, the pages' turns weighed by the builder's time their
  // groups took. A group's turn is that of the leased job of its theatre that wants it and has
  // taken the least time (build_nanos); groups that only released jobs want come after every
  // group in a leased job's turn. Among those the least time goes first, then the oldest, except
  // that right after a narrowed window's build the oldest whole window's goes first. A group in
  // the turn of a job that has taken more than kBuildLead more time than another leased job whose
  // group is still being sampled (and not waiting for memory, room_for) waits for that group: a
  // job whose builds are long (a narrowed window's ground refines everywhere) then holds up no job
  // whose groups come more slowly than the builder takes them. None when no group may go.
  std::optional<std::uint64_t> next_to_build() const;
  // The builder's time for the build it took last (start_build): the job in whose turn it was
  // taken, when still listed, counts it.
  void charge_build(platform::Nanos took);
  // The host's heights taken in for the listed group: the leased job that wants it with the
  // fewest heights taken counts them (nothing for an unlisted group or one no leased job wants).
  void charge_heights(std::uint64_t group_id, std::uint64_t heights);
  // Removes every group that no job wants (cancel_group).
  void prune_groups();
  // Removes the group with its pin, sets its cancel flag and counts it "cancelled"; nothing for an
  // unlisted id.
  void cancel_group(std::uint64_t group_id);
  // Removes the group whose sampling no longer matches the store, counted as a conflict; nothing for
  // an unlisted id.
  void drop_conflicting_group(std::uint64_t group_id);
  // Gives up a group whose build or sampling failed: its cells are recorded as failed for its
  // theatre, every job of that theatre that wanted one of them notes the cell's square as failed
  // and stops waiting for the cell, and "failed" counts it. Nothing for an unlisted id.
  void fail_group(std::uint64_t group_id);
  // The built piece of the listed group enters the store in its place (Store::commit_piece), the
  // owner table is held within its square limit, and the jobs of the group's theatre take the
  // stored meshes: each pins those over its requested cells (unless its stream let go) and stops
  // wanting their cells; a page piece the store let go that the new piece borders turns stale
  // (note_built). Counts "built". A group not listed is a fault.
  CommittedKeys commit_group(std::uint64_t group_id, mesh::MeshPiece& piece);

 private:
  friend ScheduleParts schedule_parts(Schedule& schedule);
  friend struct ScheduleParts;
  friend struct ScheduleLimitParts;
  // The store's sweep (work/store_eviction.hpp) works on the store and the jobs.
  friend std::vector<std::uint64_t> split_store_into_cells(Schedule& schedule);

  // Makes the job index anew from the jobs and the store, counted as a change to the jobs when they
  // changed (for the tests' ScheduleParts, which change them directly).
  void remake_job_index(bool jobs_changed);
  // Takes the group and its pin out, to what the schedule let go of (take_released); null when no
  // group has the id. What it points to stays until the next removal.
  const SampledGroup* remove_group(std::uint64_t group_id);
  // The job's page holds the entry the store keeps under the key (hold_stored_piece).
  void hold_entry(Job& job, std::uint64_t key, const mesh::CellMesh& entry);
  Job& listed_job(std::uint64_t job_id);
  // Calls f(id, job) for every leased job, then for each released job that wants a cell in one of
  // the squares of `area`; f may take cells of the area out of the job's wanted cells.
  template <class F>
  void for_each_job_wanting(const SquareMask& area, F&& f);
  const SquareMask* failed_cells_of(const Job& job) const;

  std::optional<std::uint64_t> last_served_;
  bool narrowed_built_last_ = false;  // the last group the builder took was a narrowed window's
  std::optional<std::uint64_t> built_for_;  // the job in whose turn the builder took it, if any
  std::optional<std::uint64_t> byte_limit_;       // per job; none: kDefaultJobByteLimit
  std::optional<std::uint64_t> run_ahead_limit_;  // none: kRunAheadLimit
  Store store_;                                   // holds the current theatre
  std::map<std::uint64_t, std::uint64_t> reservations_;  // job id -> reserved bytes
  std::uint64_t eviction_limit_ = kEvictionLimit;
  std::uint64_t reservation_cap_ = kReservationCap;
  std::uint64_t owner_square_limit_ = kOwnerSquareLimit;
  std::uint64_t group_memory_limit_ = kGroupMemoryShare;
  std::uint64_t work_memory_bound_ = kTerrainWorkBound;
  std::map<Square, std::int32_t> window_sides_;  // of the held theatre: squares with narrowed windows
  KeyedMap<std::string, SquareMask> failed_cells_;  // per theatre: cells whose group failed
  std::map<std::uint64_t, Job> jobs_;
  std::vector<Job> released_jobs_;  // let go of under the lock (take_released)
  // The same. Not a deque: an empty one holds blocks, which the thread that made the schedule (the
  // host's) would allocate and a worker's take_released free.
  std::vector<SampledGroup> released_groups_;
  std::map<std::uint64_t, SampledGroup> groups_;
  std::uint64_t next_group_id_ = 0;
  std::uint64_t next_job_id_ = 1;
  WorkCounters counters_;
  std::uint64_t measured_groups_ = 0;
  std::uint64_t measured_bytes_ = 0;
  JobIndex index_;
  std::uint64_t job_changes_ = 0;
  // The sweep's: each leased job's widened wanted cells, by job id (split_store_into_cells).
  std::map<std::uint64_t, WidenedWanted> widened_wanted_;
};

// How many of a job's pins a stream's look at it looks up at a time (Schedule::take_pins), and how
// many bytes of each of an entry's vertices and triangles it fetches ahead of copying them: the
// pieces of a page are small, and a large one's copy streams.
inline constexpr std::size_t kPinsLookedAhead = Store::kEntriesAtOnce;
inline constexpr std::size_t kBytesFetchedAhead = 2048;

template <class More, class Take>
void Schedule::take_pins(std::uint64_t job_id, More&& more, Take&& take) {
  const auto listed = jobs_.find(job_id);
  if (listed == jobs_.end()) return;
  Job& job = listed->second;
  ++job_changes_;
  std::size_t popped = 0;  // the front pins taken
  // The keys taken go from the pins also when a copy fails part way, as one pin popped, held and
  // renewed after the other would leave them.
  const auto finish = [&] { job.pins.erase(job.pins.begin(), job.pins.begin() + static_cast<std::ptrdiff_t>(popped)); };
  try {
    std::array<MeshTable::Entry*, kPinsLookedAhead> ahead{};  // the next pins' entries, null for one gone
    while (popped < job.pins.size() && more()) {
      // The next pins' entries are looked up together, and what the stream and the page read of
      // them fetched ahead, so that the cache misses overlap.
      const std::size_t next = std::min(job.pins.size() - popped, kPinsLookedAhead);
      store_.entries(job.pins, popped, next, ahead.data());
      for (std::size_t i = 0; i < next; ++i) {
        const MeshTable::Entry* entry = ahead[i];
        if (!entry) continue;
        const mesh::CellMesh& mesh = entry->second;
        const std::size_t vertex_bytes = mesh.vertices.size() * sizeof(mesh.vertices[0]);
        const std::size_t triangle_bytes = mesh.triangles.size() * sizeof(mesh.triangles[0]);
        base::prefetch_bytes(mesh.vertices.data(), std::min(vertex_bytes, kBytesFetchedAhead));
        base::prefetch_bytes(mesh.triangles.data(), std::min(triangle_bytes, kBytesFetchedAhead));
        if (!mesh.cells.empty()) base::prefetch(&*mesh.cells.begin());
      }
      for (std::size_t i = 0; i < next && more(); ++i) {
        const std::uint64_t key = job.pins[popped];
        ++popped;
        if (ahead[i]) {
          take(key, static_cast<const mesh::CellMesh&>(ahead[i]->second));
          hold_entry(job, key, ahead[i]->second);
          store_.renew_entry(*ahead[i]);
        }
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// The stored entry that covers each of the cells, in cell order (none where no entry does).
std::vector<mesh::CellHolder> holders_of(const Store& store, const std::set<Cell>& cells);

// The memory a group of that estimate holds or will hold, the builder's stages past its face
// pieces included: kBuildStagesPercent of it.
std::uint64_t memory_claim(std::uint64_t estimate);

// What a sampling group may do before its next heights are asked, given the estimate of its
// working memory: go on, wait for older groups to give memory back, or be given back to be
// sampled as smaller windows (narrow_group).
enum class GroupRoom : std::uint8_t { go, wait, narrow };
// Narrow when the estimate passes the group's share and its cells span more than one cell. Else
// the older groups (lower ids) and those past their sampling go first: the group waits while its
// claim and theirs together pass the bound, and goes when there are none, so that the oldest
// group being sampled goes once the builder's are done.
GroupRoom room_for(const Schedule& schedule, std::uint64_t group_id, std::uint64_t estimate);

// After the group's claim grew: while the claims together pass the bound, the youngest sampling
// group younger than it that holds a claim is cancelled (its cells, still wanted, are planned
// again later). The ids cancelled.
std::vector<std::uint64_t> make_room(Schedule& schedule, std::uint64_t group_id);

// Whether the group is wanted by the job: same theatre, and one of the group's cells is wanted.
bool group_wanted_by(const SampledGroup& group, const Job& job);

// Whether candidate cells keep more than 3 cells (in x or in y) from every filed group's frame.
bool window_is_free(const Schedule& schedule, const SquareMask& cells);

// Whether one more group would carry the job past its byte limit. False for an unlisted job.
bool over_budget(const Schedule& schedule, std::uint64_t job_id);

// Checks the invariants above (a fault names the first that fails). A pass over the whole store:
// tests call it, and builds with kCheckInvariants after every commit and sweep.
void check_invariants(const Schedule& schedule);

}  // namespace qm::work
