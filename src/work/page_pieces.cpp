#include "work/page_pieces.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm::work {

namespace {

// Whether the store keeps the job's theatre, so that its cell map and entries speak of its cells.
bool holds_theatre_of(const Store& store, const Job& job) {
  return store.theatre() && base::same_theatre(job.theatre, store.theatre());
}

}  // namespace

CellBits sort_square(Job& job, Square square, CellBits cells, const CellMap::SquareKeys* keys, const SquareMask* failed,
                     std::vector<std::uint64_t>& stored) {
  if (keys) {
    keys->for_each_in(cells, [&](unsigned bit, std::uint64_t key) {
      // A piece over several cells of the square is listed once for the run of them.
      if (stored.empty() || stored.back() != key) stored.push_back(key);
      cells.clear(bit);
    });
  }
  if (const CellBits* failed_bits = failed ? failed->find(square) : nullptr) {
    CellBits recorded = cells;
    recorded.intersect(*failed_bits);
    recorded.for_each([&](unsigned bit) { job.recorded_cells.insert(cell_at(square, bit)); });
    if (recorded.any()) job.failed_squares.insert(square);
    cells.remove(*failed_bits);
  }
  return cells;
}

void sort_keys(std::vector<std::uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

void hold_piece(Job& job, std::uint64_t key, const mesh::CellSet& cells) {
  job.page_pieces.insert_or_assign(key, PagePiece{SquareMask::of(cells), false});
}

void note_built(std::map<std::uint64_t, Job>& jobs, const Store& store, const base::SharedText& theatre,
                const mesh::CellSet& cells, const std::vector<std::uint64_t>& dropped) {
  std::optional<SquareMask> reach;  // the new piece's cells and those around them, made when first needed
  for (auto& [id, job] : jobs) {
    if (!base::same_theatre(job.theatre, theatre)) continue;
    for (auto& [key, piece] : job.page_pieces) {
      // A piece this build re-cut was stored when it started: the new one's sides meet it.
      if (piece.stale || store.meshes().contains(key) ||
          std::find(dropped.begin(), dropped.end(), key) != dropped.end())
        continue;
      if (!reach) reach = widen(SquareMask::of(cells), 1);
      if (reach->meets(piece.cells)) piece.stale = true;
    }
  }
}

bool want_again(Job& job, const Store& store, const SquareMask* failed, const SquareMask& cells) {
  SquareMask bare = cells;
  bare.intersect(job.requested);
  if (bare.empty()) return false;
  const bool held = holds_theatre_of(store, job);
  std::vector<std::uint64_t> stored;
  for (const auto& [square, bits] : bare.squares()) {
    // As when it was filed: a cell the store covers is sent from there (never wanted, since no
    // plan takes a covered cell), and one whose build failed before counts as failed.
    const CellBits left = sort_square(job, square, bits, held ? store.cell_map().keys_in(square) : nullptr, failed, stored);
    // Wanted cells lie in the job's squares, so that its squares are done only once none is left.
    job.wanted.merge_in_order(square, left);
    job.squares.merge(square, left);
  }
  sort_keys(stored);
  for (const std::uint64_t key : stored) job.pins.push_back(key);
  job.square_count = job.squares.square_count();
  return true;
}

std::optional<std::set<std::uint32_t>> settle_page(Job& job, const Store& store, const SquareMask* failed) {
  const bool held = holds_theatre_of(store, job);
  const auto stored = [&](std::uint64_t key) { return held && store.meshes().contains(key); };
  // The stored pieces first: no two of them share a cell, and none shares a cell with a newer
  // piece (the newer one took the cell over, and the older key went with it). Then the pieces the
  // store let go, newest first, each where nothing kept before it covers one of its cells, nor a
  // stored piece one of its requested cells: the last surface the page received over those cells.
  SquareMask covered;
  std::set<std::uint32_t> kept;
  std::vector<const std::pair<const std::uint64_t, PagePiece>*> let_go;  // by key, ascending
  for (const auto& held_piece : job.page_pieces) {
    if (!stored(held_piece.first)) {
      let_go.push_back(&held_piece);
      continue;
    }
    covered.unite(held_piece.second.cells);
    kept.insert(static_cast<std::uint32_t>(held_piece.first));
  }
  if (!let_go.empty()) {
    // The requested cells that the store covers, each square's looked up once in the cell map.
    SquareMask stored_requested;
    if (held) {
      for (const auto& [square, bits] : job.requested.squares()) {
        const CellMap::SquareKeys* keys = store.cell_map().keys_in(square);
        if (!keys) continue;
        CellBits both = bits;
        both.intersect(keys->cells());
        stored_requested.merge(square, both);
      }
    }
    for (auto it = let_go.rbegin(); it != let_go.rend(); ++it) {
      const auto& [key, piece] = **it;
      if (piece.stale || covered.meets(piece.cells) || stored_requested.meets(piece.cells)) continue;
      covered.unite(piece.cells);
      kept.insert(static_cast<std::uint32_t>(key));
    }
  }
  // The requested cells that no kept piece covers.
  SquareMask bare;
  for (const auto& [square, bits] : job.requested.squares()) {
    CellBits left = bits;
    if (const CellBits* kept_bits = covered.find(square)) left.remove(*kept_bits);
    bare.merge(square, left);
  }
  if (want_again(job, store, failed, bare)) return std::nullopt;
  return kept;
}

Job forget_page(Job& job) {
  Job gone;
  gone.page_pieces = std::exchange(job.page_pieces, {});
  if (!job.pins.empty()) return gone;
  gone.requested = std::exchange(job.requested, {});
  gone.recorded_cells = std::exchange(job.recorded_cells, {});
  // The wanted cells lie in the squares: those with one are the wanted cells' own.
  gone.squares = std::exchange(job.squares, job.wanted);
  job.square_count = job.squares.square_count();
  return gone;
}

}  // namespace qm::work
