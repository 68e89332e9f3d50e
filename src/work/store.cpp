/*
 * Carries out the store's operations on its tables: the cell map kept square by square, the mesh
 * table with its byte sum and change count, the stamp order's slot vector, and the owner table
 * with its index of forgettable squares. A commit stores meshes under fresh keys, maps their
 * cells, retires the meshes of re-cut pieces, records owners under one commit stamp and then gives
 * each stored entry its own newer stamp. The sweep's helpers narrow the samples to look at, using
 * the mask of cells that held every sample at the last sweep. check_invariants rebuilds each
 * derived table from scratch and compares it with what is kept.
 */
#include "work/store.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <utility>

#include "base/fault.hpp"
#include "base/prefetch.hpp"
#include "base/span.hpp"
#include "mesh/grid/heap_bytes.hpp"

namespace qm::work {

// size_ grows by each square's count after the update minus its count before, so only cells not
// mapped yet are counted; a cell already mapped to another key takes this key without changing
// size_. For example, a square with 3 mapped cells given 5 cells, 2 of them already mapped, goes
// to 6 and adds 3.
void CellMap::set_all(const mesh::CellSet& cells, std::uint64_t key, std::vector<Square>* appeared) {
  const SquareMask added = SquareMask::of(cells);
  for (const auto& [square, bits] : added.squares()) {
    const auto [block, inserted] = blocks_.try_emplace(square);
    const std::size_t before = block->second.size();
    block->second.update(bits, [key](unsigned, std::uint64_t& mapped) { mapped = key; });
    size_ += block->second.size() - before;
    // inserted is true only when try_emplace made the square's block just now, so a square lands
    // in `appeared` once, when its first cell is mapped.
    if (inserted && appeared) appeared->push_back(square);
  }
  covered_.unite(added);
}

void CellMap::erase_where(const mesh::CellSet& cells, std::uint64_t key, std::vector<Square>* emptied) {
  const SquareMask asked = SquareMask::of(cells);
  SquareMask gone;
  for (const auto& [square, bits] : asked.squares()) {
    const auto block = blocks_.find(square);
    if (block == blocks_.end()) continue;
    // Only the cells still mapped to this key go; a cell that a later set_all gave another key
    // stays mapped, and its bit is not in `removed`.
    const CellBits removed = block->second.erase_if(bits, [key](unsigned, std::uint64_t mapped) { return mapped == key; });
    size_ -= removed.count();
    gone.merge(square, removed);
    // The square lost its last cell: it goes.
    if (block->second.empty()) {
      blocks_.erase(block);
      if (emptied) emptied->push_back(square);
    }
  }
  // Subtracting only the removed bits, not the asked ones, keeps in the mask the cells that other
  // keys still cover.
  covered_.subtract(gone);
}

void CellMap::keys_in_each(const std::vector<Square>& squares, std::vector<const SquareKeys*>& found) const {
  std::vector<const StableMap<Square, SquareKeys>::value_type*> blocks(squares.size());
  // One batched look-up for all the squares; a square with no block comes back null.
  blocks_.find_each(squares.data(), squares.size(), blocks.data());
  found.resize(squares.size());
  for (std::size_t i = 0; i < squares.size(); ++i) found[i] = blocks[i] ? &blocks[i]->second : nullptr;
  // The square's mask and ranks lie past the line that the look-up read, its values elsewhere.
  for (const SquareKeys* keys : found) {
    if (!keys) continue;
    base::prefetch_bytes(keys, sizeof(*keys));
    // Fetches the square's values ahead, which lie elsewhere in memory.
    keys->prefetch();
  }
}

void CellMap::clear() {
  blocks_.clear();
  covered_.clear();
  size_ = 0;
}

void MeshTable::put(std::uint64_t key, mesh::CellMesh mesh) {
  // The new mesh's bytes are measured before it is moved into the entry.
  const std::uint64_t added = entry_bytes(mesh);
  auto [it, inserted] = map_.try_emplace(key);
  // A replaced entry's old bytes leave the sum first, so bytes_ stays the sum over the entries.
  if (!inserted) bytes_ -= entry_bytes(it->second);
  // Assigning only the CellMesh part leaves the StoredMesh stamp as it was: the old stamp for a
  // replaced entry, 0 for a new one.
  static_cast<mesh::CellMesh&>(it->second) = std::move(mesh);
  bytes_ += added;
  ++changes_;
}

std::optional<StoredMesh> MeshTable::take(std::uint64_t key) {
  // extract takes the element out whole; the element is freed when `element` goes out of scope,
  // after its mesh has been moved into the result.
  const auto element = map_.extract(key);
  if (!element) return std::nullopt;
  bytes_ -= entry_bytes(element->second);
  ++changes_;
  return std::move(element->second);
}

void MeshTable::clear() {
  map_.clear();
  bytes_ = 0;
  // Counted as a change even when the table was already empty.
  ++changes_;
}

void CellMap::check_consistent() const {
  SquareMask mapped;
  std::size_t count = 0;
  // The covered mask and the count are rebuilt from the blocks and compared with the ones kept.
  for (const auto& [square, keys] : blocks_) {
    base::check(!keys.empty(), "the cell map keeps no empty square");
    base::check(keys.consistent(), "a square's keys follow its mask");
    mapped.merge(square, keys.cells());
    count += keys.size();
  }
  for (const auto& [square, bits] : covered_.squares()) base::check(bits.any(), "a mask holds no empty square");
  base::check(mapped == covered_, "the covered mask holds exactly the mapped cells");
  base::check(count == size_, "the cell map's size counts its cells");
}

// A stamp must be newer than every stamp given before. After clear the vector is empty, so head_
// equals its size and the first give sets first_ to its stamp.
void StampOrder::give(Stamped& stamped) {
  const std::uint64_t stamp = stamped.second.stamp;
  // The empty slots at the front go first; the block keeps its room until half of it is empty.
  while (head_ < slots_.size() && !slots_[head_]) ++head_;
  if (head_ == slots_.size()) {
    slots_.clear();
    head_ = 0;
    first_ = stamp;
  } else if (head_ >= 64 && head_ * 2 >= slots_.size()) {
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(head_));
    first_ += head_;
    head_ = 0;
  }
  // Stamps given to no entry in between (the owner squares') hold none.
  slots_.resize(stamp - first_, nullptr);
  slots_.push_back(&stamped);
}

