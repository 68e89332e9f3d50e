#pragma once
// The schedule pass: what the sampler samples next. The jobs of the held theatre take turns, those
// that have had the fewest of the host's heights first (Job::heights_taken), then in ascending id
// order after the last served one, wrapping round; a served job gives a plan: a window of new cells that no filed
// group and no stored entry holds yet, with the stored cells around them that its frame takes in
// (at most 36 x 36 cells), kept more than 3 cells away from every filed group. In a square where a
// group was given back for its memory (Schedule::narrow_group) a window is one block of the
// square's narrowed side.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh/sampling/sampling_run.hpp"
#include "mesh/build/piece_build.hpp"
#include "work/schedule.hpp"

namespace qm::work {

inline constexpr std::int32_t kFrameSpan = 36;       // the most cells a frame spans in x and in y
inline constexpr double kPlanSpacing = 2.0;          // the spacing a sampling run starts at

struct SchedulePlan {
  std::set<Cell> frame_cells;                 // the new cells and the stored cells taken in
  std::set<Cell> taken_in;                    // the stored cells the frame took in
  std::vector<mesh::CellHolder> snapshot;     // per frame cell, in order: the entry that covered it
  bool narrowed = false;                      // a window of a square narrowed for its memory
};

// A window the pass chose, as read under the lock: its cells as masks, and the stored entry that
// covers each taken-in cell. What a plan is made from (make_plan) without the lock: a window of a
// whole square frames a thousand cells and more, which listed cell by cell, with their holders and
// the group's own copies, would hold the lock for milliseconds.
struct PlanWindow {
  SquareMask fresh;                                       // the new cells: no entry covers them
  SquareMask taken;                                       // the covered cells the frame takes in
  std::vector<std::pair<Cell, std::uint64_t>> taken_keys;  // each taken cell's entry, square by square
  bool narrowed = false;                                  // a window of a square narrowed for its memory
  friend bool operator==(const PlanWindow&, const PlanWindow&) = default;
};

// What the pass reads of the schedule, by the counts that change with it: the jobs (their set,
// wanted cells, pins and failed cells), the store's entries (and so its cell map), the groups
// (ids only grow, so the next id and the count name the set; a narrowed square's windows change
// only with a group's removal), the last served job and the held theatre. While the stamp stays
// the same, the pass chooses the same window from the same schedule.
struct PassStamp {
  std::uint64_t job_changes = 0;
  std::uint64_t mesh_changes = 0;
  std::uint64_t next_group_id = 0;
  std::size_t groups = 0;
  std::optional<std::uint64_t> last_served;
  const std::string* theatre = nullptr;
  friend bool operator==(const PassStamp&, const PassStamp&) = default;
};
PassStamp pass_stamp(const Schedule& schedule);

// A plan's sampling run: its cover (the frame cells) and its lattice at 2.0, never re-run finer for
// a narrowed window (SamplingRun::finer). Made apart from the plan, so that it needs no lock on the
// schedule.
mesh::SamplingRun plan_run(const std::set<Cell>& frame_cells, bool narrowed = false);

// One job's candidate cells: its wanted cells that neither a filed group's cells nor the store's
// cell map hold.
SquareMask job_cells_filter(const Schedule& schedule, const Job& job);

// The candidate cells of one square from every leased job of the theatre.
SquareMask jobs_named(const Schedule& schedule, Square square, const base::SharedText& theatre);

// The window for the job, or none (held back, nothing to plan, or no free window). A missing job is
// the fault "no entry found for key".
std::optional<PlanWindow> schedule_job(const Schedule& schedule, std::uint64_t job_id);

// The plan of a window, made without the schedule: its frame cells (the new and the taken-in ones),
// and each frame cell's holder in cell order (none for a new cell).
SchedulePlan make_plan(const PlanWindow& window);

// The ids of the held theatre's leased jobs that want cells, ascending (a released job is served no
// more); stores each one's over_budget in
// its held-back flag and counts "heldBack" when the flag turns on.
std::vector<std::uint64_t> mark_held_back(Schedule& schedule);

// Offers the listed jobs to schedule_job in turn, each once: those with the fewest heights taken
// first, and among equals starting after the last served job and wrapping round; the first window
// wins. A job whose groups ask many heights (rough ground) then waits while others catch up, and
// a job filed behind the others (Schedule::file_job) gets its turn once they had theirs. Its job becomes the last served job when the group is
// filed (Schedule::note_served).
std::optional<std::pair<std::uint64_t, PlanWindow>> next_window(const Schedule& schedule,
                                                                const std::vector<std::uint64_t>& ids);

// The group of a plan, made without the schedule: its frame is the plan's frame, its cells the
// frame cells not taken in (those no entry covered). A plan without frame cells is a fault.
SampledGroup plan_group(const SchedulePlan& plan);

// Files the group of a plan (plan_group) under the next group id (state 0, no request, a new cancel
// flag, the held theatre) with its pin; counts "started" and returns the id.
std::uint64_t file_group(Schedule& schedule, SampledGroup group);

}  // namespace qm::work
