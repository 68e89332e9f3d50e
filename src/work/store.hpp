#pragma once
// The kept terrain data of the held theatre: sampled heights and the built cell meshes, with the
// tables that say which mesh covers which cell, how old each mesh is, which pages' pieces own which
// cells and what the jobs pin. Lives inside the Schedule, under the schedule lock.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/hashing.hpp"
#include "mesh/build/piece_build.hpp"
#include "mesh/outline/cell_mesh.hpp"
#include "work/cell_values.hpp"
#include "work/sample_table.hpp"
#include "work/square_mask.hpp"
#include "work/stable_map.hpp"

namespace qm::work {

// What one filed group protects (under its group_pin_id, work/schedule.hpp): cells whose entries
// stay (and whose samples stay too when flag is 1) and the keys of entries that stay.
struct PinRecord {
  std::set<Cell> cells;
  std::set<std::uint64_t> keys;
  std::uint8_t flag = 0;
};

inline constexpr std::uint32_t kNoOwner = 0xFFFFFFFFu;
using OwnerIds = std::array<std::uint32_t, 2>;
inline constexpr OwnerIds kNoOwners{kNoOwner, kNoOwner};

// The piece ids that own the cells of one square: per cell (bit numbering of SquareMask) the piece
// that covers it (or covered it last, when the store let it go), and second the piece it replaced
// there when the store no longer held that one; kNoOwner for none. Only the cells some piece ever
// covered are kept (8 bytes a cell beside the square's mask). The status counts its squares.
// What a page keeps is not read from here: a cell remembers one replacement only, and squares are
// forgotten past the limit; each job keeps its page's pieces instead (work/page_pieces.hpp).
struct OwnerSquare {
  std::uint64_t stamp = 0;  // the stamp of the last commit that covered the square
  CellValues<OwnerIds, kNoOwners> ids;
};
static_assert(sizeof(OwnerIds) == 8 && sizeof(OwnerSquare) <= 184, "the owner table's bound counts these sizes");

using OwnerSquares = KeyedMap<Square, OwnerSquare>;
using OwnerTable = KeyedMap<std::string, OwnerSquares>;  // by theatre name

// The bytes one cell mesh entry is estimated to take.
inline std::uint64_t entry_bytes(const mesh::CellMesh& mesh) {
  return (static_cast<std::uint64_t>(mesh.vertices.size()) + mesh.triangles.size()) * 24 +
         static_cast<std::uint64_t>(mesh.cells.size()) * 16 + 96;
}
inline constexpr std::uint64_t kSampleBytes = 36;

// A stored entry: its cell mesh, and the stamp that says how old it is (smaller is older; 0 until
// the store gives it one). The stamp lies in the entry itself: a stream renews each entry it sends
// and then reads it, and one look-up serves both.
struct StoredMesh : mesh::CellMesh {
  std::uint64_t stamp = 0;
};

// The stored entries by key, with the sum of their byte estimates and a count of the changes made
// to them, both kept as entries come and go so that neither needs a pass over the entries.
class MeshTable {
 public:
  // Open addressed (StableMap): a stream looks up each piece it sends, and a node-based table's
  // look-up costs a cache miss more for each node it passes. Nothing reads the entries in key
  // order: the sweep orders its candidates itself. An element stays where it is while it lives,
  // which the store's stamp order relies on.
  using Map = StableMap<std::uint64_t, StoredMesh>;
  using Entry = Map::value_type;
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::uint64_t key) const { return map_.find(key); }
  // The entry to change in place (its stamp; the store keeps its order in step); null when none.
  Entry* find(std::uint64_t key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &*it;
  }
  const StoredMesh& at(std::uint64_t key) const { return map_.at(key); }
  std::size_t count(std::uint64_t key) const { return map_.count(key); }
  bool contains(std::uint64_t key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // find for keys[0] to keys[n - 1] into found, looked up together (StableMap::find_each).
  void find_each(const std::uint64_t* keys, std::size_t n, Entry** found) { map_.find_each(keys, n, found); }
  // Calls f(entry) for every entry, to change its stamp.
  template <class F>
  void for_each_entry(F&& f) {
    for (Entry& entry : map_) f(entry);
  }

  // Stores the mesh under the key, replacing one stored there (whose stamp it keeps; 0 for a new
  // entry).
  void put(std::uint64_t key, mesh::CellMesh mesh);
  // Removes the entry under the key and hands it back; none when there is no such entry.
  std::optional<StoredMesh> take(std::uint64_t key);
  void clear();

  // The sum of entry_bytes over the entries.
  std::uint64_t bytes() const { return bytes_; }
  // Grows with every change to the entries; equal counts mean the same entries.
  std::uint64_t changes() const { return changes_; }

 private:
  Map map_;
  std::uint64_t bytes_ = 0;
  std::uint64_t changes_ = 0;
};

inline constexpr std::uint64_t kNoCellKey = ~std::uint64_t{0};

// Which entry covers each cell, kept square by square: per square, its covered cells and their
// keys (by rank over the square's mask: 8 bytes a mapped cell), so that a run of cells in one
// square costs one look-up. The covered cells are also kept as one mask, so that a planner can take
// whole squares of cells that no entry covers with a few word operations.
class CellMap {
 public:
  // The key of the entry that covers the cell; none when no entry does.
  std::optional<std::uint64_t> key_of(Cell cell) const {
    const auto block = blocks_.find(square_of(cell));
    if (block == blocks_.end()) return std::nullopt;
    const std::uint64_t* key = block->second.find(cell_bit(cell));
    if (!key) return std::nullopt;
    return *key;
  }
  bool contains(Cell cell) const { return covered_.contains(cell); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const SquareMask& covered() const { return covered_; }

  // Maps every cell of the set to the key. The squares that held no mapped cell before are added
  // to `appeared` when given.
  void set_all(const mesh::CellSet& cells, std::uint64_t key, std::vector<Square>* appeared = nullptr);
  // Unmaps the cells of the set that the key covers, and leaves those another key covers. The
  // squares left without a mapped cell are added to `emptied` when given.
  void erase_where(const mesh::CellSet& cells, std::uint64_t key, std::vector<Square>* emptied = nullptr);
  void clear();
  // Checks that the covered mask and the size hold exactly the mapped cells, and that no square is
  // kept without one (the store's invariant 6).
  void check_consistent() const;

  // The keys of one square's covered cells, by cell bit (its `cells()` are the covered ones).
  using SquareKeys = CellValues<std::uint64_t, kNoCellKey>;
  // The square's keys; null when no entry covers a cell of it. One look-up, for a caller that
  // reads a square's cells more than one way.
  const SquareKeys* keys_in(Square square) const {
    const auto block = blocks_.find(square);
    return block == blocks_.end() ? nullptr : &block->second;
  }
  // keys_in for each of the squares, into found, looked up together so that their cache misses
  // overlap (StableMap::find_each), and what a planner reads of each found square fetched ahead.
  void keys_in_each(const std::vector<Square>& squares, std::vector<const SquareKeys*>& found) const;
  // Calls f(bit, key) for every cell of the square among `cells` that an entry covers, bits
  // ascending.
  template <class F>
  void for_each_in(Square square, const CellBits& cells, F&& f) const {
    if (const SquareKeys* keys = keys_in(square)) keys->for_each_in(cells, [&](unsigned bit, std::uint64_t key) { f(bit, key); });
  }
  // Calls f(cell, key) for every covered cell.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [square, keys] : blocks_)
      keys.for_each([&](unsigned bit, std::uint64_t key) { f(cell_at(square, bit), key); });
  }

