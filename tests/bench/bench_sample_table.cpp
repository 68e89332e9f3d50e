// Prints what the store's sample table really holds beside the store's estimate (36 bytes a sample),
// and how long its longest single operations take, for a dense and a sparse store:
//  - one square filled level by level, as a fine lattice is (the step halving from 64 to 2 units,
//    a million samples, then to 1 unit, four million): bytes, the longest single put (a table's
//    growth) and the longest time freeing what a put let go of;
//  - 30,000 squares each with a lattice of 100 samples around one point (a page that meshes many
//    small areas far apart), and with one sample each (the most a sample can cost): bytes;
//  - a sweep beside one protected cell of a square of a million samples (the cell at a corner
//    where four tables meet, and one inside a table): the time of the removal, and of freeing what
//    it let go of afterwards.
// The bytes are the table's own count (heap_bytes) and, as a check, the growth of the process's
// resident memory while the table filled.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench/bench_timing.hpp"
#include "work/store.hpp"

using namespace qm;

namespace {

using bench::Clock;
using bench::seconds_since;

// The process's resident bytes; 0 where the system does not say. What the scenarios before freed
// goes back to the system first, so that a scenario's growth is its own.
std::uint64_t resident_bytes() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * 4096 : 0;
}

// A put that hands what it lets go of to `released` where the table can.
template <class Table>
void put(Table& table, work::Cell p, work::StoredSample s, typename Table::Released& released) {
  if constexpr (requires { table.put(p, s, released); }) {
    table.put(p, s, released);
  } else {
    table.put(p, s);
  }
}

// The processor time the process has taken, in seconds: on a busy machine a put's own work, where
// the clock on the wall also counts the time the thread was put aside.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Fill {
  double longest_put = 0;      // seconds on the wall
  double longest_put_cpu = 0;  // seconds of processor time
  double longest_free = 0;     // seconds on the wall, freeing what one put let go of
  // Times one put.
  template <class F>
  void time_put(F&& f) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    f();
    longest_put = std::max(longest_put, seconds_since(t0));
    longest_put_cpu = std::max(longest_put_cpu, cpu_seconds() - c0);
  }
};

// Puts the points of a lattice level (every `step` units over the square at the origin, those not
// on the level before), timing each put, and frees what each put let go of outside the timing.
void fill_level(work::SampleTable& table, std::int32_t step, Fill& fill) {
  work::SampleTable::Released released;
  for (std::int32_t x = 0; x < 2048; x += step) {
    for (std::int32_t y = 0; y < 2048; y += step) {
      if (step < 64 && x % (2 * step) == 0 && y % (2 * step) == 0) continue;
      const work::StoredSample s{1, 0.25 * x + 0.5 * y};
      fill.time_put([&] { put(table, {x, y}, s, released); });
      if (!released.empty()) {
        const auto t1 = Clock::now();
        released = work::SampleTable::Released{};
        fill.longest_free = std::max(fill.longest_free, seconds_since(t1));
      }
    }
  }
}

void print_bytes(const char* name, const work::SampleTable& table, std::uint64_t resident) {
  const double n = static_cast<double>(table.size());
  const std::uint64_t estimate = static_cast<std::uint64_t>(table.size()) * work::kSampleBytes;
  std::printf("%-30s %9zu samples  estimate %8.2f MiB  heap_bytes %8.2f MiB (%5.1f B/sample)  RSS growth %8.2f MiB (%5.1f B/sample)\n",
              name, table.size(), static_cast<double>(estimate) / 1048576.0,
              static_cast<double>(table.heap_bytes()) / 1048576.0, static_cast<double>(table.heap_bytes()) / n,
              static_cast<double>(resident) / 1048576.0, static_cast<double>(resident) / n);
}

