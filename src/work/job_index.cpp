/*
 * Keeps the schedule's index of its jobs in step with them: the leased ids, the released jobs by
 * retry instant and by wanted square, and per-key counts of stored entries that released jobs
 * keep. release cuts a job's pins to the front that kept_front allows and counts those keys in
 * kept_ with their bytes. remove takes all of that back when the job leaves. entry_gone and
 * entries_gone take the bytes of entries that left the store out of the totals, but keep their
 * keys counted until their last keeper goes. rebuild makes the same state from the jobs map and
 * the store, and matches compares the index against it.
 */
#include "work/job_index.hpp"

#include "base/fault.hpp"
#include "work/schedule.hpp"

namespace qm::work {

namespace {

// How many of the job's front pins hold every pin a sweep keeps for it (kept_pins), and those
// kept.
std::size_t kept_front(const Job& job, const Store& store, std::uint64_t job_byte_limit,
                       std::vector<std::uint64_t>* kept) {
  // With a limit of 100 and stored pins of 60, 30 and 20 bytes, the totals run 60, 90, 110. The
  // third pin breaks the limit, so 2 is returned and the first two keys are kept. The first stored
  // pin is kept even past the limit. Pins with no store entry add nothing and stay inside the
  // front.
  std::uint64_t total = 0;
  bool first = true;
  for (std::size_t i = 0; i < job.pins.size(); ++i) {
    const std::uint64_t key = job.pins[i];
    const auto entry = store.meshes().find(key);
    if (entry == store.meshes().end()) continue;
    total += entry_bytes(entry->second);
    if (!first && total > job_byte_limit) return i;
    if (kept) kept->push_back(key);
    first = false;
  }
  return job.pins.size();
}

}  // namespace

std::vector<std::uint64_t> kept_pins(const Job& job, const Store& store, std::uint64_t job_byte_limit) {
  std::vector<std::uint64_t> kept;
  (void)kept_front(job, store, job_byte_limit, &kept);
  return kept;
}

void JobIndex::add_kept(const std::vector<std::uint64_t>& keys, const Store& store) {
  for (const std::uint64_t key : keys) {
    const auto entry = store.meshes().find(key);
    if (entry == store.meshes().end()) continue;
    Kept& kept = kept_[key];
    // The first keeper records the entry's bytes and counts them once in kept_bytes_; every keeper
    // adds them to owed_bytes_.
    if (kept.pins == 0) {
      kept.bytes = entry_bytes(entry->second);
      kept.stored = true;
      kept_bytes_ += kept.bytes;
    }
    ++kept.pins;
    owed_bytes_ += kept.bytes;
  }
}

void JobIndex::remove_kept(const std::deque<std::uint64_t>& keys) {
  for (const std::uint64_t key : keys) {
    const auto found = kept_.find(key);
    if (found == kept_.end()) continue;
    Kept& kept = found->second;
    // For an entry that left the store, entry_gone already took its bytes out of both totals, so
    // only stored entries subtract here.
    if (kept.stored) owed_bytes_ -= kept.bytes;
    if (--kept.pins != 0) continue;
    if (kept.stored) kept_bytes_ -= kept.bytes;
    kept_.erase(found);
  }
}

void JobIndex::index_wanted(std::uint64_t id, const SquareMask& wanted) {
  for (const auto& [square, bits] : wanted.squares()) released_wanting_[square].insert(id);
}

void JobIndex::release(std::uint64_t id, Job& job, const Store& store, std::uint64_t job_byte_limit) {
  base::check(job.retry.has_value(), "a released job has its retry instant");
  std::vector<std::uint64_t> kept;
  // Nothing sends the pins past those now, and a sweep keeps none of them. (A key whose entry is
  // gone may stay among them: it never comes back.)
  job.pins.resize(kept_front(job, store, job_byte_limit, &kept));
  add_kept(kept, store);
  leased_.erase(id);
  retries_.emplace(*job.retry, id);
  index_wanted(id, job.wanted);
}

void JobIndex::remove(std::uint64_t id, const Job& job) {
  // A job with no retry instant sits only in leased_: it has no kept pins or wanted squares to
  // undo.
  if (!job.retry) {
    leased_.erase(id);
    return;
  }
  retries_.erase({*job.retry, id});
  remove_kept(job.pins);
  for (const auto& [square, bits] : job.wanted.squares()) {
    const auto found = released_wanting_.find(square);
    if (found == released_wanting_.end()) continue;
    found->second.erase(id);
    if (found->second.empty()) released_wanting_.erase(found);
  }
}

void JobIndex::wanted_shrank(std::uint64_t id, const Job& job, const SquareMask& area) {
  for (const auto& [square, bits] : area.squares()) {
    // A square leaves the index only when the job wants no cell in it any more.
    if (job.wanted.find(square)) continue;
    const auto found = released_wanting_.find(square);
    if (found == released_wanting_.end()) continue;
    found->second.erase(id);
    if (found->second.empty()) released_wanting_.erase(found);
  }
}

void JobIndex::entry_gone(std::uint64_t key) {
  const auto found = kept_.find(key);
  if (found == kept_.end() || !found->second.stored) return;
  found->second.stored = false;
  kept_bytes_ -= found->second.bytes;
  // Each keeper had counted the bytes in owed_bytes_, so they go once per pin: 3 keepers of a
  // 40-byte entry take away 120.
  owed_bytes_ -= found->second.bytes * found->second.pins;
}

void JobIndex::entries_gone() {
  // The keys stay with their pin counts, so that remove_kept can still erase them as their keepers
  // go.
  for (auto& [key, kept] : kept_) kept.stored = false;
  kept_bytes_ = 0;
  owed_bytes_ = 0;
}

void JobIndex::rebuild(const std::map<std::uint64_t, Job>& jobs, const Store& store, std::uint64_t job_byte_limit) {
  *this = JobIndex{};
  for (const auto& [id, job] : jobs) {
    if (!job.retry) {
      leased_.insert(id);
      continue;
    }
    retries_.emplace(*job.retry, id);
    index_wanted(id, job.wanted);
    // Owed: every stored pin; kept: those a sweep keeps.
    for (const std::uint64_t key : job.pins) {
      const auto entry = store.meshes().find(key);
      if (entry != store.meshes().end()) owed_bytes_ += entry_bytes(entry->second);
    }
    const std::uint64_t owed = owed_bytes_;
    add_kept(kept_pins(job, store, job_byte_limit), store);
    // add_kept added each kept pin's bytes to owed_bytes_ a second time. Restoring the saved total
    // leaves each stored pin counted once, including pins past the byte limit.
    owed_bytes_ = owed;
  }
}

bool JobIndex::matches(const std::map<std::uint64_t, Job>& jobs, const Store& store, std::uint64_t job_byte_limit) const {
  JobIndex fresh;
  fresh.rebuild(jobs, store, job_byte_limit);
  // Entries that left the store stay counted (not stored) until their last keeper goes.
  std::unordered_map<std::uint64_t, Kept> stored;
  // A rebuild sees only keys still in the store, so entries marked not stored are left out before
  // comparing.
  for (const auto& [key, kept] : kept_)
    if (kept.stored) stored.emplace(key, kept);
  return leased_ == fresh.leased_ && retries_ == fresh.retries_ && released_wanting_ == fresh.released_wanting_ &&
         stored == fresh.kept_ && kept_bytes_ == fresh.kept_bytes_ && owed_bytes_ == fresh.owed_bytes_;
}

}  // namespace qm::work