 private:
  StableMap<Square, SquareKeys> blocks_;  // open addressed: a planner looks up a square at a time
  SquareMask covered_;
  std::size_t size_ = 0;
};

// What one commit changed in the store: the new piece's own key, the keys of the re-cut meshes
// stored for older pieces, and the older pieces' keys, all gone.
struct CommittedKeys {
  std::optional<std::uint64_t> piece;
  std::vector<std::uint64_t> recuts;
  std::vector<std::uint64_t> dropped;

  // The stored keys: the new piece first, then the re-cuts.
  std::vector<std::uint64_t> stored() const {
    std::vector<std::uint64_t> keys;
    keys.reserve(recuts.size() + 1);
    if (piece) keys.push_back(*piece);
    for (const std::uint64_t key : recuts) keys.push_back(key);
    return keys;
  }
};

// What the store let go of with the schedule lock held: the samples and entries that sweeps
// evicted, the sample tables that grew out of their blocks, the meshes that commits replaced and
// the sample table that a new theatre emptied. The
// thread that holds the lock takes it (Schedule::take_released) and destroys it after releasing
// the lock, so that no reader waits while the memory is freed.
struct StoreReleased {
  SampleTable::Released samples;
  std::vector<mesh::CellMesh> meshes;
  std::vector<SampleTable> tables;

