#pragma once
// The store's sampled heights: the host's height at each whole terrain point, kept with how many
// samples each cell holds so that a sweep counts what a set of cells protects without a pass over
// the samples.
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/hashing.hpp"
#include "base/page_vector.hpp"
#include "platform/page_block.hpp"
#include "work/square_mask.hpp"

namespace qm::work {

// A height the host gave for a whole terrain point.
struct StoredSample {
  std::uint64_t zero_mark = 0;
  double height = 0.0;
};

// The stored samples by whole terrain point, with how many of them each cell holds. A sample at
// (x, y) belongs to cell (floor(x / 64), floor(y / 64)) and, where x is a multiple of 64, also to
// the cell before it in x; likewise in y: a sample on a cell border belongs to two cells, at a
// cell corner to four. The counts let the store's sweep count what a set of cells protects in a
// pass over the counts rather than over the samples.
//
// The samples are kept by tile of 4 x 4 cells (256 x 256 points, by the tile of the sample's first
// cell), each tile in a flat open-addressing table of its own: a 32-bit local point and the 16-byte
// sample per slot, at most 7/8 of the slots used (growing by half, so at least 7/12 after growth),
// which gives the bytes a sample of the README's table of limits, below the 36 the store estimates
// (bench_sample_table and bench_store_evict measure them). A tile holds at most 65,536 samples, so
// no growth or rebuild of one table moves more than that (a table of at most about 2 MiB); a tile
// of a few samples takes a table of a few slots. The tiles of one square (of 32 x 32 cells) are
// kept together in the square's record, with their per-cell counts (128 bytes a tile).
//
// A removal decides square by square and then tile by tile: a square that no cell of the set (nor
// of the squares before it in x and y) touches goes whole, a tile whose counts say nothing of it is
// held goes whole too, and only the tiles beside the set are walked sample by sample, each into a
// new table of its survivors. What growth and removals let go of is handed over in a Released, to
// be freed after the schedule lock is released.
class SampleTable {
 private:
  // One tile's table: slot i is free when keys[i] is 0, else holds the point with local
  // coordinates ((keys[i] - 1) >> 8, (keys[i] - 1) & 255) and its sample values[i]. Both lists
  // lie in one block of the table's own (the values first), which is let go of whole.
  struct Slots {
    platform::PageBlock block;
    std::uint32_t capacity = 0;  // 0, or at least 2
    std::uint32_t used = 0;

    StoredSample* values() const { return static_cast<StoredSample*>(block.data()); }
    std::uint32_t* keys() const { return reinterpret_cast<std::uint32_t*>(values() + capacity); }

    Slots() = default;
    explicit Slots(std::uint32_t slot_count);  // all free
    Slots(Slots&& other) noexcept
        : block(std::move(other.block)),
          capacity(std::exchange(other.capacity, 0)),
          used(std::exchange(other.used, 0)) {}
    Slots& operator=(Slots&& other) noexcept {
      block = std::move(other.block);
      capacity = std::exchange(other.capacity, 0);
      used = std::exchange(other.used, 0);
      return *this;
    }
    Slots(const Slots& other);  // a copy of the table (tests copy whole schedules)
    Slots& operator=(const Slots& other) { return *this = Slots(other); }
    ~Slots() = default;
  };
  // One tile of a square: per cell of the tile (by tile_cell_bit), the samples whose first cell
  // it is, by where they lie in it: inside, on its low x side, on its low y side, at its low
  // corner (a cell holds at most 63 points on a side and 63 * 63 inside, so 16 bits do); and the
  // table of its samples, which holds as many as the counts add up to.
  struct Tile {
    std::array<std::array<std::uint16_t, 4>, 16> counts{};
    Slots slots;
  };
  // The tiles of one square that hold a sample (never none): bit (x % 8) * 8 + y % 8 of `present`
  // for the tile x, y of the square, and the tiles in the order of their bits.
  struct SquareTiles {
    std::uint64_t present = 0;
    base::PageVector<Tile> tiles;  // off the sampler's heap, as the tables' blocks (PageBlock)
    bool touched = false;          // listed in touched_
  };
  using Squares = base::HashMap<Square, SquareTiles>;

 public:
  // What growth or a removal let go of, to be destroyed later (after the schedule lock is
  // released): whole squares, and the tables of tiles that grew, were rebuilt or went.
  struct Released {
    std::vector<Squares::node_type> squares;
    std::vector<Slots> slots;
    bool empty() const { return squares.empty() && slots.empty(); }
  };

