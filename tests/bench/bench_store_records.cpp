// Prints what the store's per-square records cost: the real heap bytes of the cell map and of the
// owner table beside the store's byte estimate, for a dense store (whole squares of cells mapped)
// and a sparse one (30,000 squares with 1 to 3 cells each, as a page that meshes many small areas
// in distinct squares leaves); and the time of one owner pass (limit 4096) right after a commit,
// at 10,000, 27,000 and 60,000 squares with a mapped cell, with a few squares to forget (three
// entries evicted before the commit) and with none. Every state is reached through the store's own
// commits and evictions. Real bytes are the counting heap's (a copy of the table, measured).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.hpp"
#include "heap_meter.hpp"
#include "work/store.hpp"

using namespace qm;
namespace fixture = qm::mesh::fixture;

namespace {

// Commits one piece over the cells with `geometry` vertices and triangles in all; its key.
std::uint64_t commit(work::Store& store, const std::vector<work::Cell>& cells, std::size_t geometry) {
  mesh::MeshPiece piece;
  piece.mesh.emplace();
  piece.mesh->vertices.resize(geometry / 3);
  piece.mesh->triangles.resize(geometry - geometry / 3);
  for (const work::Cell& cell : cells) piece.mesh->cells.insert(cell);
  return *store.commit_piece(piece).piece;
}

// The heap bytes a copy of the value takes.
template <class T>
std::uint64_t real_bytes(const T& value) {
  const std::uint64_t before = fixture::heap_live();
  const auto copy = std::make_unique<T>(value);
  return fixture::heap_live() - before;
}

std::uint64_t owner_squares(const work::Store& store) {
  std::uint64_t n = 0;
  for (const auto& [theatre, squares] : store.owners()) n += squares.size();
  return n;
}

void print_memory(const char* name, const work::Store& store) {
  const std::uint64_t cells = store.cell_map().size();
  const std::uint64_t map = real_bytes(store.cell_map());
  const std::uint64_t owners = real_bytes(store.owners());
  const std::uint64_t estimate = store_bytes(store);
  std::printf("%-7s %7zu squares %9llu cells | cell map %8.2f MiB (%6.1f B/cell) | owner table %8.2f MiB (%6.1f B/cell, %llu squares) | estimate %8.2f MiB, of it 16 B/cell %7.2f MiB\n",
              name, store.cell_map().covered().square_count(), static_cast<unsigned long long>(cells),
              static_cast<double>(map) / 1048576.0, static_cast<double>(map) / static_cast<double>(cells),
              static_cast<double>(owners) / 1048576.0, static_cast<double>(owners) / static_cast<double>(cells),
              static_cast<unsigned long long>(owner_squares(store)), static_cast<double>(estimate) / 1048576.0,
              static_cast<double>(cells * 16) / 1048576.0);
}

// 1 to 3 cells in square number i of a row of squares far apart from each other's neighbours.
std::vector<work::Cell> small_area(std::mt19937& rng, std::int32_t i) {
  const std::int32_t sx = (i % 400) * 2, sy = (i / 400) * 2;
  const std::int32_t x = sx * 32 + static_cast<std::int32_t>(rng() % 30), y = sy * 32 + static_cast<std::int32_t>(rng() % 30);
  std::vector<work::Cell> cells = {{x, y}};
  const unsigned more = rng() % 3;
  if (more >= 1) cells.push_back({x + 1, y});
  if (more >= 2) cells.push_back({x + 1, y + 1});
  return cells;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr std::uint64_t kLimit = 4096;
  {
    // Dense: 256 squares, each one piece of its 1024 cells, 3 geometry items a cell.
    work::Store store;
    store.hold_theatre(std::make_shared<const std::string>("Caucasus"));
    for (std::int32_t s = 0; s < 256; ++s) {
      std::vector<work::Cell> cells;
      for (std::int32_t x = 0; x < 32; ++x)
        for (std::int32_t y = 0; y < 32; ++y) cells.push_back({(s % 16) * 32 + x, (s / 16) * 32 + y});
      commit(store, cells, 3 * cells.size());
      store.forget_owner_squares(kLimit);
    }
    print_memory("dense", store);
    // The look-ups a planner and the mesh streams make: every cell's key, and every square's keys
    // under a mask of every other cell.
    std::uint64_t sum = 0;
    const double key_of = bench::per_run([&] {
      for (std::int32_t x = 0; x < 512; ++x)
        for (std::int32_t y = 0; y < 512; ++y) sum += store.cell_map().key_of({x, y}).value_or(0);
    });
    work::CellBits all, half;
    for (unsigned bit = 0; bit < 1024; ++bit) (bit % 2 ? all : half).set(bit);
    all.merge(half);
    const auto for_each_in = [&](const work::CellBits& asked) {
      return bench::per_run([&] {
        for (std::int32_t sx = 0; sx < 16; ++sx)
          for (std::int32_t sy = 0; sy < 16; ++sy)
            store.cell_map().for_each_in({sx, sy}, asked, [&](unsigned bit, std::uint64_t key) { sum += bit + key; });
      }) * 1e9 / (256.0 * asked.count());
    };
    const double whole = for_each_in(all), every_other = for_each_in(half);
    std::printf("        key_of %.2f ns a cell; for_each_in %.2f ns a cell asking whole squares, %.2f asking every other cell [%llu]\n",
                key_of * 1e9 / (512.0 * 512.0), whole, every_other, static_cast<unsigned long long>(sum % 10));
  }
  {
    // Sparse: 30,000 squares of 1 to 3 cells, ~1.2 KiB of estimate a square (45 geometry items).
    work::Store store;
    store.hold_theatre(std::make_shared<const std::string>("Caucasus"));
    std::mt19937 rng(7);
    for (std::int32_t i = 0; i < 30000; ++i) commit(store, small_area(rng, i), 45);
    store.forget_owner_squares(kLimit);
    print_memory("sparse", store);
  }
  if (!fixture::heap_counting()) std::printf("(the heap is not counted in this build: bytes read 0)\n");
  std::printf("\none owner pass (limit %llu) after a commit, median of the runs:\n", static_cast<unsigned long long>(kLimit));
  for (const std::int32_t squares : {10000, 27000, 60000}) {
    work::Store store;
    store.hold_theatre(std::make_shared<const std::string>("Caucasus"));
    std::mt19937 rng(11);
    std::vector<std::uint64_t> keys;
    std::int32_t next = 0;
    // Every square keeps a mapped cell: no pass could forget one, so none is run while filling.
    for (; next < squares; ++next) keys.push_back(commit(store, small_area(rng, next), 45));
    store.forget_owner_squares(kLimit);
    std::vector<double> none, few;
    std::uint64_t forgotten = 0;
    for (int run = 0; run < 21; ++run) {
      keys.push_back(commit(store, small_area(rng, next++), 45));
      const auto t0 = bench::Clock::now();
      store.forget_owner_squares(kLimit);
      none.push_back(bench::seconds_since(t0));
    }
    for (int run = 0; run < 21; ++run) {
      for (int k = 0; k < 3; ++k) {
        const std::size_t at = rng() % keys.size();
        (void)store.evict_entry(keys[at]);
        keys[at] = keys.back();
        keys.pop_back();
      }
      for (int k = 0; k < 2; ++k) keys.push_back(commit(store, small_area(rng, next++), 45));
      keys.push_back(commit(store, small_area(rng, next++), 45));
      const std::uint64_t before = store.squares_forgotten();
      const auto t0 = bench::Clock::now();
      store.forget_owner_squares(kLimit);
      few.push_back(bench::seconds_since(t0));
      forgotten += store.squares_forgotten() - before;
    }
    std::printf("  %6d mapped squares: nothing to forget %9.2f us | 3 to forget %9.2f us (forgot %llu in 21 passes)\n",
                squares, median(none) * 1e6, median(few) * 1e6, static_cast<unsigned long long>(forgotten));
  }
  return 0;
}