  StoreReleased() = default;
  StoreReleased(StoreReleased&&) noexcept = default;
  StoreReleased& operator=(StoreReleased&&) noexcept = default;
  // A copy of a store (tests copy whole schedules) has let go of nothing.
  StoreReleased(const StoreReleased&) {}
  StoreReleased& operator=(const StoreReleased&) { return *this = StoreReleased{}; }
  ~StoreReleased() = default;
  bool empty() const { return samples.empty() && meshes.empty() && tables.empty(); }
};

// The heap that released meshes hold (their lists' room); released samples and tables live in
// blocks mapped from the system, which go back to it as they are destroyed.
std::uint64_t heap_bytes(const StoreReleased& released);

// The stored entries in stamp order, for the sweep: a slot for each stamp given since the oldest
// that an entry still holds, pointing at that entry in the mesh table (whose elements stay where
// they are while they live), or empty once the entry took a newer stamp or left the store. Giving or dropping a stamp writes one slot, and a walk oldest first passes the
// slots up to where it stops, so neither looks an entry up. The empty slots at the front go as
// stamps are given, and the block keeps them only while they are fewer than the rest. Once the
// slots from the oldest entry pass four for each entry and 64, the store stamps its entries anew
// in their order (Store::take_next_stamp): a pass over the slots that writes each entry's stamp
// through its slot, fetched ahead, with no look-up. So it holds fewer than eight slots an entry
// and 192 more, 8 bytes each, and at most twice that with the vector's spare room.
class StampOrder {
 public:
  using Stamped = MeshTable::Entry;  // key, and the entry with its stamp

  StampOrder() = default;
  // A copy would point at the copied store's table: it starts empty and out of step instead, and
  // its store makes it anew from its own table before it is used (tests copy whole schedules).
  StampOrder(const StampOrder&) : in_step_(false) {}
  StampOrder& operator=(const StampOrder&) {
    clear();
    in_step_ = false;
    return *this;
  }
  StampOrder(StampOrder&&) noexcept = default;
  StampOrder& operator=(StampOrder&&) noexcept = default;
  ~StampOrder() = default;
  bool in_step() const { return in_step_; }

  void clear() {
    slots_.clear();
    head_ = 0;
    first_ = 0;
    in_step_ = true;
  }
  // The entry takes its stamp (`stamped.second.stamp`), newer than every stamp given before.
  void give(Stamped& stamped);
  // The stamp no longer names an entry.
  void drop(std::uint64_t stamp) {
    if (stamp >= first_ + head_ && stamp - first_ < slots_.size()) slots_[stamp - first_] = nullptr;
  }
  // The slots from the oldest that may hold an entry.
  std::size_t size() const { return slots_.size() - head_; }
  // Calls f(key, stamp) for the entries oldest first, until it returns false; f may drop stamps.
  template <class F>
  void walk(F&& f) const {
    for (std::size_t i = head_; i < slots_.size(); ++i) {
      if (slots_[i] && !f(slots_[i]->first, slots_[i]->second.stamp)) return;
    }
  }
  // Gives the entries the stamps after `counter`, oldest first, and moves the counter past them.
  void restamp(std::uint64_t& counter);

