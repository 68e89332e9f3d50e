#pragma once
// The sampler thread's loop: each turn it learns the mission phase, keeps the store to the current
// theatre, tidies the schedule, starts sampling new groups while the builder keeps up, then drives
// every group it samples as far as it can without waiting: the host's answers go into the store,
// missing heights are asked through height queue kind 2, the sampling run and the refine pass
// advance, and finished groups are filed for the builder. It parks when a turn finished nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/mission_phase.hpp"
#include "platform/park.hpp"
#include "platform/time.hpp"
#include "host/height_queue.hpp"
#include "work/sampler_steps.hpp"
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
  void start_groups() QM_REQUIRES(state_.schedule_lock());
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
  // The failure of a look-up: the group would pass its memory bound.
  struct TooLarge {};
  // Drives every record as far as it goes without waiting; true when one was dropped.
  bool process(const host::MissionPhase& phase);
  RecordStep step_record(InFlightGroup& record, const host::MissionPhase& phase);
  // Makes the record's sampling run; false (the group given back) when it cannot be made.
  bool make_run(InFlightGroup& record);
  platform::Result<HeldPoints, TooLarge> look_up(const InFlightGroup& record, const std::vector<TerrainPoint>& wanted);
  RecordStep advance_record(InFlightGroup& record, const AnswerMap& answers);
  void take_answers_in(InFlightGroup& record, const host::AnswerTable::View& view);
  void ask(InFlightGroup& record, std::vector<TerrainPoint> missing);
  void give_back(InFlightGroup& record);
  void file(InFlightGroup& record);
  void withdraw(InFlightGroup& record);

  TerrainState& state_;
  const host::PhaseSource& phases_;
  host::HeightQueues& queues_;
  std::shared_ptr<platform::Parker> self_;
  GroupAdvance advance_;
  std::vector<InFlightGroup> in_flight_;
  std::optional<platform::Instant> run_ahead_since_;
};

// The sampler thread's loop. The module's sampler passes no stop and runs for the life of the
// process (nothing ever stops the terrain work); a test that runs the loop on a thread of its own
// passes a flag, and the loop leaves (withdrawing what it asked) once it sees it set after a turn.
void sampler_run(TerrainState& state, const host::PhaseSource& phases, host::HeightQueues& queues,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace qm::work
