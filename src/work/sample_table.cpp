/*
 * Keeps the store's sampled heights in one open-addressing table per tile of 4 x 4 cells, grouped
 * by square, beside per-cell counts of the samples by where they lie in their first cell. put
 * finds or creates the tile, grows its table when needed and bumps one count; find walks the same
 * path without changing anything. count_held and erase_unheld decide from the counts alone,
 * through Around, which of a cell's samples a set of cells holds; only tiles kept in part are
 * walked sample by sample. Everything let go of goes into a Released for the caller to destroy
 * later, and check_counts recounts all of it.
 */
#include "work/sample_table.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

#include "base/fault.hpp"

namespace qm::work {

namespace {

// A null pointer means the set has no cell in that square, so the cell is not held.
bool test(const CellBits* bits, unsigned bit) { return bits && bits->test(bit); }

// The cells of a set in one square and in the squares before it in x, in y and in both: what
// decides whether the samples whose first cell lies in that square are held.
struct Around {
  const CellBits* here;
  const CellBits* left;
  const CellBits* below;
  const CellBits* corner;

  // find gives null where the set has nothing in a square; the squares before in x and y are
  // needed because a border sample also belongs to cells there.
  Around(const SquareMask& cells, Square square)
      : here(cells.find(square)),
        left(cells.find({square.first - 1, square.second})),
        below(cells.find({square.first, square.second - 1})),
        corner(cells.find({square.first - 1, square.second - 1})) {}
  bool any() const { return here || left || below || corner; }
  // Whether a sample whose first cell is `bit` of the square is held, by where it lies in that
  // cell (SampleTable's sides: inside, on the low x side, on the low y side, at the low corner).
  std::array<bool, 4> held(unsigned bit) const {
    // A square's cell bit is x * 32 + y, so bit 33 is the cell at (1, 1) of the square.
    const unsigned xl = bit / 32, yl = bit % 32;
    // The cell itself, the one before it in x, in y, and in both.
    const bool h = test(here, bit);
    // A low-x sample also belongs to the cell before it in x; at xl 0 that cell is column 31 of
    // the left square, e.g. bit 5 looks at bit 997 of `left`.
    const bool l = h || (xl ? test(here, bit - 32) : test(left, 31 * 32 + yl));
    const bool b = h || (yl ? test(here, bit - 1) : test(below, xl * 32 + 31));
    // A corner sample belongs to four cells, so it is held if the low-x or low-y test holds or the
    // diagonal cell is in the set; the diagonal lies in `here`, `below`, `left` or `corner`
    // depending on which of xl and yl is 0 (both 0: bit 1023 of `corner`).
    const bool c = l || b ||
                   (xl && yl ? test(here, bit - 33)
                    : xl     ? test(below, (xl - 1) * 32 + 31)
                    : yl     ? test(left, 31 * 32 + yl - 1)
                             : test(corner, 1023));
    // Indexed by place's side value: 0 inside, 1 low x, 2 low y, 3 both.
    return {h, l, b, c};
  }
};

}  // namespace

// The block comes zero-filled: every slot free.
SampleTable::Slots::Slots(std::uint32_t slot_count)
    : block(std::size_t{slot_count} * (sizeof(StoredSample) + sizeof(std::uint32_t))), capacity(slot_count) {}

// An empty table stays without a block; otherwise keys and values are copied slot by slot at the
// same capacity, so each key keeps its slot.
SampleTable::Slots::Slots(const Slots& other) {
  if (other.capacity == 0) return;
  *this = Slots(other.capacity);
  used = other.used;
  std::copy_n(other.keys(), capacity, keys());
  std::copy_n(other.values(), capacity, values());
}

// Rounds count * 8 / 7 up: 7 samples need 8 slots, 8 need 10; 0 or 1 need 2.
std::uint32_t SampleTable::capacity_for(std::uint64_t count) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(2, (count * 8 + 6) / 7));
}

std::uint32_t SampleTable::probe(const Slots& slots, std::uint32_t key) const {
  // The hash's high 32 bits scaled onto the slots, then the next slots in turn.
  const std::uint64_t hash = base::fold(key ^ seeds_.s0, seeds_.s1) >> 32;
  // Multiplying by the capacity and shifting maps the 32-bit hash onto 0..capacity-1; probing then
  // wraps to slot 0, and ends because capacity_for always leaves a free slot.
  auto i = static_cast<std::uint32_t>((hash * slots.capacity) >> 32);
  while (slots.keys()[i] != 0 && slots.keys()[i] != key) i = i + 1 == slots.capacity ? 0 : i + 1;
  return i;
}