 private:
  std::vector<Stamped*> slots_;  // slots_[i] for stamp first_ + i
  std::size_t head_ = 0;         // the slots before it are empty
  std::uint64_t first_ = 0;
  bool in_step_ = true;
};

struct StoreParts;

// The store keeps these, after every operation below (check_invariants checks each):
//  1. Every cell-map key names a stored entry, and that entry's cells hold the cell; every cell
//     of an entry maps to it.
//  2. Every entry has a stamp; no two entries share a stamp, and none is past the stamp counter.
//     The stamp order holds each entry at its stamp, and nothing else.
//  3. Every entry's mesh carries its key as its id, and every key is below the next key to give.
//  4. The mesh table's byte sum equals the sum of entry_bytes over the entries.
//  5. The sample table's counts, tile by tile and cell by cell, equal a recount of the samples,
//     and it keeps no square or tile that holds no sample.
//  6. No mask holds an empty square: neither the cell map's covered mask (which holds exactly the
//     mapped cells) nor its squares of keys.
//  7. In the owner table a cell names a second piece only beside a first one, and no owner square
//     is stamped past the stamp counter. The index of forgettable owner squares holds exactly the
//     squares of other theatres and those of the held theatre without a mapped cell, each under
//     its stamp.
//  8. A pin record under a group pin id names a listed group of the schedule, and every listed
//     group has one (the schedule's invariant 2, checked with it: check_invariants(const Schedule&)).
//  9. When the store knows the cells that held every sample at the last sweep, each sample outside
//     the squares that took a new sample since is held by them.
// Invariant 1 lets a build look up the entry behind every holder it reads, and the sweep find the
// entries over protected cells through the cell map; 2 lets the sweep take entries oldest first
// without a pass over them, 4 and 5 let it count bytes and protected samples without one, and 9
// lets it look for unprotected samples only where they came or lost their protection.
class Store {
 public:
  // What the last sweep that went past its first test saw: a sweep that finds the same entries and
  // the same protection, with only samples added that its unpinned estimate still has room for,
  // would come to the same outcome, and returns at once (see split_store_into_cells).
  struct SweepMemo {
    bool valid = false;
    std::uint64_t signature = 0;  // the entry keys and everything that pins or protects
    std::uint64_t samples = 0;    // the sample count it left
    std::uint64_t unpinned = 0;   // the unpinned estimate it left
  };

  const base::SharedText& theatre() const { return theatre_; }  // the held theatre; null when none
  const SampleTable& samples() const { return samples_; }
  std::uint64_t sample_count() const { return samples_.size(); }
  const CellMap& cell_map() const { return cell_map_; }
  const MeshTable& meshes() const { return meshes_; }
  // The entry's stamp; none when no entry has the key.
  std::optional<std::uint64_t> stamp_of(std::uint64_t key) const {
    const auto entry = meshes_.find(key);
    if (entry == meshes_.end()) return std::nullopt;
    return entry->second.stamp;
  }
  const OwnerTable& owners() const { return owners_; }
  const std::map<std::uint64_t, PinRecord>& pins() const { return pins_; }
  std::uint64_t pinned_bytes() const { return pinned_bytes_; }
  std::uint64_t pieces_evicted() const { return pieces_evicted_; }
  std::uint64_t samples_evicted() const { return samples_evicted_; }
  std::uint64_t squares_forgotten() const { return squares_forgotten_; }
  const SweepMemo& last_sweep() const { return last_sweep_; }
  // Calls f(key) for the stored entries oldest first, until it returns false; f may evict the entry
  // it is given. Costs the slots it passes (see StampOrder).
  template <class F>
  void walk_oldest_first(F&& f) {
    keep_order_in_step();
    ages_.walk([&](std::uint64_t key, std::uint64_t) { return f(key); });
  }
  const base::SeededState& sweep_seeds() const { return sweep_seeds_; }

  // Empties the store for a new theatre: samples (with fresh seeds), the cell map, the entries and
  // their stamps, and the figures of the last sweep (nothing is pinned in an empty store). The
  // owner table, the pins and the counters stay.
  void clear();
  // Empties the store (clear) and holds the theatre; null holds none.
  void hold_theatre(base::SharedText theatre);

  // Adds or replaces the host's height at the point; a table that grows leaves its old block with
  // what the store let go of. The samples a table's growth moved (0 when none grew).
  std::uint32_t put_sample(Cell point, StoredSample sample) { return samples_.put(point, sample, released_.samples); }

  // Sets what pin `id` protects, replacing the record it had; unpin drops it (nothing when none).
  void pin(std::uint64_t id, PinRecord record) {
    pins_.insert_or_assign(id, std::move(record));
    ++pin_changes_;
  }
  void unpin(std::uint64_t id) { pin_changes_ += pins_.erase(id); }
  // Grows with every change to the pin records: equal counts mean the same records.
  std::uint64_t pin_changes() const { return pin_changes_; }

