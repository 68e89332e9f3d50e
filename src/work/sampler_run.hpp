#pragma once
// The sampler thread's loop: each turn it learns the mission phase, keeps the store to the current
// theatre, tidies the schedule, starts sampling new groups while the builder keeps up, then drives
// every group it samples as far as it can without waiting: the host's answers go into the store,
// missing heights are asked through height queue kind 2, the sampling run and the refine pass
// advance, and finished groups are filed for the builder. It parks when a turn finished nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/mission_phase.hpp"
#include "platform/park.hpp"
#include "platform/time.hpp"
#include "host/height_queue.hpp"
#include "work/asked_points.hpp"
#include "work/sampler_steps.hpp"
#include "work/schedule_limits.hpp"
#include "work/schedule_pass.hpp"
#include "work/terrain_state.hpp"

namespace qm::work {
struct WorkTestAccess;  // work/testing.hpp
}  // namespace qm::work

namespace qm::work {

// Heights asked of the host for one group and not taken in yet.
struct HeightBatch {
  std::vector<TerrainPoint> points;  // in the order asked
  std::shared_ptr<host::AnswerTable> table;
};

// The sampler's own record of a group it samples (never shared).
struct InFlightGroup {
  SchedulePlan plan;                       // frame cells, taken-in cells and the cells' holders
  std::optional<mesh::SamplingRun> run;    // the plan's sampling run, until the group is filed
  bool run_made = false;                   // the run was made from the plan
  std::optional<mesh::FaceWork> work;      // the refine pass, once the run is finished
  bool taken = false;                      // the plan went into the filed group
  std::optional<HeightBatch> batch;
  platform::Instant started{};
  base::SharedText theatre;
  CancelFlag cancel;
  MissCounts misses;
  std::uint64_t group_id = 0;
  std::uint64_t cells = 0;
  std::uint64_t points = 0;
  std::uint64_t rounds = 0;
};

// The most points that the sampler puts into the store, or looks up in it, under one hold of the
// schedule lock; a batch or a level of more is taken in or looked up in holds of this many, with
// the lock let go between them (and its waiters let in first). In a table of a million samples a
// put costs 0.05 to 0.5 us (the latter with a cold cache, as when a whole level goes in) and a
// look-up less, so a hold of 2048 takes 0.1 to 1 ms: short enough that the page's status and the
// builder's commit wait little for the sampler, long enough that the lock is taken a few hundred
// times, not a million, for the largest batch a group can ask (bench_schedule_holds).
inline constexpr std::size_t kPointsPerHold = 2048;

// A hold that takes answers in also ends once the sample tables that grew in it moved this many
// samples. A growth moves one tile's samples (at most 65,536, about 1.5 ms on this machine), and
// every tile of a level's lattice grows at about the same put, so without this one hold of 2048
// puts can take several growths; with it a hold takes the puts before one large growth and that
// growth, at most about 2 ms (bench_schedule_holds).
inline constexpr std::uint64_t kMovedPerHold = 16384;

// How long the sampler yields between two of its holds to the threads that wait for the lock
// (let_waiters_in): a waiter that is not scheduled by then has to wait for the next gap.
inline constexpr platform::Nanos kLetWaitersIn = 1ms;

// The most released jobs that one hold of the sampler's turn expires: each forgets its wanted
// squares from the job index one by one, up to 400 for a page's largest request, and a turn after
// a long step may find many due.
inline constexpr std::size_t kJobsExpiredPerHold = 4;

// How many starts in a row one turn makes again when the schedule outran them between the hold
// that chose the window and the one that would file it (a commit over its frame, a job dropped);
// past that, the turn goes on to its groups and the next turn chooses anew.
inline constexpr int kStartsOutrunPerTurn = 4;

// The memory of the sampler's own work besides its groups' runs and refine passes (those the
// terrain work's bound, kTerrainWorkBound, holds with the builder's): the height batches and the log
// of asked batches.
//  - A batch asks at most the points that its group's estimate counts at kSampleStepBytes or more
//    each (a run's pending points, a refine pass's wanted points), and the estimates of the groups
//    that ask stay within the bound together: the batches in flight ask at most kBatchPointLimit
//    points, each costing at most kBatchPointBytes at any one time while it is looked up, asked,
//    queued and taken in: the look-up's copy and the missing list (16 + 8), the question item
//    (24), the queued question and its copy as it is queued (64 + 64), the answer slot and
//    delivery flag (41); later the copy of them taken in (41), the kept answer (24), the miss
//    count and the step's answer map.
//  - The log of asked batches keeps the last 64 batches' points at 8 bytes each; as large as the
//    batches, and nearly always far smaller.
// The one group that may go past the bound is the oldest of a single cell (room_for): its batches
// are as large as its estimate, which it then holds alone.
inline constexpr std::uint64_t kBatchPointBytes = 256;
inline constexpr std::uint64_t kBatchPointLimit = kTerrainWorkBound / kSampleStepBytes;
inline constexpr std::uint64_t kSamplerBatchBound =
    kBatchPointLimit * kBatchPointBytes + AskedPointsLog::kEntries * kBatchPointLimit * sizeof(AskedPoints::value_type);

// One advance of a group as the sampler makes it; tests give their own.
using GroupAdvance = StepOutcome (*)(std::optional<mesh::SamplingRun>& run, std::optional<mesh::FaceWork>& work,
                                     const AnswerMap& answers, mesh::StopCheck stop);

// The sampler thread's own record: only that thread calls it. What it shares it reaches through the
// terrain state, under the schedule lock (src/concurrency.md).
class Sampler {
 public:
  Sampler(TerrainState& state, const host::PhaseSource& phases, host::HeightQueues& queues,
          std::shared_ptr<platform::Parker> self, GroupAdvance advance = &advance_group);

