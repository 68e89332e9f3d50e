#pragma once
// A set of cells kept as one sorted array (by x, then y): what a stored mesh remembers of the cells
// it covers. It costs the 8 bytes of a cell each, where a tree node costs 48, and reads in the
// same order as an ordered set of cells, so everything that walks it sees the cells as before.
// Inserting in the middle moves the cells after it: fine for sets built in order or kept small.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <ranges>
#include <set>
#include <vector>

#include "base/page_vector.hpp"
#include "mesh/grid/cell_grid.hpp"

namespace qm::mesh {

// A range of distinct cells in ascending order (by x, then y): an ordered set of cells or a CellSet.
template <class R>
concept OrderedCells = std::ranges::input_range<R> && std::same_as<std::ranges::range_value_t<R>, Cell>;

class CellSet {
 public:
  using value_type = Cell;
  using const_iterator = base::PageVector<Cell>::const_iterator;
  using const_reverse_iterator = base::PageVector<Cell>::const_reverse_iterator;

  CellSet() = default;
  CellSet(std::initializer_list<Cell> cells) : cells_(cells) { settle(); }
  // The cells of an ordered set, already sorted and distinct: copied as they are.
  // Not explicit: an ordered set stands wherever a CellSet is asked for (a copy, as it was before).
  CellSet(const std::set<Cell>& cells) : cells_(cells.begin(), cells.end()) {}

  const_iterator begin() const { return cells_.begin(); }
  const_iterator end() const { return cells_.end(); }
  const_reverse_iterator rbegin() const { return cells_.rbegin(); }
  const_reverse_iterator rend() const { return cells_.rend(); }
  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }

  bool contains(Cell cell) const { return std::binary_search(cells_.begin(), cells_.end(), cell); }
  // Adds the cell where it belongs; false when it was there already. A cell past the last one is
  // appended.
  bool insert(Cell cell) {
    if (cells_.empty() || cells_.back() < cell) {
      cells_.push_back(cell);
      return true;
    }
    const auto at = std::lower_bound(cells_.begin(), cells_.end(), cell);
    if (at != cells_.end() && *at == cell) return false;
    cells_.insert(at, cell);
    return true;
  }
  // Removes the cell; the count removed (0 or 1).
  std::size_t erase(Cell cell) {
    const auto at = std::lower_bound(cells_.begin(), cells_.end(), cell);
    if (at == cells_.end() || *at != cell) return 0;
    cells_.erase(at);
    return 1;
  }
  // Drops the spare room that growing cell by cell leaves.
  void shrink_to_fit() { cells_.shrink_to_fit(); }
  std::size_t capacity() const { return cells_.capacity(); }

  friend bool operator==(const CellSet&, const CellSet&) = default;

 private:
  void settle() {
    std::sort(cells_.begin(), cells_.end());
    cells_.erase(std::unique(cells_.begin(), cells_.end()), cells_.end());
  }

  base::PageVector<Cell> cells_;  // off the workers' heaps: the store keeps these for long
};

static_assert(OrderedCells<CellSet> && OrderedCells<std::set<Cell>>);

}  // namespace qm::mesh