  // Makes the entry the newest: it takes the next stamp. Nothing for a key without an entry.
  void renew_stamp(std::uint64_t key);
  // renew_stamp for each key in order.
  void renew_stamps(const std::deque<std::uint64_t>& keys);
  // The entries under keys[from] to keys[from + n - 1], n at most kEntriesAtOnce, into found (null
  // for a key without one), to read and then renew (below); a pointer holds until its entry leaves
  // the store. Looked up together, so that their cache misses overlap.
  static constexpr std::size_t kEntriesAtOnce = 32;
  void entries(const std::deque<std::uint64_t>& keys, std::size_t from, std::size_t n, MeshTable::Entry** found);
  // renew_stamp for an entry found above, without looking it up again.
  void renew_entry(MeshTable::Entry& entry) {
    keep_order_in_step();
    take_next_stamp(entry);
  }

  // A built piece enters the store, with the held theatre's owner table and the stamps (see
  // commit_piece in store.cpp). The piece's meshes are moved out.
  CommittedKeys commit_piece(mesh::MeshPiece& piece);

  // Keeps the owner table within `limit` squares, forgetting the squares of the oldest commits
  // first (by stamp, then square x, then y, then theatre name); a square of the held theatre with
  // a mapped cell stays. Costs a look at each theatre's square count, and a step of the index of
  // forgettable squares (below) for each square forgotten.
  //
  // What the owner table holds outside the store's estimate: once a pass has run, at most `limit`
  // forgettable squares (it forgets down to the limit, or all of them when the squares that stay
  // are more; a new theatre makes every square forgettable until the next commit's pass), each at
  // most a full square: the 184-byte record with its hash node, 1024 cells of 8 bytes and its
  // entry in the index, under 9 KiB, so under 36 MiB at the limit of 4096. Besides them only the
  // held theatre's squares with a mapped cell stay, one for each square of the cell map: 8 bytes
  // for each cell a piece covered there (the cells mapped now, and those whose pieces were
  // evicted since) and about 270 bytes a square. A mapped cell costs 8 bytes here and 8 in the
  // cell map, the 16 the estimate counts a cell (entry_bytes); a square's records in both cost
  // about 700 bytes besides, which the estimate covers only through its entries' 96 bytes and
  // geometry.
  void forget_owner_squares(std::uint64_t limit);

  // The sweep's steps (store_eviction.cpp). Counts a sweep that looked past its first tests.
  void count_sweep() { ++sweeps_; }
  // The squares whose samples a sweep protecting the cells must look at: where a sample came since
  // the last sweep that left every sample held, and where the cells it held them by lost one (with
  // the squares after it in x and y, whose samples on the border it held). None when every square
  // is to be looked at (no sweep left every sample held since the samples last changed otherwise).
  // Ascending, each once.
  std::optional<std::vector<Square>> sample_squares_to_check(const SquareMask& held) const;
  // The number of samples that a cell of the set holds, looking only at the squares given (all the
  // others' samples held), or at every square.
  std::uint64_t count_held_samples(const SquareMask& held, const std::optional<std::vector<Square>>& squares) const;
  // Removes every sample that no cell of the set holds, counted as evicted; the number removed.
  // With squares given, looks only there (every other sample held).
  std::uint64_t evict_samples(const SquareMask& held, const std::optional<std::vector<Square>>& squares = std::nullopt);
  // After a sweep: every sample is held by the cells (null: not known, when the sweep left some
  // that no cell holds), so that the next sweep looks only where that changed.
  void note_samples_held(const SquareMask* held);
  // Removes the entry, its cells from the cell map and its place in the stamp order, counted as
  // evicted; its mesh, none when there is no such entry.
  std::optional<mesh::CellMesh> evict_entry(std::uint64_t key);
  // Keeps a mesh the store let go of with what it released.
  void retire(mesh::CellMesh mesh) { released_.meshes.push_back(std::move(mesh)); }
  // Hands over what the store let go of since the last call (see StoreReleased).
  StoreReleased take_released() { return std::exchange(released_, StoreReleased{}); }
  // What the sweep left: the unpinned estimate, the pinned part, and the memo for the next one.
  void end_sweep(std::uint64_t unpinned, std::uint64_t pinned, std::uint64_t signature);

