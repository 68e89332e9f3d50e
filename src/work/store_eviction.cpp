#include "work/store_eviction.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/numeric.hpp"
#include "work/page_pieces.hpp"

namespace qm::work {

namespace {

// Everything a sweep's outcome depends on but the samples: the limits, the held theatre, the
// entries (by the table's count of changes), the jobs (by their count of changes), and the pin
// records (by their count of changes).
std::uint64_t sweep_signature(const Schedule& schedule) {
  const Store& store = schedule.store();
  base::SeededHasher h(store.sweep_seeds());
  hash_write(h, schedule.eviction_limit());
  hash_write(h, schedule.job_byte_limit());
  if (store.theatre()) {
    hash_write(h, store.theatre()->size());
    h.write_bytes(store.theatre()->data(), store.theatre()->size());
  } else {
    hash_write(h, ~std::uint64_t{0});
  }
  hash_write(h, store.meshes().changes());
  hash_write(h, schedule.jobs().size());
  hash_write(h, schedule.job_changes());
  hash_write(h, store.pins().size());
  // The pin records by their count of changes: the cells of a group's frame are thousands.
  hash_write(h, store.pin_changes());
  return h.finish();
}

// Whether the last sweep's outcome stands: the same entries and protection, and the samples added
// since then (each possibly unprotected) still fit within the limit beside its unpinned estimate.
// Samples only ever go by a sweep or with the whole store, which forgets the memo.
bool last_sweep_stands(const Store& store, std::uint64_t signature, std::uint64_t limit) {
  const Store::SweepMemo& memo = store.last_sweep();
  if (!memo.valid || memo.signature != signature || store.samples().size() < memo.samples) return false;
  const std::uint64_t added = (store.samples().size() - memo.samples) * kSampleBytes;
  return added <= base::saturating_sub(limit, memo.unpinned);
}

// What protects entries and samples from a sweep.
struct Protection {
  SquareMask entry_cells;   // cells whose entries stay
  SquareMask sample_cells;  // cells whose samples stay
  std::set<std::uint64_t> pinned_keys;  // but those of released jobs
  const JobIndex* released = nullptr;   // the entries released jobs keep