// The key must not be in the table yet and a free slot must exist; only `used` changes, not the
// counts or size_.
void SampleTable::place_in(Slots& slots, std::uint32_t key, const StoredSample& sample) const {
  const std::uint32_t i = probe(slots, key);
  slots.keys()[i] = key;
  slots.values()[i] = sample;
  slots.used += 1;
}

const StoredSample* SampleTable::find(Cell point) const {
  const auto record = squares_.find(square_of_point(point));
  if (record == squares_.end()) return nullptr;
  const SquareTiles& square = record->second;
  const unsigned bit = tile_bit_of(point);
  // A tile bit that is not set means no sample in that tile, so there is no table to probe.
  if ((square.present >> bit & 1) == 0) return nullptr;
  const Slots& slots = square.tiles[tile_index(square.present, bit)].slots;
  const std::uint32_t key = key_of(point);
  const std::uint32_t i = probe(slots, key);
  return slots.keys()[i] == key ? &slots.values()[i] : nullptr;
}

// A point already held gets its new value and returns 0 without touching counts, size_ or
// touched_; only a new sample is counted.
std::uint32_t SampleTable::put(Cell point, StoredSample sample, Released& released) {
  SquareTiles& square = squares_[square_of_point(point)];
  const unsigned bit = tile_bit_of(point);
  const std::size_t index = tile_index(square.present, bit);
  if ((square.present >> bit & 1) == 0) {
    // tile_index counts only the lower set bits, so inserting at it before setting the bit keeps
    // tiles in bit order.
    square.tiles.emplace(square.tiles.begin() + static_cast<std::ptrdiff_t>(index));
    square.present |= std::uint64_t{1} << bit;
  }
  Tile& tile = square.tiles[index];
  Slots& slots = tile.slots;
  const std::uint32_t key = key_of(point);
  if (slots.capacity != 0) {
    const std::uint32_t i = probe(slots, key);
    if (slots.keys()[i] == key) {
      slots.values()[i] = sample;
      return 0;
    }
  }
  std::uint32_t moved = 0;
  // A new tile has capacity 0, so capacity_for(1) = 2 makes its first table; a table of 8 slots
  // with 7 used grows to max(10, 12) = 12.
  if (capacity_for(slots.used + std::uint64_t{1}) > slots.capacity) {
    moved = slots.used;
    // Half as many again: a table stays between 7/12 and 7/8 used as it grows.
    Slots grown(std::max(capacity_for(slots.used + std::uint64_t{1}), slots.capacity + slots.capacity / 2));
    for (std::uint32_t i = 0; i < slots.capacity; ++i) {
      if (slots.keys()[i] != 0) place_in(grown, slots.keys()[i], slots.values()[i]);
    }
    // The old table goes to `released` whole; the grown one, already holding every old sample,
    // takes its place.
    released.slots.push_back(std::exchange(slots, std::move(grown)));
  }
  place_in(slots, key, sample);
  const auto [cell, side] = place(point);
  tile.counts[tile_cell_bit(cell)][side] += 1;
  size_ += 1;
  // The flag keeps a square from being listed twice in touched_ until forget_touched.
  if (!square.touched) {
    square.touched = true;
    touched_.push_back(square_of_point(point));
  }
  return moved;
}

bool SampleTable::held_by(Cell point, const SquareMask& cells) {
  const auto [cell, side] = place(point);
  // A low-x side also reaches the cell before in x, a low-y side the one before in y; point (128,
  // 64) is in cell (2, 1) on side 3 and checks (2, 1), (2, 0), (1, 1) and (1, 0).
  const int nx = (side & 1u) ? 2 : 1, ny = (side & 2u) ? 2 : 1;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      if (cells.contains(Cell{cell.first - i, cell.second - j})) return true;
  return false;
}