  // Checks invariants 1 to 7 and 9 above (a fault names the first that fails). A pass over everything
  // the store holds: tests call it, and builds with kCheckInvariants after every commit and sweep
  // (through check_invariants(const Schedule&)).
  void check_invariants() const;

 private:
  friend StoreParts store_parts(Store& store);
  friend struct StoreParts;
  friend struct StoreTestAccess;

  // An owner square in the order the owner table forgets them.
  struct OwnerAge {
    std::uint64_t stamp = 0;
    Square square{};
    std::string theatre;
    friend auto operator<=>(const OwnerAge&, const OwnerAge&) = default;
  };
  // Whether the owner table may forget the theatre's square: the held theatre's square stays while
  // a cell of it is mapped.
  bool forgettable(const std::string& theatre, Square square) const;
  // Puts the theatre's owner square in the index or takes it out, as forgettable says; nothing for
  // a square the owner table does not hold.
  void index_owner_square(const std::string& theatre, Square square);
  // index_owner_square for each of the held theatre's squares whose cell map square appeared or
  // emptied (nothing without a held theatre).
  void index_held_squares(const std::vector<Square>& squares);
  // The entry takes the next stamp, the newest, in the stamp order too (when it follows the
  // stamps).
  void give_stamp(std::uint64_t key);
  // Makes the stamp order anew from the entries' stamps when it is out of step (a copied store's).
  void keep_order_in_step();
  // Makes the stamp order anew from the entries' stamps, oldest first. An entry without a stamp is
  // left out, and so is all but one of entries that share a stamp (check_invariants names both).
  void order_anew();
  // give_stamp for the mesh table's element, whose stamp is renewed, or none yet (the stamp order
  // in step).
  void take_next_stamp(MeshTable::Entry& entry);
  // Removes the entry under the key, and its place in the stamp order; none when there is none.
  std::optional<StoredMesh> take_entry(std::uint64_t key);
  // Gives the owner square the stamp, keeping the index in step.
  void stamp_owner_square(const std::string& theatre, Square square, OwnerSquare& record, std::uint64_t stamp);
  // The owner squares that the index of forgettable ones holds, made anew from the owner table and
  // the cell map.
  std::set<OwnerAge> forgettable_squares() const;

  base::SharedText theatre_;
  SampleTable samples_;                           // by whole terrain point (x, y); seeded hashing
  CellMap cell_map_;                              // cell -> key of the entry that covers it
  MeshTable meshes_;                              // key -> entry and its stamp; the key is the piece id
  std::uint64_t next_key_ = 0;                    // the next key to give
  std::uint64_t stamp_counter_ = 0;
  StampOrder ages_;                               // the entries by stamp
  OwnerTable owners_;
  // The owner squares the table may forget (see forgettable), oldest first. Kept in step where a
  // cell-map square appears or empties and where an owner square is made, stamped or forgotten.
  std::set<OwnerAge> forgettable_;
  std::map<std::uint64_t, PinRecord> pins_;       // by pin id (a group's group_pin_id)
  std::uint64_t pin_changes_ = 0;
  std::uint64_t last_estimate_ = 0;               // the unpinned estimate after the last sweep
  std::uint64_t pinned_bytes_ = 0;                // the pinned part at the last sweep
  std::uint64_t pieces_evicted_ = 0;
  std::uint64_t samples_evicted_ = 0;
  std::uint64_t squares_forgotten_ = 0;
  SweepMemo last_sweep_;
  // Cells that hold every sample but those in the sample table's touched squares, as the last
  // sweep left them; none when not known.
  std::optional<SquareMask> samples_held_by_ = SquareMask{};
  base::SeededState sweep_seeds_;
  std::uint64_t sweeps_ = 0;        // sweeps that looked past their first tests
  std::uint64_t sample_walks_ = 0;  // sweeps that walked the samples to remove some
  StoreReleased released_;          // let go of, not yet taken
};

// The byte estimate: 36 per sample plus every entry's bytes.
std::uint64_t store_bytes(const Store& store);

}  // namespace qm::work