void StampOrder::restamp(std::uint64_t& counter) {
  constexpr std::size_t kAhead = 16;
  std::size_t kept = 0;
  // Packs the live slots to the front in their order. kept never passes i, so each write lands on
  // a slot already read.
  for (std::size_t i = head_; i < slots_.size(); ++i) {
    // Writing the stamp below is a cache miss at each entry; fetching the entry 16 slots ahead
    // overlaps those misses.
    if (i + kAhead < slots_.size() && slots_[i + kAhead]) base::prefetch(&slots_[i + kAhead]->second.stamp);
    if (!slots_[i]) continue;
    slots_[kept] = slots_[i];
    slots_[kept]->second.stamp = counter + 1 + kept;
    ++kept;
  }
  slots_.resize(kept);
  head_ = 0;
  // For example, with the counter at 500 and 3 live entries, they take stamps 501 to 503 oldest
  // first, first_ becomes 501 and the counter 503.
  first_ = counter + 1;
  counter += kept;
}

void Store::clear() {
  // A non-empty sample table goes to the released tables, to be freed after the lock is let go,
  // and is replaced with a new one.
  if (!samples_.empty()) released_.tables.push_back(std::exchange(samples_, SampleTable()));
  // Every square of the cell map goes: the held theatre's owner squares there become forgettable.
  std::vector<Square> mapped;
  mapped.reserve(cell_map_.covered().square_count());
  for (const auto& [square, bits] : cell_map_.covered().squares()) mapped.push_back(square);
  cell_map_.clear();
  // Indexed after cell_map_.clear, so that forgettable sees each of these squares without a mapped
  // cell.
  index_held_squares(mapped);
  meshes_.clear();
  ages_.clear();
  last_estimate_ = 0;
  pinned_bytes_ = 0;
  last_sweep_ = SweepMemo{};
  // An empty mask rather than none: with no sample left, every sample is trivially held.
  samples_held_by_ = SquareMask{};  // no sample left
}