  // One turn; true when the thread should park afterwards (nothing was removed).
  bool turn();
  // Withdraws every batch still queued and drops every record.
  void leave();

 private:
  friend struct WorkTestAccess;

  void track_theatre(const host::MissionPhase& phase) QM_REQUIRES(state_.schedule_lock());
  // A group's start goes over two holds of the lock: one chooses the window (cheap: masks of cells
  // and the holders of the few taken in), the plan and the group are made from it without the
  // lock (a window frames up to 36 x 36 cells), and the next hold files them when the schedule
  // still gives that window: when what the pass reads is unchanged (pass_stamp), or else when the
  // pass, run again, chooses the same window. Otherwise the window it chose now is made instead.
  struct ChosenWindow {
    std::uint64_t job_id = 0;
    PlanWindow window;
    PassStamp stamp;  // the schedule as the window was chosen
    base::SharedText theatre;
  };
  struct MadeStart {
    ChosenWindow chosen;
    SchedulePlan plan;
    SampledGroup group;
  };
  // In one hold: files the start made since the last hold when it still stands (true then), then
  // chooses the next window where one may start. The pass runs once a hold at most: when the
  // schedule changed since the made start's window was chosen, the pass that finds it standing is
  // this hold's, and `choose_later` says that the next hold chooses. What it does not file is left
  // in `made`, to be destroyed after the lock.
  bool file_and_choose(std::optional<MadeStart>& made, std::optional<ChosenWindow>& chosen, bool& choose_later)
      QM_REQUIRES(state_.schedule_lock());
  // Whether a group may start now: the run-ahead and backlog limits, the theatre, the jobs and
  // the terrain work's memory.
  bool may_start() QM_REQUIRES(state_.schedule_lock());
  // Chooses the next window (the pass's held-back flags set on the way).
  std::optional<ChosenWindow> choose_window() QM_REQUIRES(state_.schedule_lock());
  // Files the made start's group and keeps the sampler's record of it.
  void start_made(MadeStart& made) QM_REQUIRES(state_.schedule_lock());
  // file_and_choose, then settles the schedule for the lock's let-go: the run-ahead accounted,
  // the store's cells split, what the schedule let go of taken.
  bool start_and_settle(platform::Instant t0, std::optional<MadeStart>& made, std::optional<ChosenWindow>& chosen,
                        bool& choose_later, ScheduleReleased& released) QM_REQUIRES(state_.schedule_lock());
  // Makes the plan and the group of a chosen window, without the lock.
  static MadeStart make_start(ChosenWindow chosen);
  void account_run_ahead(platform::Instant t0) QM_REQUIRES(state_.schedule_lock());
  // What becomes of a record after a step: it waits (for the host, the next is taken), it goes
  // again at once, or it is dropped.
  enum class RecordStep : std::uint8_t { wait, again, drop };
  // The samples the store holds for the wanted points, in their order up to the first missing one,
  // and the missing points.
  struct HeldPoints {
    std::vector<StoredSample> held;
    std::vector<TerrainPoint> missing;
  };
  // Which of the sampler's steps lets the lock go between two holds (for tests' hooks).
  enum class Between : std::uint8_t { puts, look_ups, expiries, starts };
  // Between two holds of one step, without the lock.
  void between_holds(Between step);
  // Drives every record as far as it goes without waiting; true when one was dropped.
  bool process(const host::MissionPhase& phase);
  RecordStep step_record(InFlightGroup& record, const host::MissionPhase& phase);
  // Makes the record's sampling run; false (the group given back) when it cannot be made.
  bool make_run(InFlightGroup& record);
  // Fails with the group's room (room_for) when it may not go on.
  platform::Result<HeldPoints, GroupRoom> look_up(const InFlightGroup& record, const std::vector<TerrainPoint>& wanted);
  RecordStep advance_record(InFlightGroup& record, const AnswerMap& answers);
  void take_answers_in(InFlightGroup& record, const host::AnswerTable::View& view);
  void ask(InFlightGroup& record, std::vector<TerrainPoint> missing);
  void give_back(InFlightGroup& record);
  // Gives the group back to be sampled as smaller windows (Schedule::narrow_group).
  void narrow(InFlightGroup& record);
  void file(InFlightGroup& record);
  void withdraw(InFlightGroup& record);

  TerrainState& state_;
  const host::PhaseSource& phases_;
  host::HeightQueues& queues_;
  std::shared_ptr<platform::Parker> self_;
  GroupAdvance advance_;
  std::vector<InFlightGroup> in_flight_;
  std::optional<platform::Instant> run_ahead_since_;
  std::size_t points_per_hold_ = kPointsPerHold;  // tests set fewer
  std::function<void(Between)> between_holds_;    // tests only: runs between two holds
};

// The sampler thread's loop. The module's sampler passes no stop and runs for the life of the
// process (nothing ever stops the terrain work); a test that runs the loop on a thread of its own
// passes a flag, and the loop leaves (withdrawing what it asked) once it sees it set after a turn.
void sampler_run(TerrainState& state, const host::PhaseSource& phases, host::HeightQueues& queues,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace qm::work