  // Adds or replaces the sample at the point; the samples a table's growth moved (0 when none
  // grew). A table that grows hands its old block to `released`; without it the block is
  // destroyed at once.
  std::uint32_t put(Cell point, StoredSample sample, Released& released);
  std::uint32_t put(Cell point, StoredSample sample) {
    Released released;
    return put(point, sample, released);
  }
  const StoredSample* find(Cell point) const;
  bool contains(Cell point) const { return find(point) != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Whether one of the cells the sample at the point belongs to is in the set.
  static bool held_by(Cell point, const SquareMask& cells);
  // The number of samples that a cell of the set holds, without looking at the samples; with
  // `only`, of the samples in those squares (ascending, each once) alone.
  std::uint64_t count_held(const SquareMask& cells, const std::vector<Square>* only = nullptr) const;
  // The number of samples in the squares (ascending, each once).
  std::uint64_t count_in(const std::vector<Square>& squares) const;
  // Removes every sample that no cell of the set holds, with `only` in those squares (ascending,
  // each once) alone; the number removed. The squares and tables let go of go into `released`;
  // without it they are destroyed at once.
  std::uint64_t erase_unheld(const SquareMask& cells, Released& released, const std::vector<Square>* only = nullptr);
  std::uint64_t erase_unheld(const SquareMask& cells) {
    Released released;
    return erase_unheld(cells, released);
  }
  // The squares that a new sample went into since forget_touched (in no order; some may have lost
  // their samples since), so that a sweep that knew every other sample held looks only there.
  const std::vector<Square>& touched() const { return touched_; }
  void forget_touched();
  // Checks the counts against a recount of the samples (the store's invariant 5), and every table
  // against its own count.
  void check_counts() const;
  // The bytes the table holds: its squares' hash nodes and buckets, their records of tiles and the
  // tiles' tables (whole pages where mapped), without the allocator's own overhead.
  std::uint64_t heap_bytes() const;

  // Calls f(point, sample) for every sample, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [square, record] : squares_) {
      std::uint64_t bits = record.present;
      for (const Tile& tile : record.tiles) {
        const unsigned tile_bit = static_cast<unsigned>(std::countr_zero(bits));
        bits &= bits - 1;
        const Slots& s = tile.slots;
        for (std::uint32_t i = 0; i < s.capacity; ++i) {
          if (s.keys()[i] != 0) f(point_of(square, tile_bit, s.keys()[i]), s.values()[i]);
        }
      }
    }
  }

 private:
  // The sample's first cell (the one that holds it inside), and where it lies in it: bit 0 set on
  // the cell's low x side, bit 1 on its low y side.
  static std::pair<Cell, unsigned> place(Cell point) {
    return {Cell{point.first >> 6, point.second >> 6},
            ((point.first & 63) == 0 ? 1u : 0u) | ((point.second & 63) == 0 ? 2u : 0u)};
  }
  static Square square_of_point(Cell point) { return {point.first >> 11, point.second >> 11}; }
  // The bit of the point's tile in its square's `present`.
  static unsigned tile_bit_of(Cell point) {
    return static_cast<unsigned>(((point.first >> 8) & 7) * 8 + ((point.second >> 8) & 7));
  }
  // The index of a cell in its tile's counts.
  static unsigned tile_cell_bit(Cell cell) { return static_cast<unsigned>((cell.first & 3) * 4 + (cell.second & 3)); }
  // The square's cell bit (cell_bit) of a tile's cell.
  static unsigned square_cell_bit(unsigned tile_bit, unsigned tile_cell) {
    return ((tile_bit / 8) * 4 + tile_cell / 4) * 32 + (tile_bit % 8) * 4 + tile_cell % 4;
  }
  // The slot key of a point within its tile (never 0).
  static std::uint32_t key_of(Cell point) {
    return ((static_cast<std::uint32_t>(point.first) & 255u) << 8 | (static_cast<std::uint32_t>(point.second) & 255u)) + 1;
  }
  static Cell point_of(Square square, unsigned tile_bit, std::uint32_t key) {
    const std::uint32_t local = key - 1;
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(square.first) * 2048u + (tile_bit / 8) * 256u + (local >> 8)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(square.second) * 2048u + (tile_bit % 8) * 256u + (local & 255u))};
  }
  // The index in `tiles` of the tile with the bit, which `present` holds or would hold.
  static std::size_t tile_index(std::uint64_t present, unsigned tile_bit) {
    return static_cast<std::size_t>(std::popcount(present & ((std::uint64_t{1} << tile_bit) - 1)));
  }
  // The slot that holds the key, or the free slot where the probe for it ends.
  std::uint32_t probe(const Slots& slots, std::uint32_t key) const;
  // The fewest slots for `count` samples: at least 2, at most 7/8 of them used.
  static std::uint32_t capacity_for(std::uint64_t count);
  // Puts the key and sample in a free slot of a table that has room (no counts change).
  void place_in(Slots& slots, std::uint32_t key, const StoredSample& sample) const;

  // The samples of one square that a cell of the set holds (count_held).
  static std::uint64_t held_in(Square square, const SquareTiles& record, const SquareMask& cells);
  // Removes the samples of the square's record that no cell of the set holds; the number removed.
  // True in `empty` when none is left (the record is then to go).
  std::uint64_t erase_unheld_in(Square square, SquareTiles& record, const SquareMask& cells, Released& released,
                                bool& empty);

  Squares squares_;
  base::SeededState seeds_;  // the slots' hashing
  std::size_t size_ = 0;
  std::vector<Square> touched_;
};

}  // namespace qm::work
