// Prints what the terrain store's samples and entries really take (the bytes the process holds
// resident) beside the store's own estimate (36 bytes a sample; 24 a vertex or triangle, 16 a cell
// and 96 an entry), and how long a sweep that evicts about a million samples holds the schedule
// lock: the sweep itself and the taking of what it let go of (both under the lock in the workers),
// and apart from it the freeing of that (after the lock). Medians of 5 runs, each on a freshly
// filled store. The samples go in as the sampler puts a batch's answers: a hold of the schedule
// lock at a time, whose grown-out tables are freed after it.
//
// The samples lie as a refined lattice would leave them: every 16 units over an area of 260 x 260
// cells (1.08 million points, 16 to 25 a cell), under entries of 16 x 16 cells with 200 vertices
// and 400 triangles each. One job wants 20 x 20 cells in a corner, so the sweep keeps the samples
// around them, decides the squares beside them sample by sample and drops every other one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>
#if defined(__linux__)
#include <unistd.h>
#endif

#include "bench/bench_timing.hpp"
#include "work/sampler_run.hpp"
#include "work/schedule_testing.hpp"
#include "work/store_eviction.hpp"

using namespace qm;

namespace {

constexpr int kSide = 260;  // cells
constexpr int kStep = 16;   // units between samples
constexpr int kRuns = 5;

// The bytes the process holds resident (its heap and the blocks the store maps itself); -1 where
// it cannot say.
long long resident_bytes() {
#if defined(__linux__)
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long pages = 0, resident = -1;
  if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
#else
  return -1;
#endif
}

// The samples in holds as the sampler's (Sampler::take_answers_in): at most kPointsPerHold puts,
// fewer once they moved kMovedPerHold samples in growths, and what the hold let go of destroyed
// after it.
void fill_samples(work::Store& store) {
  std::size_t in_hold = 0;
  std::uint64_t moved = 0;
  for (int x = 0; x <= kSide * 64; x += kStep) {
    for (int y = 0; y <= kSide * 64; y += kStep) {
      moved += store.put_sample({x, y}, work::StoredSample{1, 0.5 * x});
      if (++in_hold == work::kPointsPerHold || moved >= work::kMovedPerHold) {
        (void)store.take_released();
        in_hold = 0;
        moved = 0;
      }
    }
  }
  (void)store.take_released();
}

void fill_entries(work::Store& store) {
  for (int bx = 0; bx < kSide; bx += 16) {
    for (int by = 0; by < kSide; by += 16) {
      mesh::CellMesh m;
      m.vertices.resize(200);
      m.triangles.resize(400);
      work::StoreParts parts = store_parts(store);
      const std::uint64_t key = parts.next_key++;
      m.id = key;
      for (int cx = bx; cx < std::min(bx + 16, kSide); ++cx) {
        for (int cy = by; cy < std::min(by + 16, kSide); ++cy) m.cells.insert({cx, cy});
      }
      parts.cell_map.set_all(m.cells, key);
      parts.meshes.put(key, std::move(m));
      parts.set_stamp(key, ++parts.stamp_counter);
    }
  }
}

// What the store let go of, where it hands that over (the workers take it under the lock and free
// it after); nothing where a sweep frees what it evicts itself.
template <class S>
auto take_released(S& schedule) {
  if constexpr (requires { schedule.take_released(); }) {
    return schedule.take_released();
  } else {
    return 0;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Real bytes: samples alone, then entries alone, each in a store of its own.
  {
    const long long h0 = resident_bytes();
    work::Store store;
    fill_samples(store);
    const long long h1 = resident_bytes();
    fill_entries(store);
    const long long h2 = resident_bytes();
    const double samples = static_cast<double>(store.sample_count());
    const double entries = static_cast<double>(store.meshes().size());
    const double estimate_entry = static_cast<double>(store.meshes().bytes()) / entries;
    std::printf("store: %.0f samples, %.0f entries, estimate %.1f MiB\n", samples, entries,
                static_cast<double>(store_bytes(store)) / 1048576.0);
    if (h0 >= 0) {
      std::printf("bytes per sample: real %.1f, estimate %llu\n", static_cast<double>(h1 - h0) / samples,
                  static_cast<unsigned long long>(work::kSampleBytes));
      std::printf("bytes per entry:  real %.0f, estimate %.0f (%zu vertices, %zu triangles, %zu cells)\n",
                  static_cast<double>(h2 - h1) / entries, estimate_entry, store.meshes().begin()->second.vertices.size(),
                  store.meshes().begin()->second.triangles.size(), store.meshes().begin()->second.cells.size());
    } else {
      std::printf("bytes per sample and entry: not measured (no resident size here)\n");
    }
  }

  std::vector<double> locked, freed;
  std::uint64_t samples_evicted = 0, pieces_evicted = 0, samples_before = 0;
  for (int run = 0; run < kRuns; ++run) {
    work::Schedule s;
    s.hold_theatre(std::make_shared<const std::string>("Caucasus"));
    work::Store& store = schedule_parts(s).store;
    fill_samples(store);
    fill_entries(store);
    work::Job& job = schedule_parts(s).jobs[1];
    job.theatre = s.store().theatre();
    for (int x = 0; x < 20; ++x)
      for (int y = 0; y < 20; ++y) job.wanted.insert({x, y});
    set_eviction_limit(s, 4 * 1048576);
    samples_before = s.store().sample_count();

    const auto t0 = bench::Clock::now();
    (void)split_store_into_cells(s);
    auto released = take_released(s);
    locked.push_back(bench::seconds_since(t0));
    const auto t1 = bench::Clock::now();
    { [[maybe_unused]] auto gone = std::move(released); }
    freed.push_back(bench::seconds_since(t1));
    samples_evicted = s.store().samples_evicted();
    pieces_evicted = s.store().pieces_evicted();
  }
  std::printf("sweep of %llu samples: evicted %llu samples and %llu entries\n",
              static_cast<unsigned long long>(samples_before), static_cast<unsigned long long>(samples_evicted),
              static_cast<unsigned long long>(pieces_evicted));
  std::printf("schedule lock held: %8.3f ms (median of %d)\n", median(locked) * 1e3, kRuns);
  std::printf("freed after it:     %8.3f ms\n", median(freed) * 1e3);
  return 0;
}
