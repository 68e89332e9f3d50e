#pragma once
// For tests only: the schedule's tables as plain references, so that a test can build a state that
// no sequence of the schedule's operations reaches in a few lines (a group without its pin, a job
// that wants a failed cell, a reservation of a job that is gone), and the limits that tests and
// test hosts set in place of the defaults. Such a state fails the invariant check that builds with
// kCheckInvariants run inside work/'s operations: a test that runs operations on a hand-made state
// makes it one the operations could have made. Production code never includes this header.
#include "work/schedule.hpp"
#include "work/store_testing.hpp"

namespace qm::work {

struct ScheduleParts {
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
};

// The jobs handed out may be changed: the schedule makes its job index anew before each use from
// then on.
inline ScheduleParts schedule_parts(Schedule& schedule) {
  schedule.jobs_changed_directly_ = true;
  return ScheduleParts{schedule.store_,           schedule.reservations_,    schedule.failed_cells_,
                       schedule.jobs_,            schedule.groups_,          schedule.last_served_,
                       schedule.next_group_id_,   schedule.next_job_id_,     schedule.counters_,
                       schedule.measured_groups_, schedule.measured_bytes_,  schedule.byte_limit_,
                       schedule.run_ahead_limit_, schedule.eviction_limit_,  schedule.owner_square_limit_,
                       schedule.group_memory_limit_, schedule.work_memory_bound_};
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
// index is made anew from then on.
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
