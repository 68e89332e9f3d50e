// The compact cell set against the ordered set it stands for: the same cells in the same order
// after any mix of inserts and erases, whatever order the cells come in.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "mesh/grid/cell_set.hpp"

namespace qm::mesh {
namespace {

struct Step {
  bool insert;  // else erase
  Cell cell;
};

TEST(CellSet, FollowsAnOrderedSetThroughInsertsAndErases) {
  const std::vector<std::vector<Step>> cases = {
      {{true, {3, 1}}, {true, {1, 5}}, {true, {3, 0}}, {true, {-2, 7}}, {true, {1, 5}}},  // out of order, a repeat
      {{true, {0, 0}}, {true, {0, 1}}, {true, {1, 0}}, {false, {0, 1}}, {false, {0, 1}}, {true, {0, 1}}},
      {{false, {4, 4}}, {true, {INT32_MAX, INT32_MIN}}, {true, {INT32_MIN, INT32_MAX}}, {true, {0, INT32_MIN}}},
      {{true, {2, 2}}, {false, {2, 2}}, {false, {2, 2}}},  // emptied
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CellSet flat;
    std::set<Cell> tree;
    for (const Step& s : cases[i]) {
      if (s.insert) {
        EXPECT_EQ(flat.insert(s.cell), tree.insert(s.cell).second) << i;
      } else {
        EXPECT_EQ(flat.erase(s.cell), tree.erase(s.cell)) << i;
      }
      EXPECT_EQ(std::vector<Cell>(flat.begin(), flat.end()), std::vector<Cell>(tree.begin(), tree.end())) << i;
      EXPECT_EQ(flat.size(), tree.size()) << i;
      EXPECT_EQ(flat.empty(), tree.empty()) << i;
      for (const Step& t : cases[i]) EXPECT_EQ(flat.contains(t.cell), tree.contains(t.cell)) << i;
      if (!tree.empty()) {
        EXPECT_EQ(*flat.rbegin(), *tree.rbegin()) << i;
      }
    }
    EXPECT_EQ(flat, CellSet(tree)) << i;
  }
}

TEST(CellSet, AListOfCellsIsSortedAndDeduplicated) {
  const CellSet cells = {{5, 0}, {-1, 3}, {5, 0}, {-1, -3}, {2, 2}};
  EXPECT_EQ(std::vector<Cell>(cells.begin(), cells.end()), (std::vector<Cell>{{-1, -3}, {-1, 3}, {2, 2}, {5, 0}}));
  EXPECT_EQ(cells, (CellSet{{2, 2}, {5, 0}, {-1, -3}, {-1, 3}}));
  EXPECT_NE(cells, (CellSet{{2, 2}, {5, 0}, {-1, -3}}));
}

TEST(CellSet, ShrinkingKeepsNoSpareRoom) {
  CellSet cells;
  for (std::int32_t x = 0; x < 33; ++x) cells.insert({x, 0});
  ASSERT_GT(cells.capacity(), cells.size());
  cells.shrink_to_fit();
  EXPECT_EQ(cells.capacity(), cells.size());
  EXPECT_EQ(cells.size(), 33u);
  EXPECT_TRUE(cells.contains({32, 0}));
}

}  // namespace
}  // namespace qm::mesh
