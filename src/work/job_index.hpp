#pragma once
// The schedule's jobs as the workers and the sweep read them, kept in step with the jobs map as jobs
// come and go, so that none of them walks every job: the jobs whose stream holds its lease, the
// released jobs by retry instant and by the squares of their wanted cells, and the stored entries
// that released jobs keep, counted. Lives inside the Schedule, under the schedule lock.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/time.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

struct Job;
class Store;

// The keys of a job's pins that a sweep keeps for it: the stored ones in pin order, the first always
// and the others while their bytes stay within the job's byte limit.
std::vector<std::uint64_t> kept_pins(const Job& job, const Store& store, std::uint64_t job_byte_limit);

class JobIndex {
 public:
  using Retries = std::set<std::pair<platform::Instant, std::uint64_t>>;

  // The jobs whose stream holds its lease (no retry instant), ascending.
  const std::set<std::uint64_t>& leased() const { return leased_; }
  // The released jobs, by retry instant (then id).
  const Retries& retries() const { return retries_; }
  // Calls f(id) once for each released job that wants a cell in one of the squares of `area`.
  template <class F>
  void for_each_released_wanting(const SquareMask& area, F&& f) const {
    std::vector<std::uint64_t> ids;
    for (const auto& [square, bits] : area.squares()) {
      const auto found = released_wanting_.find(square);
      if (found != released_wanting_.end()) ids.insert(ids.end(), found->second.begin(), found->second.end());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::uint64_t id : ids) f(id);
  }

  // Whether a released job keeps the stored entry under the key.
  bool keeps(std::uint64_t key) const {
    const auto found = kept_.find(key);
    return found != kept_.end() && found->second.stored;
  }
  // The bytes of the stored entries released jobs keep, each once.
  std::uint64_t kept_bytes() const { return kept_bytes_; }
  // The bytes of the stored entries among released jobs' pins, once for each pin.
  std::uint64_t owed_bytes() const { return owed_bytes_; }
  // Calls f(key) for each stored entry released jobs keep (in no order).
  template <class F>
  void for_each_kept(F&& f) const {
    for (const auto& [key, kept] : kept_)
      if (kept.stored) f(key);
  }

  // A job filed under the id holds its lease.
  void file(std::uint64_t id) { leased_.insert(id); }
  // The job under the id has its retry instant now, and keeps only the stored pins it keeps
  // (kept_pins): its pins end at the last of those.
  void release(std::uint64_t id, Job& job, const Store& store, std::uint64_t job_byte_limit);
  // The job under the id leaves the jobs map (as it is now).
  void remove(std::uint64_t id, const Job& job);
  // The released job's wanted cells lost some of theirs in the squares of `area`.
  void wanted_shrank(std::uint64_t id, const Job& job, const SquareMask& area);
  // The entry under the key left the store.
  void entry_gone(std::uint64_t key);
  // Every entry left the store.
  void entries_gone();

  // Makes the index anew from the jobs and the store (as a test's ScheduleParts goes, and to check it).
  void rebuild(const std::map<std::uint64_t, Job>& jobs, const Store& store, std::uint64_t job_byte_limit);
  // Whether the index holds what a rebuild from the jobs and the store would.
  bool matches(const std::map<std::uint64_t, Job>& jobs, const Store& store, std::uint64_t job_byte_limit) const;

 private:
  struct Kept {
    std::uint32_t pins = 0;      // the released jobs that keep it
    std::uint64_t bytes = 0;     // its entry's
    bool stored = true;          // while its entry is in the store
    friend bool operator==(const Kept&, const Kept&) = default;
  };
  void add_kept(const std::vector<std::uint64_t>& keys, const Store& store);
  void remove_kept(const std::deque<std::uint64_t>& keys);
  void index_wanted(std::uint64_t id, const SquareMask& wanted);

  std::set<std::uint64_t> leased_;
  Retries retries_;
  std::map<Square, std::set<std::uint64_t>> released_wanting_;
  std::unordered_map<std::uint64_t, Kept> kept_;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t owed_bytes_ = 0;
};

}  // namespace qm::work
