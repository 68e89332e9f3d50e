#pragma once
// A hold of the terrain state's schedule lock by a worker or a stream, the way every change to the
// Schedule is made: as it lets go it publishes the schedule's facts for the status
// (publish_schedule_facts), so that a status that finds the lock held reads what the last hold left
// instead of answering busy.
//
// Built with QM_HOLD_PROBE (the CMake option of that name, off by default; the lint preset turns it
// on so that it keeps building), each hold is also timed by the holding thread's CPU clock, from the
// lock taken to the facts published, and counted for its place in the code; with the environment
// variable QM_HOLD_PROBE naming a file, the table of places (holds, CPU time, the longest, and how
// many passed 100 us, 1 ms and 5 ms) is written there at most every 10 s by a thread letting go,
// with the publish's own share of the holds as a row of its own. A hold taken again (lock) counts
// for the place where it is taken again.
#include <cstdint>
#include <source_location>

#include "platform/thread_safety.hpp"
#include "platform/time.hpp"
#include "work/terrain_state.hpp"

namespace qm::work {

class QM_SCOPED_CAPABILITY ScheduleHold {
 public:
  explicit ScheduleHold(TerrainState& state, std::source_location site = std::source_location::current())
      QM_ACQUIRE(state.schedule_lock());
  ScheduleHold(const ScheduleHold&) = delete;
  ScheduleHold& operator=(const ScheduleHold&) = delete;
  ~ScheduleHold() QM_RELEASE();

  // Takes the lock again after unlock; the probe counts this hold for the place it is taken again.
  void lock(std::source_location site = std::source_location::current()) QM_ACQUIRE();
  // Publishes the facts and lets go.
  void unlock() QM_RELEASE();

 private:
  TerrainState& state_;
  bool owns_ = false;
#ifdef QM_HOLD_PROBE
  std::source_location site_;
  platform::Nanos cpu_at_{};
#endif
};

}  // namespace qm::work