void Store::hold_theatre(base::SharedText theatre) {
  // clear runs while the old theatre is still held, so the old theatre's squares are re-indexed
  // under it before theatre_ changes.
  clear();
  // With the cell map empty every owner square is forgettable, whichever theatre is held.
  theatre_ = std::move(theatre);
}

void Store::renew_stamp(std::uint64_t key) {
  keep_order_in_step();
  if (MeshTable::Entry* found = meshes_.find(key)) take_next_stamp(*found);
}

void Store::renew_stamps(const std::deque<std::uint64_t>& keys) {
  // The keys' entries are looked up a run at a time, together, so that the cache misses of a run
  // overlap; then renewed in the keys' order.
  keep_order_in_step();
  // One array for all runs; each run fills only its first n elements.
  std::array<MeshTable::Entry*, kEntriesAtOnce> found{};
  for (std::size_t at = 0; at < keys.size(); at += kEntriesAtOnce) {
    const std::size_t n = std::min(kEntriesAtOnce, keys.size() - at);
    entries(keys, at, n, found.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (found[i]) take_next_stamp(*found[i]);
    }
  }
}

void Store::entries(const std::deque<std::uint64_t>& keys, std::size_t from, std::size_t n, MeshTable::Entry** found) {
  // Written so that nothing underflows: keys.size() - from is worked out only once from is known
  // not to pass the size.
  if (n > kEntriesAtOnce || from > keys.size() || n > keys.size() - from) base::fault("entries asked past a run");
  std::array<std::uint64_t, kEntriesAtOnce> run{};
  // The deque is not contiguous, so a run is copied into an array for find_each.
  std::copy_n(keys.begin() + static_cast<std::ptrdiff_t>(from), n, run.begin());
  meshes_.find_each(run.data(), n, found);
}

void Store::give_stamp(std::uint64_t key) {
  keep_order_in_step();
  MeshTable::Entry* found = meshes_.find(key);
  // Unlike renew_stamp, a missing entry here is a fault.
  if (!found) base::fault("no entry found for key");
  take_next_stamp(*found);
}

void Store::keep_order_in_step() {
  if (!ages_.in_step()) order_anew();
}

void Store::order_anew() {
  std::vector<MeshTable::Entry*> entries;
  entries.reserve(meshes_.size());
  meshes_.for_each_entry([&](MeshTable::Entry& entry) {
    // An entry with stamp 0 never got a stamp and stays out of the order.
    if (entry.second.stamp != 0) entries.push_back(&entry);
  });
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->second.stamp < b->second.stamp; });
  ages_.clear();
  std::uint64_t last = 0;
  for (MeshTable::Entry* entry : entries) {
    // give needs strictly increasing stamps: the sorted order gives that, and only the first entry
    // of each shared stamp is kept.
    if (entry->second.stamp != last) ages_.give(*entry);
    last = entry->second.stamp;
  }
}

void Store::take_next_stamp(MeshTable::Entry& entry) {
  const std::uint64_t next = ++stamp_counter_;
  std::uint64_t& stamp = entry.second.stamp;
  // Empties the slot of the entry's old stamp before the entry takes the new one.
  if (stamp != 0) ages_.drop(stamp);
  stamp = next;
  ages_.give(entry);
  // For example, with 100 entries a restamp runs once more than 464 slots lie past the empty
  // front.
  if (ages_.size() > 4 * meshes_.size() + 64) ages_.restamp(stamp_counter_);
}

std::optional<StoredMesh> Store::take_entry(std::uint64_t key) {
  std::optional<StoredMesh> taken = meshes_.take(key);
  // The entry has already left the table, so an order rebuilt here leaves it out; the drop then
  // empties its slot when one is left.
  if (taken && taken->stamp != 0) {
    keep_order_in_step();
    ages_.drop(taken->stamp);
  }
  return taken;
}

