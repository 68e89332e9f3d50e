// The store's sample table across the borders of its tiles (every 256 points) and squares (every
// 2048), on both sides of zero: every sample findable with its own value as tables grow, the
// counts agreeing with each sample, and removals keeping exactly what a set of cells holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "work/sample_table.hpp"

namespace qm {
namespace {

using work::Cell;
using work::SampleTable;
using work::SquareMask;
using work::StoredSample;

StoredSample value_of(Cell p) {
  return StoredSample{static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.first)) << 32 |
                          static_cast<std::uint32_t>(p.second),
                      p.first * 0.5 - p.second};
}

void expect_found(const SampleTable& table, const std::vector<Cell>& points) {
  for (const Cell& p : points) {
    const StoredSample* s = table.find(p);
    ASSERT_NE(s, nullptr) << p.first << "," << p.second;
    EXPECT_EQ(s->zero_mark, value_of(p).zero_mark) << p.first << "," << p.second;
    EXPECT_EQ(s->height, value_of(p).height);
  }
}

// Coordinates on and beside the borders of cells, tiles and squares, negative ones too.
std::vector<Cell> border_points() {
  const std::int32_t at[] = {-4097, -4096, -2049, -2048, -2047, -320, -257, -256, -255, -64, -1, 0, 1,
                             63,    64,    255,   256,   257,   511,  512, 2047, 2048, 2049, 2303, 2304};
  std::vector<Cell> points;
  for (const std::int32_t x : at)
    for (const std::int32_t y : at) points.push_back({x, y});
  return points;
}

// For each set of cells, beside and across the borders: the counts give what each sample says, and
// a removal keeps exactly the held samples, with their values, leaving no empty tile or square
// (check_counts faults on one).
TEST(SampleTable, RemovalsAcrossTileAndSquareBordersKeepExactlyWhatIsHeld) {
  const std::vector<Cell> points = border_points();
  SampleTable full;
  for (const Cell& p : points) full.put(p, value_of(p));
  ASSERT_EQ(full.size(), points.size());
  full.check_counts();
  expect_found(full, points);

  const std::set<Cell> sets[] = {
      {},
      {{3, 3}},                       // the last cell of a tile: samples at 256 belong to it too
      {{4, 4}},                       // the first cell of the next tile
      {{31, 31}},                     // the last cell of a square
      {{-1, -1}},                     // the cell before zero
      {{-5, 3}, {7, 32}},             // tile borders in x, a square border in y
      {{-33, -33}, {32, -1}, {0, 35}},
      {{-65, 3}, {35, 7}, {8, 8}, {-4, -4}},
  };
  for (const std::set<Cell>& cells : sets) {
    SCOPED_TRACE(cells.size());
    SquareMask mask;
    for (const Cell& c : cells) mask.insert(c);
    std::vector<Cell> held;
    for (const Cell& p : points)
      if (SampleTable::held_by(p, mask)) held.push_back(p);
    EXPECT_EQ(full.count_held(mask), held.size());

    SampleTable table = full;
    SampleTable::Released released;
    EXPECT_EQ(table.erase_unheld(mask, released), points.size() - held.size());
    table.check_counts();
    ASSERT_EQ(table.size(), held.size());
    expect_found(table, held);
    for (const Cell& p : points) EXPECT_EQ(table.contains(p), SampleTable::held_by(p, mask));
    EXPECT_EQ(table.count_held(mask), held.size());
    // Samples come back into the emptied tiles and squares.
    for (const Cell& p : points) table.put(p, value_of(p));
    table.check_counts();
    EXPECT_EQ(table.size(), points.size());
    expect_found(table, points);
  }
}

// One tile filled to its every point through many growths, in orders that fill it as a lattice does
// (coarse points first) and row by row, and one that straddles four tiles: every sample stays
// findable, each growth hands the old block over, and an empty table holds no tile's table.
TEST(SampleTable, GrowthThroughEverySizeKeepsEverySample) {
  struct Case {
    const char* name;
    std::int32_t x0, y0, side, step;
  };
  const Case cases[] = {
      {"a whole tile, point by point", 0, 0, 256, 1},
      {"a whole tile below zero", -256, -512, 256, 1},
      {"a lattice across four tiles", 256 - 40, 2048 - 40, 80, 2},
      {"a few samples", 500, 500, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleTable table;
    SampleTable::Released released;
    std::vector<Cell> points;
    for (std::int32_t step = 16 * c.step; step >= c.step; step /= 2) {
      for (std::int32_t x = 0; x < c.side; x += step) {
        for (std::int32_t y = 0; y < c.side; y += step) {
          const Cell p{c.x0 + x, c.y0 + y};
          if (table.contains(p)) continue;
          table.put(p, value_of(p), released);
          points.push_back(p);
        }
      }
      ASSERT_EQ(table.size(), points.size());
      expect_found(table, points);
    }
    table.check_counts();
    if (points.size() > 2) {
      EXPECT_FALSE(released.slots.empty());  // the tables grew
    }
    const std::uint64_t bytes = table.heap_bytes();
    EXPECT_GE(bytes, points.size() * (sizeof(StoredSample) + 4));
    released = SampleTable::Released{};  // the old blocks go; the table is untouched
    expect_found(table, points);

    EXPECT_EQ(table.erase_unheld(SquareMask{}, released), points.size());
    EXPECT_TRUE(table.empty());
    EXPECT_LT(table.heap_bytes(), std::uint64_t{1024});  // the hash map's buckets only
    table.check_counts();
  }
}

}  // namespace
}  // namespace qm