std::uint64_t SampleTable::held_in(Square square, const SquareTiles& record, const SquareMask& cells) {
  const Around around(cells, square);
  // With no cell of the set in this square or those before it, nothing here can be held.
  if (!around.any()) return 0;
  std::uint64_t held = 0;
  std::uint64_t bits = record.present;
  for (const Tile& tile : record.tiles) {
    // The tiles are in the order of their bits, so the lowest bit still set is this tile's;
    // clearing it moves on to the next.
    const auto tile_bit = static_cast<unsigned>(std::countr_zero(bits));
    bits &= bits - 1;
    for (unsigned c = 0; c < 16; ++c) {
      const std::array<std::uint16_t, 4>& n = tile.counts[c];
      if ((n[0] | n[1] | n[2] | n[3]) == 0) continue;
      const std::array<bool, 4> h = around.held(square_cell_bit(tile_bit, c));
      held += (h[0] ? n[0] : 0) + (h[1] ? n[1] : 0) + (h[2] ? n[2] : 0) + (h[3] ? n[3] : 0);
    }
  }
  return held;
}

std::uint64_t SampleTable::count_held(const SquareMask& cells, const std::vector<Square>* only) const {
  std::uint64_t held = 0;
  if (only) {
    for (const Square& square : *only) {
      const auto record = squares_.find(square);
      // Squares of `only` with no record hold nothing and are skipped.
      if (record != squares_.end()) held += held_in(square, record->second, cells);
    }
    return held;
  }
  for (const auto& [square, record] : squares_) held += held_in(square, record, cells);
  return held;
}

std::uint64_t SampleTable::count_in(const std::vector<Square>& squares) const {
  std::uint64_t count = 0;
  for (const Square& square : squares) {
    const auto record = squares_.find(square);
    if (record == squares_.end()) continue;
    for (const Tile& tile : record->second.tiles) count += tile.slots.used;
  }
  return count;
}

void SampleTable::forget_touched() {
  for (const Square& square : touched_) {
    const auto record = squares_.find(square);
    // A square extracted since it was touched has no record left; it is skipped.
    if (record != squares_.end()) record->second.touched = false;
  }
  touched_.clear();
}

std::uint64_t SampleTable::erase_unheld_in(Square square, SquareTiles& record, const SquareMask& cells,
                                           Released& released, bool& empty) {
  const Around around(cells, square);
  if (!around.any()) {
    // Nothing near the square is held: it goes whole.
    std::uint64_t total = 0;
    for (const Tile& tile : record.tiles) total += tile.slots.used;
    empty = true;
    return total;
  }
  // Decided tile by tile: each tile's cells by their counts, then, only in a tile that keeps
  // some of its samples and not all, each sample by its cell and side. The tiles that stay move
  // down over those that go.
  std::uint64_t removed = 0;
  std::uint64_t bits = record.present;
  std::uint64_t present = 0;
  std::size_t stays = 0;
  for (Tile& tile : record.tiles) {
    const auto tile_bit = static_cast<unsigned>(std::countr_zero(bits));
    bits &= bits - 1;
    std::uint64_t kept = 0;
    for (unsigned c = 0; c < 16; ++c) {
      std::array<std::uint16_t, 4>& n = tile.counts[c];
      if ((n[0] | n[1] | n[2] | n[3]) == 0) continue;
      const std::array<bool, 4> h = around.held(square_cell_bit(tile_bit, c));
      for (unsigned side = 0; side < 4; ++side) {
        // Sides that the set does not hold lose their count here, so the counts already describe
        // the survivors.
        if (!h[side]) n[side] = 0;
        kept += n[side];
      }
    }
    const std::uint64_t gone = tile.slots.used - kept;
    removed += gone;
    // With nothing kept the table goes whole and the tile is not moved down, so the erase below
    // drops it.
    if (kept == 0) {
      released.slots.push_back(std::move(tile.slots));
      continue;
    }
    if (gone != 0) {
      const Slots& old = tile.slots;
      // Sized for a quarter more than the survivors, so a few new samples fit before growing: 8
      // kept give capacity_for(10) = 12 slots.
      Slots survivors(capacity_for(kept + kept / 4));
      for (std::uint32_t i = 0; i < old.capacity; ++i) {
        if (old.keys()[i] == 0) continue;
        const auto [cell, side] = place(point_of(square, tile_bit, old.keys()[i]));
        // The same Around decision as the counts, so the survivors number exactly `kept`.
        if (around.held(cell_bit(cell))[side]) place_in(survivors, old.keys()[i], old.values()[i]);
      }
      released.slots.push_back(std::exchange(tile.slots, std::move(survivors)));
    }
    // Every tile before this one either stays in place or has gone (its table moved out).
    if (&record.tiles[stays] != &tile) record.tiles[stays] = std::move(tile);
    ++stays;
    present |= std::uint64_t{1} << tile_bit;
  }
  // What lies past `stays` are tiles whose tables went to `released` or were moved down.
  record.tiles.erase(record.tiles.begin() + static_cast<std::ptrdiff_t>(stays), record.tiles.end());
  record.present = present;
  empty = stays == 0;
  return removed;
}