// Over the runs: the longest put in processor time, and the shortest of the runs' longest put and
// longest free on the wall (a run on a busy machine catches the thread being put aside at some put;
// the work itself is in every run).
struct Longest {
  double put_cpu = 0, put = 1e9, free = 1e9;
  void add(const Fill& fill) {
    put_cpu = std::max(put_cpu, fill.longest_put_cpu);
    put = std::min(put, fill.longest_put);
    free = std::min(free, fill.longest_free);
  }
  void print() const {
    std::printf("    longest put %.3f ms of processor time (%.3f ms on the wall); longest free of what a put let go of %.3f ms\n",
                put_cpu * 1e3, put * 1e3, free * 1e3);
  }
};

constexpr int kRuns = 3;

void dense() {
  Longest to_1m, to_4m;
  for (int run = 0; run < kRuns; ++run) {
    work::SampleTable table;
    Fill fill;
    const std::uint64_t before = resident_bytes();
    for (std::int32_t step = 64; step >= 2; step /= 2) fill_level(table, step, fill);
    if (run == 0) print_bytes("dense, one square, step 2", table, resident_bytes() - before);
    to_1m.add(fill);
    fill = Fill{};
    fill_level(table, 1, fill);
    if (run == 0) print_bytes("dense, one square, step 1", table, resident_bytes() - before);
    to_4m.add(fill);
  }
  std::printf("filling to 1 M:\n");
  to_1m.print();
  std::printf("filling on from 1 M to 4 M:\n");
  to_4m.print();
}

// `kSquares` squares each with a `side` x `side` lattice of step 6 around a point somewhere in it.
void sparse(std::int32_t side) {
  constexpr int kSquares = 30000;
  Longest longest;
  for (int run = 0; run < kRuns; ++run) {
    work::SampleTable table;
    work::SampleTable::Released released;
    const std::uint64_t before = resident_bytes();
    std::uint64_t seed = 12345;
    Fill fill;
    for (int i = 0; i < kSquares; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const auto cx = static_cast<std::int32_t>((i % 200) * 2048 + 64 + (seed >> 33) % 1900);
      const auto cy = static_cast<std::int32_t>((i / 200) * 2048 + 64 + (seed >> 17) % 1900);
      for (std::int32_t dx = -side / 2; dx < side - side / 2; ++dx) {
        for (std::int32_t dy = -side / 2; dy < side - side / 2; ++dy) {
          fill.time_put([&] { put(table, {cx + 6 * dx, cy + 6 * dy}, work::StoredSample{1, 2.0}, released); });
          released = work::SampleTable::Released{};
        }
      }
    }
    if (run == 0) {
      char name[64];
      std::snprintf(name, sizeof name, "sparse, %d squares x %d", kSquares, side * side);
      print_bytes(name, table, resident_bytes() - before);
    }
    longest.add(fill);
  }
  std::printf("filling the sparse store:\n");
  longest.print();
}

// A sweep beside the protected cell of a square of a million samples (step 2), kRuns times.
void sweep(const char* name, work::Cell kept_cell) {
  double longest_cpu = 0, shortest = 1e9, longest_free = 1e9;
  std::uint64_t removed = 0;
  for (int run = 0; run < kRuns; ++run) {
    work::SampleTable table;
    Fill fill;
    for (std::int32_t step = 64; step >= 2; step /= 2) fill_level(table, step, fill);
    work::SquareMask kept;
    kept.insert(kept_cell);
    work::SampleTable::Released released;
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    removed = table.erase_unheld(kept, released);
    const double took = seconds_since(t0);
    longest_cpu = std::max(longest_cpu, cpu_seconds() - c0);
    shortest = std::min(shortest, took);
    const auto t1 = Clock::now();
    released = work::SampleTable::Released{};
    longest_free = std::min(longest_free, seconds_since(t1));
  }
  std::printf("sweep beside %-28s removed %zu: %.3f ms of processor time (%.3f ms on the wall), freeing afterwards %.3f ms\n",
              name, static_cast<std::size_t>(removed), longest_cpu * 1e3, shortest * 1e3, longest_free * 1e3);
}

}  // namespace

int main() {
  dense();
  sparse(10);
  sparse(1);
  sweep("cell (11, 11) (tile corner)", {11, 11});
  sweep("cell (9, 9) (inside a tile)", {9, 9});
  return 0;
}
