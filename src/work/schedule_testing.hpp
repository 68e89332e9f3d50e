#pragma once
// For tests only: the schedule's tables as plain references, so that a test can build a state that
// no sequence of the schedule's operations reaches in a few lines (a group without its pin, a job
// that wants a failed cell, a reservation of a job that is gone). Production code never includes
// this header.
#include "work/schedule.hpp"
#include "work/store_testing.hpp"

namespace qm {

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
};

inline ScheduleParts schedule_parts(Schedule& schedule) {
  return ScheduleParts{schedule.store_,        schedule.reservations_,  schedule.failed_cells_,
                       schedule.jobs_,         schedule.groups_,        schedule.last_served_,
                       schedule.next_group_id_, schedule.next_job_id_,  schedule.counters_,
                       schedule.measured_groups_, schedule.measured_bytes_};
}

}  // namespace qm
