#pragma once
// For tests only: the schedule's tables as plain references, so that a test can build a state that
// no sequence of the schedule's operations reaches in a few lines (a group without its pin, a job
// that wants a failed cell, a reservation of a job that is gone), and the limits that tests and
// test hosts set in place of the defaults. Such a state fails the invariant check that builds with
// kCheckInvariants run inside work/'s operations: a test that runs operations on a hand-made state
// makes it one the operations could have made. Production code never includes this header.
#include <functional>
#include <string>

#include "work/schedule.hpp"
#include "work/store_testing.hpp"

namespace qm::work {

// What a sweep reads of the jobs, folded into one number: each job's id, theatre, lease, wanted
// cells and pins.
inline std::uint64_t jobs_fingerprint(const Schedule& schedule) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& [id, job] : schedule.jobs()) {
    mix(id);
    mix(job.theatre ? std::hash<std::string>{}(*job.theatre) : 0);
    mix(job.retry ? static_cast<std::uint64_t>(job.retry->time_since_epoch().count()) : ~std::uint64_t{0});
    for (const auto& [square, bits] : job.wanted.squares()) {
      mix(static_cast<std::uint32_t>(square.first));
      mix(static_cast<std::uint32_t>(square.second));
      for (const std::uint64_t word : bits.words) mix(word);
    }
    mix(job.pins.size());
    for (const std::uint64_t key : job.pins) mix(key);
  }
  return h;
}

// Held only across the test's own changes (a job's fields changed through a reference that outlives
// it go unseen): as it goes, the schedule makes its job index anew from the jobs and the store (as
// StoreParts makes the store's derived tables), and counts a change to the jobs when what a sweep
// reads of them changed, so the operations after it run on the tables as they left them, by the
// module's own path. Ends before the next operation on the schedule.
struct ScheduleParts {
  Schedule& schedule;
  Store& store;
  std::map<std::uint64_t, std::uint64_t>& reservations;
  KeyedMap<std::string, SquareMask>& failed_cells;
  std::map<std::uint64_t, Job>& jobs;
  std::map<std::uint64_t, SampledGroup>& groups;
  std::optional<std::uint64_t>& last_served;
  std::uint64_t& next_group_id;
  std::uint64_t& next_job_id;
  WorkCounters& counters;
  std::uint64_t& measured_groups;
  std::uint64_t& measured_bytes;
  std::optional<std::uint64_t>& byte_limit;
  std::optional<std::uint64_t>& run_ahead_limit;
  std::uint64_t& eviction_limit;
  std::uint64_t& owner_square_limit;
  std::uint64_t& group_memory_limit;
  std::uint64_t& work_memory_bound;
  std::uint64_t jobs_before;  // jobs_fingerprint as they were handed out

  ~ScheduleParts() { schedule.remake_job_index(jobs_fingerprint(schedule) != jobs_before); }
};

inline ScheduleParts schedule_parts(Schedule& schedule) {
  return ScheduleParts{schedule,                  schedule.store_,           schedule.reservations_,
                       schedule.failed_cells_,    schedule.jobs_,            schedule.groups_,          schedule.last_served_,
                       schedule.next_group_id_,   schedule.next_job_id_,     schedule.counters_,
                       schedule.measured_groups_, schedule.measured_bytes_,  schedule.byte_limit_,
                       schedule.run_ahead_limit_, schedule.eviction_limit_,  schedule.owner_square_limit_,
                       schedule.group_memory_limit_, schedule.work_memory_bound_, jobs_fingerprint(schedule)};
}

// The limits, set without the jobs handed out.
struct ScheduleLimitParts {
  static std::optional<std::uint64_t>& byte_limit(Schedule& s) { return s.byte_limit_; }
  static std::optional<std::uint64_t>& run_ahead_limit(Schedule& s) { return s.run_ahead_limit_; }
  static std::uint64_t& eviction_limit(Schedule& s) { return s.eviction_limit_; }
  static std::uint64_t& owner_square_limit(Schedule& s) { return s.owner_square_limit_; }
  static std::uint64_t& group_memory_limit(Schedule& s) { return s.group_memory_limit_; }
};

// The limits, set in place of the defaults (a job's bytes and the run-ahead: none for the default).
// A job's byte limit changes what a sweep keeps of released jobs' pins: with jobs listed, the job
// index is made anew.
inline void set_job_byte_limit(Schedule& schedule, std::optional<std::uint64_t> limit) {
  if (schedule.jobs().empty()) {
    ScheduleLimitParts::byte_limit(schedule) = limit;
  } else {
    schedule_parts(schedule).byte_limit = limit;
  }
}
inline void set_run_ahead_limit(Schedule& schedule, std::optional<std::uint64_t> limit) {
  ScheduleLimitParts::run_ahead_limit(schedule) = limit;
}
inline void set_eviction_limit(Schedule& schedule, std::uint64_t limit) {
  ScheduleLimitParts::eviction_limit(schedule) = limit;
}
inline void set_owner_square_limit(Schedule& schedule, std::uint64_t limit) {
  ScheduleLimitParts::owner_square_limit(schedule) = limit;
}
inline void set_group_memory_limit(Schedule& schedule, std::uint64_t limit) {
  ScheduleLimitParts::group_memory_limit(schedule) = limit;
}
inline void set_work_memory_bound(Schedule& schedule, std::uint64_t bound) {
  schedule_parts(schedule).work_memory_bound = bound;
}

}  // namespace qm::work