  bool pinned(std::uint64_t key) const { return pinned_keys.count(key) != 0 || released->keeps(key); }
};

// What the held theatre's leased jobs still want, with two cells around it, protects entries and
// samples; each job's pins, up to its byte limit (its first entry always), pin entries (those of
// released jobs are counted as the jobs come and go, in the job index); the pin records' cells
// protect entries, and samples too where the flag says so, and their keys pin. A released job's
// wanted cells protect nothing: no group is filed for them any more.
//
// Widening is made job by job (the cells around a union are the union of the cells around each
// part), and a job's widened cells are kept in `widened` with the cells they were made from: a
// sweep widens again only the wanted cells of jobs that changed since, and forgets those of jobs
// no longer leased.
Protection protection_of(const Schedule& schedule, std::map<std::uint64_t, WidenedWanted>& widened) {
  const Store& store = schedule.store();
  const base::SharedText& held = store.theatre();
  const JobIndex& index = schedule.job_index();
  Protection p;
  p.released = &index;
  std::erase_if(widened, [&](const auto& entry) { return !index.leased().contains(entry.first); });
  for (const std::uint64_t id : index.leased()) {
    const Job& job = schedule.jobs().at(id);
    if (!held || !base::same_theatre(job.theatre, held)) continue;
    WidenedWanted& w = widened[id];
    if (w.wanted != job.wanted) {
      w.wanted = job.wanted;
      w.wide = widen(job.wanted, 2);
    }
    p.entry_cells.unite(w.wide);
  }

  const std::uint64_t job_limit = schedule.job_byte_limit();
  for (const std::uint64_t id : index.leased()) {
    for (const std::uint64_t key : kept_pins(schedule.jobs().at(id), store, job_limit)) p.pinned_keys.insert(key);
  }

  p.sample_cells = p.entry_cells;
  for (const auto& [pin_id, record] : store.pins()) {
    if (!record.cells.empty()) {
      const SquareMask cells = SquareMask::of(record.cells);
      p.entry_cells.unite(cells);
      if (record.flag == 1) p.sample_cells.unite(cells);
    }
    p.pinned_keys.insert(record.keys.begin(), record.keys.end());
  }
  return p;
}

// What a sweep does with the entries: the bytes and the keys of those that stay (it walks the stamp
// order past them).
struct EntryPlan {
  std::uint64_t pinned = 0;
  std::vector<std::uint64_t> kept;  // ascending
};

// The entries that stay are the pinned keys that are stored, and those over protected cells, which
// the cell map names (every cell of an entry maps to it): found at the cost of what is protected,
// not of what is stored. Those that released jobs keep are not listed: the job index counts their
// bytes and says whether it keeps a key.
EntryPlan plan_entries(const Store& store, const Protection& protection) {
  EntryPlan plan;
  const JobIndex& released = *protection.released;
  for (const std::uint64_t key : protection.pinned_keys) {
    if (store.meshes().contains(key) && !released.keeps(key)) plan.kept.push_back(key);
  }
  for (const auto& [square, bits] : protection.entry_cells.squares()) {
    store.cell_map().for_each_in(square, bits, [&](unsigned, std::uint64_t key) {
      if ((plan.kept.empty() || plan.kept.back() != key) && !released.keeps(key)) plan.kept.push_back(key);
    });
  }
  std::sort(plan.kept.begin(), plan.kept.end());
  plan.kept.erase(std::unique(plan.kept.begin(), plan.kept.end()), plan.kept.end());
  plan.pinned = released.kept_bytes();
  for (const std::uint64_t key : plan.kept) plan.pinned += entry_bytes(store.meshes().at(key));
  return plan;
}

using Evicted = std::vector<std::pair<std::uint64_t, mesh::CellMesh>>;

// Evicts the entries the plan lets go, oldest first, while the unpinned estimate `running` is past
// the limit (pinned bytes do not count against it); the evicted keys and meshes in eviction order.
// The stamp order is walked up to the last entry evicted.
Evicted evict_oldest(Store& store, const EntryPlan& plan, const JobIndex& released, std::uint64_t limit,
                     std::uint64_t& running) {
  Evicted evicted;
  const auto evict = [&](std::uint64_t key, std::uint64_t bytes) {
    std::optional<mesh::CellMesh> taken = store.evict_entry(key);
    if (!taken) return;
    running = base::saturating_sub(running, bytes);
    evicted.emplace_back(key, std::move(*taken));
  };
  if (running <= limit) return evicted;
  store.walk_oldest_first([&](std::uint64_t key) {
    if (std::binary_search(plan.kept.begin(), plan.kept.end(), key) || released.keeps(key)) return true;
    evict(key, entry_bytes(store.meshes().at(key)));
    return running > limit;
  });
  return evicted;
}

}  // namespace

std::vector<std::uint64_t> split_store_into_cells(Schedule& schedule) {
  Store& store = schedule.store_;
  const std::uint64_t limit = schedule.eviction_limit();
  const std::uint64_t bytes = store_bytes(store);
  if (bytes <= limit) return {};
  const std::uint64_t signature = sweep_signature(schedule);
  if (last_sweep_stands(store, signature, limit)) return {};
  store.count_sweep();

  const Protection protection = protection_of(schedule, schedule.widened_wanted_);
  const EntryPlan plan = plan_entries(store, protection);
  // The samples are looked at only where they may have lost their protection since the last sweep
  // that left every sample protected: where samples came, and where protected cells went.
  const std::optional<std::vector<Square>> sample_squares = store.sample_squares_to_check(protection.sample_cells);
  const std::uint64_t held_samples = store.count_held_samples(protection.sample_cells, sample_squares);
  const std::uint64_t unprotected = store.samples().size() - held_samples;
  const std::uint64_t pinned = plan.pinned + held_samples * kSampleBytes;
  std::uint64_t running = base::saturating_sub(bytes, pinned);
  const bool samples_go = unprotected != 0 && running > limit;
  if (samples_go) {
    const std::uint64_t removed = store.evict_samples(protection.sample_cells, sample_squares);
    running = base::saturating_sub(running, removed * kSampleBytes);
  }
  store.note_samples_held(unprotected == 0 || samples_go ? &protection.sample_cells : nullptr);

  Evicted evicted = evict_oldest(store, plan, schedule.index_, limit, running);
  // Jobs that pinned an evicted entry want its cells again: those the page asked for (an entry
  // reaches over more cells than a request may cover), also where the page held them through an
  // older piece that this one re-cut, so that a pin the stream never took leaves no cell bare.
  // Only a leased job can: a released one's pins are those the sweep keeps (the schedule's
  // invariant 13).
  if (!evicted.empty()) ++schedule.job_changes_;
  std::vector<std::uint64_t> pinning;
  if (!evicted.empty()) {
    pinning.assign(schedule.index_.leased().begin(), schedule.index_.leased().end());
  }
  for (const auto& [key, mesh] : evicted) {
    std::optional<SquareMask> cells;
    for (const std::uint64_t id : pinning) {
      Job& job = schedule.jobs_.at(id);
      const auto pin = std::find(job.pins.begin(), job.pins.end(), key);
      if (pin == job.pins.end()) continue;
      job.pins.erase(std::remove(job.pins.begin(), job.pins.end(), key), job.pins.end());
      if (!cells) cells = SquareMask::of(mesh.cells);
      (void)want_again(job, store, schedule.failed_cells_of(job), *cells);
      schedule.counters_.returned += 1;
    }
  }
  store.end_sweep(running, pinned, sweep_signature(schedule));
  std::vector<std::uint64_t> evicted_keys;
  evicted_keys.reserve(evicted.size());
  for (auto& [key, mesh] : evicted) {
    evicted_keys.push_back(key);
    store.retire(std::move(mesh));
  }
  return evicted_keys;
}

}  // namespace qm::work
