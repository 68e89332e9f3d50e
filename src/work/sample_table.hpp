#pragma once
// The store's sampled heights: the host's height at each whole terrain point, kept with how many
// samples each cell holds so that a sweep counts what a set of cells protects without a pass over
// the samples.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/hashing.hpp"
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
// cell corner to four. The counts, kept square by square, let the store's sweep count what a set
// of cells protects in a pass over the squares rather than over the samples.
//
// The samples are kept square by square too (by the square of the sample's first cell), each square
// in a flat open-addressing table of its own: a 32-bit local point and the 16-byte sample per slot,
// at most 7/8 of the slots used (growing by half, so at least 7/12 after growth): 23 to 35 bytes a
// sample where the store estimates 36. A removal decides square by square: a square
// that no cell of the set (nor of the squares before it in x and y) touches goes whole, and only
// the squares beside the set are walked sample by sample, each into a new table of its survivors.
class SampleTable {
 private:
  // Per cell of a square (by cell bit), the samples whose first cell it is, by where they lie in
  // it: inside, on its low x side, on its low y side, at its low corner. A cell holds at most 63
  // points on a side and 63 * 63 inside, so 16 bits do.
  struct SquareCounts {
    std::array<std::array<std::uint16_t, 4>, 1024> cells{};
    std::uint64_t total = 0;
  };
  // One square's table: slot i is free when keys[i] is 0, else holds the point with local
  // coordinates ((keys[i] - 1) >> 11, (keys[i] - 1) & 2047) and its sample values[i]. Both lists
  // lie in one block of the table's own (the values first), which a sweep gives back whole.
  struct Slots {
    platform::PageBlock block;
    std::uint32_t capacity = 0;  // 0, or at least 16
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
  struct SquareSamples {
    SquareCounts counts;
    Slots slots;
  };
  using Squares = base::HashMap<Square, SquareSamples>;

 public:
  // What a removal let go of, to be destroyed later (after the schedule lock is released).
  struct Released {
    std::vector<Squares::node_type> squares;
    std::vector<Slots> slots;
    bool empty() const { return squares.empty() && slots.empty(); }
  };

  // Adds or replaces the sample at the point.
  void put(Cell point, StoredSample sample);
  const StoredSample* find(Cell point) const;
  bool contains(Cell point) const { return find(point) != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Whether one of the cells the sample at the point belongs to is in the set.
  static bool held_by(Cell point, const SquareMask& cells);
  // The number of samples that a cell of the set holds, without looking at the samples.
  std::uint64_t count_held(const SquareMask& cells) const;
  // Removes every sample that no cell of the set holds; the number removed. The squares and tables
  // let go of go into `released`; without it they are destroyed at once.
  std::uint64_t erase_unheld(const SquareMask& cells, Released& released);
  std::uint64_t erase_unheld(const SquareMask& cells) {
    Released released;
    return erase_unheld(cells, released);
  }
  // Checks the counts against a recount of the samples (the store's invariant 5), and every table
  // against its own count.
  void check_counts() const;
  // The bytes the table holds on the heap: its squares' records and tables, without the
  // allocator's own overhead or the hash map's buckets.
  std::uint64_t heap_bytes() const;

  // Calls f(point, sample) for every sample, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [square, record] : squares_) {
      const Slots& s = record.slots;
      for (std::uint32_t i = 0; i < s.capacity; ++i) {
        if (s.keys()[i] != 0) f(point_of(square, s.keys()[i]), s.values()[i]);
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
  // The slot key of a point within its square (never 0).
  static std::uint32_t key_of(Cell point) {
    return ((static_cast<std::uint32_t>(point.first) & 2047u) << 11 | (static_cast<std::uint32_t>(point.second) & 2047u)) + 1;
  }
  static Cell point_of(Square square, std::uint32_t key) {
    const std::uint32_t local = key - 1;
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(square.first) * 2048u + (local >> 11)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(square.second) * 2048u + (local & 2047u))};
  }
  // The slot that holds the key, or the free slot where the probe for it ends.
  std::uint32_t probe(const Slots& slots, std::uint32_t key) const;
  // The fewest slots for `count` samples: at least 16, at most 7/8 of them used.
  static std::uint32_t capacity_for(std::uint64_t count);
  // Puts the key and sample in a free slot of a table that has room (no counts change).
  void place_in(Slots& slots, std::uint32_t key, const StoredSample& sample) const;

  Squares squares_;
  base::SeededState seeds_;  // the slots' hashing
  std::size_t size_ = 0;
};

}  // namespace qm::work
