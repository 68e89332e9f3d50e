#pragma once
// The record of the terrain work: the schedule lock with the Schedule and its Store, the worker
// message slot, the change signal, the worker thread handles, the last-turn records, the terrain
// counters and the stop and building flags. The process makes one, on the first `start`
// (work::TerrainWork in workers.hpp), and never frees it: the worker threads and streams hold it
// for the life of the process. Tests make their own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/park.hpp"
#include "platform/time.hpp"
#include "work/asked_points.hpp"
#include "work/schedule.hpp"
#include "work/terrain_status_facts.hpp"

namespace qm::work {

// A handle stored once by its own thread; readers that find it unset skip it. Any thread may read it
// and unpark through it, without a lock.
class ThreadHandleCell {
 public:
  // Stores the handle unless one is stored already.
  void set(std::shared_ptr<platform::Parker> parker) {
    std::call_once(once_, [&] {
      parker_ = std::move(parker);
      ready_.store(true, std::memory_order_release);
    });
  }
  // The stored handle, or null.
  platform::Parker* get() const { return ready_.load(std::memory_order_acquire) ? parker_.get() : nullptr; }
  void unpark() const {
    if (auto* parker = get()) parker->unpark();
  }

 private:
  std::once_flag once_;
  std::shared_ptr<platform::Parker> parker_;
  std::atomic<bool> ready_{false};  // release after `parker_` is stored, acquire before it is read
};

// The longest the workers park when they find nothing to do (an unpark ends it sooner).
inline constexpr platform::Nanos kIdlePark = 100ms;

// Statistics for the status, each read on its own: nothing is published through them, so their
// (default) ordering is more than they need.
struct TerrainCounters {
  std::atomic<std::uint64_t> zeroed_points{0};
  std::atomic<std::uint64_t> points_asked{0};
  std::atomic<std::uint64_t> builds_stopped{0};
  base::AtomicDuration run_ahead_full;
  base::AtomicDuration look;
  base::AtomicDuration start;
  base::AtomicDuration advance;
  base::AtomicDuration answers;
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::uint64_t> advances{0};
};

struct BuilderLoop;     // work/builder_run.cpp
struct PageJobs;        // work/page_jobs.cpp
struct StatusRead;      // work/terrain_status.cpp
class Sampler;          // work/sampler_run.hpp
struct WorkTestAccess;  // work/testing.hpp (tests)

// Threads: the sampler and the builder, mesh streams on connection threads, and the host's `status`.
// Under the schedule lock a thread may take the registry lock, the facts lock, the last-built lock,
// the message lock or a height-queue lock; the change lock and the asked-points
// log's lock are taken under no other. The host's thread only tries the locks; module threads wait
// for them. The order of every lock: src/concurrency.md.
//
// The Schedule is changed only by work/'s operations: the sampler's turn, the builder's loop and the
// page-job operations (page_jobs.hpp), each in a ScheduleHold, and read by the status. It is private, and only those are its
// friends, so no other folder reaches it, with or without its lock. The lock itself is public: the
// page-job operations name it in their annotations, and anyone may hold it (holding it gives no
// way in). A fault while it is held leaves the Schedule as the holder left it; every later holder
// takes the lock all the same, so a fault in one thread never stops the terrain work of the others.
class TerrainState {
 public:
  platform::Mutex& schedule_lock() QM_RETURN_CAPABILITY(schedule_lock_) { return schedule_lock_; }

  platform::Mutex message_lock;
  std::optional<std::string> message QM_GUARDED_BY(message_lock);  // the first worker message

  ThreadHandleCell sampler;
  ThreadHandleCell builder;

  platform::Mutex change_lock;
  std::uint64_t change_counter QM_GUARDED_BY(change_lock) = 0;

  AskedPointsLog asked_log;  // the batches the sampler asked for, behind its own lock

  // The schedule's facts for the status as the last hold of the schedule lock left them: a
  // ScheduleHold (work/schedule_hold.hpp) publishes them as it lets go, waiting for this lock under
  // the schedule lock; a status that finds the schedule lock held copies them under this one alone
  // (the host's thread only tries it). False while a publish failed part way (they are stale then).
  platform::Mutex facts_lock;
  ScheduleFacts published_facts QM_GUARDED_BY(facts_lock);
  bool facts_current QM_GUARDED_BY(facts_lock) = true;

  platform::Mutex last_sampled_lock;
  std::optional<work::TurnRecord> last_sampled QM_GUARDED_BY(last_sampled_lock);
  platform::Mutex last_built_lock;
  std::optional<work::TurnRecord> last_built QM_GUARDED_BY(last_built_lock);

  platform::Nanos idle_park = kIdlePark;  // the workers' park when idle (tests shorten it)
  TerrainCounters counters;
  // Bumped after the change counter, outside the change lock; waiters read it under that lock, which
  // already orders the read before the bump (the seq_cst of `notify_all` is more than needed).
  std::atomic<std::uint32_t> wake_word{0};
  // Read on its own by the status; nothing is published through it.
  std::atomic<std::uint8_t> building{0};

 private:
  friend struct BuilderLoop;
  friend struct PageJobs;
  friend struct StatusRead;
  friend class Sampler;
  friend struct WorkTestAccess;

  platform::Mutex schedule_lock_;
  Schedule schedule_ QM_GUARDED_BY(schedule_lock_);
  ScheduleFacts facts_scratch_ QM_GUARDED_BY(schedule_lock_);  // made anew by each publish, then copied
};

using TerrainStateRef = std::shared_ptr<TerrainState>;

// Unparks the sampler, then the builder, each when its handle is stored.
void unpark_workers(const TerrainState& state);

}  // namespace qm::work
