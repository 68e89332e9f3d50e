#include "work/page_pieces.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace qm::work {

namespace {

// Whether the store keeps the job's theatre, so that its cell map and entries speak of its cells.
bool holds_theatre_of(const Store& store, const Job& job) {
  return store.theatre() && base::same_theatre(job.theatre, store.theatre());
}

// Files the piece under the key in the job's page, indexed by its squares when it is new there (a
// key names one mesh for its whole life: a piece filed again keeps its cells). A stream takes its
// pins in ascending key order mostly: the hint makes such an insert a step.
void file_page_piece(Job& job, std::uint64_t key, const mesh::CellSet& cells) {
  const std::size_t before = job.page_pieces.size();
  const auto it = job.page_pieces.insert_or_assign(job.page_pieces.end(), key, PagePiece{SquareMask::of(cells), false});
  if (job.page_pieces.size() == before) return;
  for (const auto& [square, bits] : it->second.cells.squares()) job.page_piece_squares[square].push_back(key);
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
  file_page_piece(job, key, cells);
  // Nothing says the store keeps this one.
  job.pieces_stored_at.reset();
}

void hold_stored_piece(Job& job, const Store& store, std::uint64_t key, const mesh::CellMesh& entry) {
  const std::uint64_t now = store.meshes().changes();
  // The others were stored at this count, or there are none: every piece is stored now.
  const bool all = job.page_pieces.empty() || job.pieces_stored_at == now;
  file_page_piece(job, key, entry.cells);
  if (all) {
    job.pieces_stored_at = now;
  } else {
    job.pieces_stored_at.reset();
  }
}

void note_built(Job& job, const Store& store, const base::SharedText& theatre, const mesh::CellSet& cells,
                const std::vector<std::uint64_t>& dropped, std::optional<SquareMask>& reach) {
  if (job.page_pieces.empty() || !base::same_theatre(job.theatre, theatre)) return;
  if (!reach) reach = widen(SquareMask::of(cells), 1);
  // Only the pieces with a cell in a square of the reach can meet it.
  for (const auto& [square, bits] : reach->squares()) {
    const auto near = job.page_piece_squares.find(square);
    if (near == job.page_piece_squares.end()) continue;
    for (const std::uint64_t key : near->second) {
      PagePiece& piece = job.page_pieces.at(key);
      // A piece this build re-cut was stored when it started: the new one's sides meet it.
      if (piece.stale || !reach->meets(piece.cells) || store.meshes().contains(key) ||
          std::find(dropped.begin(), dropped.end(), key) != dropped.end())
        continue;
      piece.stale = true;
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

std::optional<std::vector<std::uint32_t>> settle_page(Job& job, const Store& store, const SquareMask* failed) {
  const bool held = holds_theatre_of(store, job);
  // When the store's entries did not change since it held every piece of the page, each is stored
  // still (the schedule's invariant 12) and none needs looking up. Else each is looked up first, in
  // a loop of look-ups alone, so that the cache misses overlap.
  const bool all_stored = held && job.pieces_stored_at == store.meshes().changes();
  std::vector<bool> stored;  // by piece, in key order; empty when all are
  if (held && !all_stored) {
    stored.reserve(job.page_pieces.size());
    for (const auto& [key, piece] : job.page_pieces) stored.push_back(store.meshes().contains(key));
  }
  // The stored pieces first: no two of them share a cell, and none shares a cell with a newer
  // piece (the newer one took the cell over, and the older key went with it). Then the pieces the
  // store let go, newest first, each where nothing kept before it covers one of its cells, nor a
  // stored piece one of its requested cells: the last surface the page received over those cells.
  std::vector<std::uint32_t> kept;
  std::vector<const std::pair<const std::uint64_t, PagePiece>*> let_go;  // by key, ascending
  std::vector<std::pair<Square, const CellBits*>> kept_cells;  // the stored pieces' cells, by square
  kept.reserve(job.page_pieces.size());
  std::size_t at = 0;
  for (const auto& held_piece : job.page_pieces) {
    if (!(all_stored || (held && stored[at++]))) {
      let_go.push_back(&held_piece);
      continue;
    }
    for (const auto& [square, bits] : held_piece.second.cells.squares()) kept_cells.emplace_back(square, &bits);
    kept.push_back(static_cast<std::uint32_t>(held_piece.first));
  }
  std::sort(kept_cells.begin(), kept_cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The cells the kept pieces cover: the stored pieces' (ascending by square, so that each goes in
  // at the end), then those of the let-go pieces kept.
  std::optional<SquareMask> covered;  // none while no let-go piece is kept: then kept_cells say it
  if (!let_go.empty()) {
    covered.emplace();
    for (const auto& [square, bits] : kept_cells) covered->merge_in_order(square, *bits);
    // The requested cells that the store covers, each square's looked up once in the cell map.
    SquareMask stored_requested;
    if (held) {
      for (const auto& [square, bits] : job.requested.squares()) {
        const CellMap::SquareKeys* keys = store.cell_map().keys_in(square);
        if (!keys) continue;
        CellBits both = bits;
        both.intersect(keys->cells());
        stored_requested.merge_in_order(square, both);
      }
    }
    for (auto it = let_go.rbegin(); it != let_go.rend(); ++it) {
      const auto& [key, piece] = **it;
      if (piece.stale || covered->meets(piece.cells) || stored_requested.meets(piece.cells)) continue;
      covered->unite(piece.cells);
      kept.push_back(static_cast<std::uint32_t>(key));
    }
  }
  // The requested cells that no kept piece covers, the requested squares and the covered ones
  // walked in step.
  SquareMask bare;
  if (covered) {
    auto cover = covered->squares().begin();
    const auto cover_end = covered->squares().end();
    for (const auto& [square, bits] : job.requested.squares()) {
      while (cover != cover_end && cover->first < square) ++cover;
      CellBits left = bits;
      if (cover != cover_end && cover->first == square) left.remove(cover->second);
      bare.merge_in_order(square, left);
    }
  } else {
    auto cover = kept_cells.begin();
    for (const auto& [square, bits] : job.requested.squares()) {
      while (cover != kept_cells.end() && cover->first < square) ++cover;
      CellBits left = bits;
      for (; cover != kept_cells.end() && cover->first == square; ++cover) left.remove(*cover->second);
      bare.merge_in_order(square, left);
    }
  }
  if (want_again(job, store, failed, bare)) return std::nullopt;
  // Ascending, each once.
  if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

Job forget_page(Job& job) {
  Job gone;
  gone.page_pieces = std::exchange(job.page_pieces, {});
  gone.page_piece_squares = std::exchange(job.page_piece_squares, {});
  job.pieces_stored_at.reset();
  if (!job.pins.empty()) return gone;
  gone.requested = std::exchange(job.requested, {});
  gone.recorded_cells = std::exchange(job.recorded_cells, {});
  // The wanted cells lie in the squares: those with one are the wanted cells' own.
  gone.squares = std::exchange(job.squares, job.wanted);
  job.square_count = job.squares.square_count();
  return gone;
}

}  // namespace qm::work