std::uint64_t SampleTable::erase_unheld(const SquareMask& cells, Released& released, const std::vector<Square>* only) {
  std::uint64_t removed = 0;
  const auto erase_in = [&](Squares::iterator it) {
    bool empty = false;
    const std::uint64_t gone = erase_unheld_in(it->first, it->second, cells, released, empty);
    removed += gone;
    size_ -= gone;
    // extract leaves other iterators valid, and `next` is taken before it, so the whole-table loop
    // keeps going.
    if (!empty) return std::next(it);
    const auto next = std::next(it);
    released.squares.push_back(squares_.extract(it));
    return next;
  };
  if (only) {
    for (const Square& square : *only) {
      const auto it = squares_.find(square);
      if (it != squares_.end()) (void)erase_in(it);
    }
    return removed;
  }
  for (auto it = squares_.begin(); it != squares_.end();) it = erase_in(it);
  return removed;
}

void SampleTable::check_counts() const {
  using Counts = std::array<std::array<std::uint16_t, 4>, 16>;
  base::HashMap<Cell, Counts> recount;  // by tile: cell coordinates divided by 4
  std::uint64_t samples = 0;
  for_each([&](Cell point, const StoredSample&) {
    const auto [cell, side] = place(point);
    // Counts are rebuilt independently of the stored ones, keyed by tile coordinates (cell
    // coordinates shifted right by 2).
    recount[Cell{cell.first >> 2, cell.second >> 2}][tile_cell_bit(cell)][side] += 1;
    samples += 1;
  });
  base::check(samples == size_, "the sample table's size counts its samples");
  std::size_t tiles = 0;
  for (const auto& [square, record] : squares_) {
    base::check(record.present != 0, "the sample table keeps no square without a sample");
    base::check(static_cast<std::size_t>(std::popcount(record.present)) == record.tiles.size(),
                "a square keeps a tile for each bit of its present tiles");
    std::uint64_t bits = record.present;
    for (const Tile& tile : record.tiles) {
      const auto tile_bit = static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      // The tile's coordinates: eight tiles a square side, x from the bit's high three bits and y
      // from its low three.
      const Cell at{square.first * 8 + static_cast<std::int32_t>(tile_bit / 8),
                    square.second * 8 + static_cast<std::int32_t>(tile_bit % 8)};
      const auto it = recount.find(at);
      base::check(it != recount.end(), "the sample table keeps no tile without a sample");
      base::check(it->second == tile.counts, "the sample table's counts equal a recount");
      std::uint64_t counted = 0;
      for (const auto& n : tile.counts) counted += std::uint64_t{n[0]} + n[1] + n[2] + n[3];
      base::check(tile.slots.used == counted && capacity_for(tile.slots.used) <= tile.slots.capacity,
                  "a tile's table counts its samples and has room");
      ++tiles;
    }
  }
  // Every recounted tile was matched to a stored one, so equal sizes mean no sample lies outside a
  // kept tile.
  base::check(recount.size() == tiles, "the sample table keeps a tile for each that holds a sample");
}

std::uint64_t SampleTable::heap_bytes() const {
  // A hash node holds the next node, the key and record, and the key's hash.
  constexpr std::uint64_t kNode = sizeof(void*) + sizeof(Squares::value_type) + sizeof(std::size_t);
  // An estimate from node and bucket sizes, not a measure of the allocator.
  std::uint64_t bytes = squares_.bucket_count() * sizeof(void*);
  for (const auto& [square, record] : squares_) {
    bytes += kNode + record.tiles.capacity() * sizeof(Tile);
    for (const Tile& tile : record.tiles) bytes += tile.slots.block.size();
  }
  return bytes;
}

}  // namespace qm::work