// A key names one mesh for as long as it lives: the bytes a page received under a piece id never
// change. An older piece that the build re-cut gives up cells, so its mesh changes: the re-cut
// mesh is stored under a new key and the old key goes, like the key of a piece that kept no cell.
// In the owner table each cell of a stored mesh names that mesh first and, where the piece it
// named before is no longer stored (re-cut just now, or evicted earlier), that piece second.
CommittedKeys Store::commit_piece(mesh::MeshPiece& piece) {
  CommittedKeys keys;
  std::vector<Square> appeared, emptied;  // the cell map's squares that did
  const auto store_mesh = [&](mesh::CellMesh mesh) {
    // Keys come from a counter that only grows, so each mesh gets a key never used before and
    // below next_key_.
    const std::uint64_t key = next_key_++;
    mesh.id = key;
    cell_map_.set_all(mesh.cells, key, &appeared);
    meshes_.put(key, std::move(mesh));
    return key;
  };
  {
    base::SpanTimer span("scheme.commit");
    std::vector<std::pair<std::uint64_t, mesh::CellMesh>> released;  // the older pieces' keys and meshes
    for (mesh::RecutPiece& recut : piece.recut) {
      // The old entry leaves the table before its re-cut mesh is stored. Its cells are unmapped
      // only after every new mesh is mapped, so erase_where keeps the cells a new mesh took over.
      if (std::optional<StoredMesh> gone = take_entry(recut.id)) released.emplace_back(recut.id, std::move(*gone));
      // The old key counts as dropped even when no entry was stored under it.
      keys.dropped.push_back(recut.id);
      if (recut.mesh) keys.recuts.push_back(store_mesh(std::move(*recut.mesh)));
    }
    if (piece.mesh) keys.piece = store_mesh(std::move(*piece.mesh));
    // The older pieces' cells that no stored mesh took over are no longer covered.
    for (auto& [key, mesh] : released) {
      cell_map_.erase_where(mesh.cells, key, &emptied);
      // The released mesh goes with what the store let go of, to be freed outside the lock.
      retire(std::move(mesh));
    }
  }
  index_held_squares(appeared);
  index_held_squares(emptied);
  const std::vector<std::uint64_t> stored_keys = keys.stored();
  // One stamp marks every owner square this commit covers.
  ++stamp_counter_;
  for (const std::uint64_t key : stored_keys) {
    const mesh::CellMesh& mesh = meshes_.at(key);
    if (mesh.cells.empty()) continue;
    // Owner ids keep only the key's low 32 bits.
    const std::uint32_t id = static_cast<std::uint32_t>(mesh.id);
    // Dereferences the held theatre: a commit needs one held. The theatre's table is made when
    // missing.
    OwnerSquares& squares = owners_[*theatre_];
    const SquareMask cells = SquareMask::of(mesh.cells);
    for (const auto& [at, bits] : cells.squares()) {
      const auto [entry, made] = squares.try_emplace(at);
      OwnerSquare& record = entry->second;
      if (made) {
        record.stamp = stamp_counter_;
        // A new record is put in the forgettable index or left out, as forgettable says.
        index_owner_square(*theatre_, at);
      } else {
        stamp_owner_square(*theatre_, at, record, stamp_counter_);
      }
      record.ids.update(bits, [&](unsigned, OwnerIds& ids) {
        if (ids[0] == id) return;
        const bool replaced = ids[0] != kNoOwner && !meshes_.contains(ids[0]);
        // For example, a cell owned by piece 7 that is no longer stored, covered now by piece 12,
        // becomes {12, 7}; if 7 were still stored it would become {12, kNoOwner}.
        ids = {id, replaced ? ids[0] : kNoOwner};
      });
    }
  }

  // After the commit stamp, each stored key takes its own newer stamp, the new piece first, so the
  // re-cuts end up newest.
  for (const std::uint64_t key : stored_keys) give_stamp(key);
  return keys;
}

bool Store::forgettable(const std::string& theatre, Square square) const {
  // Forgettable unless the square belongs to the held theatre and has a mapped cell.
  return !(theatre_ && *theatre_ == theatre && cell_map_.keys_in(square) != nullptr);
}

void Store::index_held_squares(const std::vector<Square>& squares) {
  if (!theatre_) return;
  for (const Square& square : squares) index_owner_square(*theatre_, square);
}

void Store::index_owner_square(const std::string& theatre, Square square) {
  const auto squares = owners_.find(theatre);
  if (squares == owners_.end()) return;
  const auto record = squares->second.find(square);
  if (record == squares->second.end()) return;
  OwnerAge age{record->second.stamp, square, theatre};
  // Insert does nothing for a square already indexed, and erase does nothing for one that is not.
  if (forgettable(theatre, square)) {
    forgettable_.insert(std::move(age));
  } else {
    forgettable_.erase(age);
  }
}

void Store::stamp_owner_square(const std::string& theatre, Square square, OwnerSquare& record, std::uint64_t stamp) {
  // Several meshes of one commit can cover the same square, and all of them bring the same commit
  // stamp.
  if (record.stamp == stamp) return;
  if (forgettable(theatre, square)) {
    // Only a forgettable square is in the index. The node is re-inserted under its new stamp, so
    // its theatre name is not copied again.
    auto node = forgettable_.extract(OwnerAge{record.stamp, square, theatre});
    if (!node.empty()) {
      node.value().stamp = stamp;
      forgettable_.insert(std::move(node));
    }
  }
  record.stamp = stamp;
}

std::set<Store::OwnerAge> Store::forgettable_squares() const {
  std::set<OwnerAge> found;
  for (const auto& [theatre, squares] : owners_) {
    for (const auto& [square, record] : squares) {
      if (forgettable(theatre, square)) found.insert(OwnerAge{record.stamp, square, theatre});
    }
  }
  return found;
}

void Store::forget_owner_squares(std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& [theatre, squares] : owners_) total += squares.size();
  if (total <= limit) return;
  while (total > limit && !forgettable_.empty()) {
    const auto oldest = forgettable_.extract(forgettable_.begin());
    const OwnerAge& age = oldest.value();
    const auto entry = owners_.find(age.theatre);
    // A popped square that the owner table no longer holds is skipped without counting it.
    if (entry == owners_.end() || entry->second.erase(age.square) == 0) continue;
    if (entry->second.empty()) owners_.erase(entry);
    // The loop also stops when the index runs dry while the total is still above the limit.
    ++squares_forgotten_;
    --total;
  }
}

std::optional<std::vector<Square>> Store::sample_squares_to_check(const SquareMask& held) const {
  // No mask means no known state, so every square must be looked at.
  if (!samples_held_by_) return std::nullopt;
  std::vector<Square> squares = samples_.touched();
  for (const auto& [square, bits] : samples_held_by_->squares()) {
    CellBits lost = bits;
    if (const CellBits* now = held.find(square)) lost.remove(*now);
    if (!lost.any()) continue;
    for (std::int32_t dx = 0; dx <= 1; ++dx)
      for (std::int32_t dy = 0; dy <= 1; ++dy) squares.push_back({square.first + dx, square.second + dy});
  }
  std::sort(squares.begin(), squares.end());
  squares.erase(std::unique(squares.begin(), squares.end()), squares.end());
  return squares;
}

std::uint64_t Store::count_held_samples(const SquareMask& held, const std::optional<std::vector<Square>>& squares) const {
  if (!squares) return samples_.count_held(held);
  // Samples outside the squares are taken as held. For example, 1000 samples, 50 of them in the
  // squares and 30 of those held, gives 1000 - 50 + 30 = 980.
  return samples_.size() - samples_.count_in(*squares) + samples_.count_held(held, &*squares);
}

std::uint64_t Store::evict_samples(const SquareMask& held, const std::optional<std::vector<Square>>& squares) {
  sample_walks_ += 1;
  const std::uint64_t removed = samples_.erase_unheld(held, released_.samples, squares ? &*squares : nullptr);
  samples_evicted_ += removed;
  return removed;
}

void Store::note_samples_held(const SquareMask* held) {
  if (held) {
    samples_held_by_ = *held;
  } else {
    samples_held_by_.reset();
  }
  // The touched squares start over, so the next check looks only at samples put after this sweep.
  samples_.forget_touched();
}

std::optional<mesh::CellMesh> Store::evict_entry(std::uint64_t key) {
  std::optional<StoredMesh> taken = take_entry(key);
  if (!taken) return std::nullopt;
  std::vector<Square> emptied;
  // Only the cells still mapped to this key are unmapped. The mesh goes back to the caller instead
  // of being retired.
  cell_map_.erase_where(taken->cells, key, &emptied);
  index_held_squares(emptied);
  pieces_evicted_ += 1;
  return std::move(*taken);
}

void Store::end_sweep(std::uint64_t unpinned, std::uint64_t pinned, std::uint64_t signature) {
  last_estimate_ = unpinned;
  pinned_bytes_ = pinned;
  last_sweep_ = SweepMemo{true, signature, samples_.size(), unpinned};
}

void Store::check_invariants() const {
  // 1: the cell map's keys.
  cell_map_.for_each([&](Cell cell, std::uint64_t key) {
    const auto entry = meshes_.find(key);
    base::check(entry != meshes_.end(), "every cell-map key names a stored entry");
    base::check(entry->second.cells.contains(cell), "the entry a cell maps to holds the cell");
  });
  // 2 to 4: the entries, their stamps and their bytes.
  std::set<std::uint64_t> stamp_values;
  std::uint64_t bytes = 0;
  for (const auto& [key, mesh] : meshes_) {
    // key_of gives none for an unmapped cell, which never equals a key.
    for (const Cell& cell : mesh.cells) base::check(cell_map_.key_of(cell) == key, "every cell of an entry maps to it");
    base::check(mesh.stamp != 0, "every entry has a stamp");
    base::check(mesh.stamp <= stamp_counter_, "no stamp is past the stamp counter");
    // insert fails on a stamp seen before.
    base::check(stamp_values.insert(mesh.stamp).second, "no two entries share a stamp");
    base::check(mesh.id == key, "an entry's mesh carries its key");
    base::check(key < next_key_, "every key is below the next key");
    bytes += entry_bytes(mesh);
  }
  // A copied store's order is out of step until its next use, so it is checked only when in step.
  if (ages_.in_step()) {
    std::size_t ordered = 0;
    ages_.walk([&](std::uint64_t key, std::uint64_t stamp) {
      const auto entry = meshes_.find(key);
      base::check(entry != meshes_.end() && entry->second.stamp == stamp, "the stamp order holds each entry at its stamp");
      ++ordered;
      return true;
    });
    base::check(ordered == meshes_.size(), "the stamp order holds every entry");
  }
  base::check(bytes == meshes_.bytes(), "the byte sum equals the sum of the entries' bytes");
  // 5 and 6.
  samples_.check_counts();
  cell_map_.check_consistent();
  // 7: the owner table and its index of forgettable squares.
  for (const auto& [theatre, squares] : owners_) {
    for (const auto& [square, record] : squares) {
      base::check(record.stamp <= stamp_counter_, "no owner square is stamped past the stamp counter");
      base::check(record.ids.consistent(), "an owner square's ids follow its mask");
      record.ids.for_each([](unsigned, const OwnerIds& ids) {
        base::check(ids[1] == kNoOwner || ids[0] != kNoOwner, "a cell names a second piece only beside a first");
      });
    }
  }
  // The index is rebuilt from the owner table and the cell map and compared whole.
  base::check(forgettable_squares() == forgettable_, "the index holds exactly the forgettable owner squares");
  // 9: the samples the last sweep left held.
  if (samples_held_by_) {
    const std::set<Square> touched(samples_.touched().begin(), samples_.touched().end());
    samples_.for_each([&](Cell point, const StoredSample&) {
      if (touched.contains(square_of(Cell{point.first >> 6, point.second >> 6}))) return;
      base::check(SampleTable::held_by(point, *samples_held_by_), "every sample outside the touched squares is held");
    });
  }
}

std::uint64_t store_bytes(const Store& store) {
  // For example, 1000 samples count 36000 bytes, plus the entries' byte sum.
  return static_cast<std::uint64_t>(store.samples().size()) * kSampleBytes + store.meshes().bytes();
}

std::uint64_t heap_bytes(const StoreReleased& released) {
  // Counts the vector's own room and each mesh's vertex and triangle lists. The meshes' cell sets
  // are not counted.
  std::uint64_t bytes = mesh::heap_bytes_of_vector(released.meshes);
  for (const mesh::CellMesh& m : released.meshes) {
    bytes += mesh::heap_bytes_of_vector(m.vertices) + mesh::heap_bytes_of_vector(m.triangles);
  }
  return bytes;
}

}  // namespace qm::work
