// The per-square records kept by rank over a cell mask, and the owner table's pass, which forgets
// the same squares in the same order as a pass that lists and sorts every square would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "work/cell_values.hpp"
#include "work/store.hpp"

namespace qm::work {
namespace {

inline constexpr std::uint64_t kNone = 0xdeadu;
using Values = CellValues<std::uint64_t, kNone>;

// Random changes to one square's values, each checked against a map by cell bit: what every cell
// reads, the cells a mask picks, and the ranks after each change.
TEST(CellValues, FollowAMapThroughRandomChanges) {
  struct Case {
    const char* name;
    unsigned seed;
    unsigned span;       // cells are drawn from bits [0, span)
    unsigned per_step;   // cells a change touches at most
  };
  const Case cases[] = {
      {"a few cells of one word", 1, 64, 3},
      {"a few cells over the square", 2, 1024, 3},
      {"runs over the square", 3, 1024, 80},
      {"filled and emptied whole", 4, 1024, 1024},
      {"the last word only", 5, 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    const auto draw = [&] {
      CellBits bits;
      const unsigned n = 1 + rng() % c.per_step;
      for (unsigned i = 0; i < n; ++i) {
        unsigned bit = rng() % c.span;
        if (c.seed == 5) bit = 960 + bit % 64;
        bits.set(bit);
      }
      return bits;
    };
    Values values;
    std::map<unsigned, std::uint64_t> model;
    std::uint64_t next = 1;
    for (int step = 0; step < 400; ++step) {
      const unsigned kind = rng() % 4;
      const CellBits bits = draw();
      if (kind == 0 || kind == 1) {
        const std::uint64_t given = next++;
        values.update(bits, [&](unsigned bit, std::uint64_t& value) {
          const auto it = model.find(bit);
          EXPECT_EQ(value, it == model.end() ? kNone : it->second);
          value = value == kNone ? given : value + given;
        });
        bits.for_each([&](unsigned bit) {
          const auto it = model.find(bit);
          model[bit] = it == model.end() ? given : it->second + given;
        });
      } else if (kind == 2) {
        const CellBits removed = values.erase_if(bits, [](unsigned, std::uint64_t value) { return value % 2 == 0; });
        CellBits expected;
        bits.for_each([&](unsigned bit) {
          const auto it = model.find(bit);
          if (it != model.end() && it->second % 2 == 0) {
            expected.set(bit);
            model.erase(it);
          }
        });
        EXPECT_EQ(removed, expected);
      } else {
        const unsigned bit = rng() % c.span;
        values[bit] += 2;
        model[bit] = (model.count(bit) ? model[bit] : kNone) + 2;
      }
      ASSERT_TRUE(values.consistent());
      ASSERT_EQ(values.size(), model.size());
      std::vector<std::pair<unsigned, std::uint64_t>> listed;
      values.for_each([&](unsigned bit, std::uint64_t value) { listed.emplace_back(bit, value); });
      ASSERT_EQ(listed, (std::vector<std::pair<unsigned, std::uint64_t>>(model.begin(), model.end())));
      for (unsigned bit = 0; bit < 1024; ++bit) {
        const auto it = model.find(bit);
        const Values& read = values;
        ASSERT_EQ(read[bit], it == model.end() ? kNone : it->second) << bit;
        ASSERT_EQ(read.find(bit) != nullptr, it != model.end()) << bit;
      }
      const CellBits picked = draw();
      std::vector<std::pair<unsigned, std::uint64_t>> in, expected_in;
      values.for_each_in(picked, [&](unsigned bit, std::uint64_t value) { in.emplace_back(bit, value); });
      for (const auto& [bit, value] : model)
        if (picked.test(bit)) expected_in.emplace_back(bit, value);
      ASSERT_EQ(in, expected_in);
      const Values copy = values;
      ASSERT_TRUE(copy.consistent());
      std::vector<std::pair<unsigned, std::uint64_t>> copied;
      copy.for_each([&](unsigned bit, std::uint64_t value) { copied.emplace_back(bit, value); });
      ASSERT_EQ(copied, listed);
      // An array that shrank keeps at most twice what it holds.
      ASSERT_LE(values.heap_bytes(), 2 * values.size() * sizeof(std::uint64_t) + 64 * sizeof(std::uint64_t));
    }
  }
}

// A square moved away, by construction or by assignment over one with values of its own, leaves
// the one it came from empty and usable: no cell, no value, no array; the new owner reads every
// value as it was.
TEST(CellValues, AMovedFromSquareIsEmpty) {
  const auto filled = [](unsigned from, unsigned n) {
    Values values;
    CellBits bits;
    for (unsigned bit = from; bit < from + n; ++bit) bits.set(bit);
    values.update(bits, [](unsigned bit, std::uint64_t& value) { value = 100 + bit; });
    return values;
  };
  const auto expect_empty = [](const Values& values) {
    ASSERT_TRUE(values.empty());
    ASSERT_EQ(values.size(), 0u);
    ASSERT_FALSE(values.cells().any());
    EXPECT_EQ(values.heap_bytes(), 0u);
    EXPECT_TRUE(values.consistent());
    for (const unsigned bit : {0u, 70u, 1023u}) {
      EXPECT_EQ(values.find(bit), nullptr) << bit;
      EXPECT_EQ(values[bit], kNone) << bit;
    }
    unsigned met = 0;
    values.for_each([&](unsigned, std::uint64_t) { ++met; });
    CellBits all;
    for (unsigned bit = 0; bit < 1024; ++bit) all.set(bit);
    values.for_each_in(all, [&](unsigned, std::uint64_t) { ++met; });
    EXPECT_EQ(met, 0u);
  };
  const auto expect_holds = [](const Values& values, unsigned from, unsigned n) {
    ASSERT_EQ(values.size(), n);
    ASSERT_TRUE(values.consistent());
    for (unsigned bit = from; bit < from + n; ++bit) EXPECT_EQ(values[bit], 100 + bit) << bit;
  };

  Values source = filled(60, 10);  // over a word's border
  Values built(std::move(source));
  expect_holds(built, 60, 10);
  ASSERT_NO_FATAL_FAILURE(expect_empty(source));  // NOLINT(bugprone-use-after-move)

  Values target = filled(500, 3);
  Values other = filled(0, 200);
  target = std::move(other);
  expect_holds(target, 0, 200);
  ASSERT_NO_FATAL_FAILURE(expect_empty(other));  // NOLINT(bugprone-use-after-move)

  // Used again, the moved-from squares take values as a new one does.
  source[7] = 5;
  other.update(filled(900, 4).cells(), [](unsigned bit, std::uint64_t& value) { value = bit; });
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(source[7], 5u);
  EXPECT_TRUE(source.consistent());
  EXPECT_EQ(other.size(), 4u);
  EXPECT_EQ(other[903], 903u);
  EXPECT_TRUE(other.consistent());
}

// A square whose words are full, part full and empty, read through masks that pick a whole word, a
// few cells and every other cell.
TEST(CellValues, PickCellsOfFullAndPartWords) {
  Values values;
  CellBits held;
  for (unsigned bit = 0; bit < 1024; ++bit)
    if (bit < 256 || (bit < 512 && bit % 3 == 0) || bit >= 1000) held.set(bit);
  values.update(held, [](unsigned bit, std::uint64_t& value) { value = 10 * bit; });
  CellBits every_other, few, word;
  for (unsigned bit = 0; bit < 1024; bit += 2) every_other.set(bit);
  for (const unsigned bit : {0u, 63u, 64u, 300u, 301u, 511u, 999u, 1000u, 1023u}) few.set(bit);
  for (unsigned bit = 256; bit < 320; ++bit) word.set(bit);
  for (const CellBits& asked : {every_other, few, word, held}) {
    std::vector<unsigned> seen, expected;
    values.for_each_in(asked, [&](unsigned bit, std::uint64_t value) {
      EXPECT_EQ(value, 10 * bit);
      seen.push_back(bit);
    });
    for (unsigned bit = 0; bit < 1024; ++bit)
      if (asked.test(bit) && held.test(bit)) expected.push_back(bit);
    EXPECT_EQ(seen, expected);
  }
}

// The squares the owner table forgets, by the rule as a pass over every square states it: list all
// squares, sort them by stamp, then square x, then y, then theatre name, skip those of the held
// theatre with a mapped cell, and take the first ones until the table is within the limit.
std::vector<std::tuple<std::uint64_t, Square, std::string>> listed_to_forget(const Store& store, std::uint64_t limit) {
  std::vector<std::tuple<std::uint64_t, Square, std::string>> all;
  for (const auto& [theatre, squares] : store.owners())
    for (const auto& [square, record] : squares) all.emplace_back(record.stamp, square, theatre);
  std::uint64_t total = all.size();
  std::vector<std::tuple<std::uint64_t, Square, std::string>> forget;
  if (total <= limit) return forget;
  std::sort(all.begin(), all.end());
  for (const auto& listed : all) {
    if (total <= limit) break;
    const auto& [stamp, square, theatre] = listed;
    const bool held = store.theatre() && *store.theatre() == theatre;
    if (held && store.cell_map().covered().find(square)) continue;
    forget.push_back(listed);
    --total;
  }
  return forget;
}

std::set<std::pair<std::string, Square>> owner_squares(const Store& store) {
  std::set<std::pair<std::string, Square>> all;
  for (const auto& [theatre, squares] : store.owners())
    for (const auto& [square, record] : squares) all.emplace(theatre, square);
  return all;
}

// Random commits (new pieces, some re-cutting older ones), evictions and changes of theatre, with a
// pass after each commit as the schedule makes it: after every step the index holds exactly the
// forgettable squares (check_invariants), and every pass forgets what the listing rule forgets.
// A stored key drawn from the generator, the same for the same store and draw whatever order the
// mesh table keeps its entries in.
std::uint64_t some_key(const Store& store, std::mt19937& rng) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, mesh] : store.meshes()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys[rng() % keys.size()];
}

TEST(OwnerSquares, APassForgetsWhatSortingEverySquareWould) {
  struct Case {
    const char* name;
    unsigned seed;
    int reach;             // squares are drawn from [-reach, reach] in x and y
    std::uint64_t limit;
    unsigned evict_in;     // one step in this many evicts an entry
    unsigned theatre_in;   // one step in this many holds a theatre (one of three)
    unsigned recut_in;     // one commit in this many re-cuts an older piece
  };
  const Case cases[] = {
      {"a tight limit over few squares", 11, 2, 3, 4, 25, 3},
      {"many squares, few evictions", 12, 12, 20, 10, 40, 4},
      {"evictions keep freeing squares", 13, 5, 8, 2, 30, 2},
      {"the theatre changes often", 14, 4, 6, 5, 4, 3},
      {"a limit nothing reaches", 15, 3, 1000, 3, 10, 3},
      {"a limit of nothing", 16, 3, 0, 3, 8, 3},
      {"one square, stamps only", 17, 0, 1, 3, 6, 2},
  };
  const char* const theatres[] = {"Alpha", "Beta", "Gamma"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    Store store;
    store.hold_theatre(std::make_shared<const std::string>(theatres[0]));
    const auto random_cell = [&] {
      const int side = 2 * c.reach + 1;
      return Cell{static_cast<std::int32_t>((static_cast<int>(rng() % side) - c.reach) * 32 + static_cast<int>(rng() % 32)),
                  static_cast<std::int32_t>((static_cast<int>(rng() % side) - c.reach) * 32 + static_cast<int>(rng() % 32))};
    };
    std::uint64_t passes_that_forgot = 0;
    for (int step = 0; step < 300; ++step) {
      if (rng() % c.theatre_in == 0) {
        store.hold_theatre(std::make_shared<const std::string>(theatres[rng() % 3]));
      } else if (rng() % c.evict_in == 0 && !store.meshes().empty()) {
        ASSERT_TRUE(store.evict_entry(some_key(store, rng)));
      } else {
        mesh::MeshPiece piece;
        mesh::CellMesh made;
        made.vertices.resize(3);
        made.triangles.resize(1);
        if (!store.meshes().empty() && rng() % c.recut_in == 0) {
          // An older piece gives up some of its cells (or all) to the new one.
          const std::uint64_t key = some_key(store, rng);
          const mesh::CellMesh& older = store.meshes().at(key);
          mesh::RecutPiece recut{key, older.cells, std::nullopt};
          mesh::CellMesh kept = older;
          kept.cells = {};
          for (const Cell& cell : older.cells) (rng() % 2 ? kept.cells : made.cells).insert(cell);
          if (!kept.cells.empty()) recut.mesh = std::move(kept);
          piece.recut.push_back(std::move(recut));
        }
        const unsigned fresh = 1 + rng() % 4;
        for (unsigned i = 0; i < fresh; ++i) {
          const Cell cell = random_cell();
          if (!store.cell_map().contains(cell)) made.cells.insert(cell);
        }
        if (!made.cells.empty()) piece.mesh = std::move(made);
        (void)store.commit_piece(piece);
        store.check_invariants();

        const auto expected = listed_to_forget(store, c.limit);
        std::set<std::pair<std::string, Square>> left = owner_squares(store);
        for (const auto& [stamp, square, theatre] : expected) left.erase({theatre, square});
        const std::uint64_t before = store.squares_forgotten();
        store.forget_owner_squares(c.limit);
        EXPECT_EQ(store.squares_forgotten() - before, expected.size());
        EXPECT_EQ(owner_squares(store), left);
        if (!expected.empty()) ++passes_that_forgot;
      }
      store.check_invariants();
      if (::testing::Test::HasFailure()) return;
    }
    // The cases reach what they are named for.
    if (c.limit < 100) {
      EXPECT_GT(passes_that_forgot, 0u);
    } else {
      EXPECT_EQ(store.squares_forgotten(), 0u);
    }
  }
}

// Every square of the held theatre keeps a mapped cell: a pass past the limit forgets none, and a
// square becomes forgettable the moment its last cell goes, in stamp order with the others.
TEST(OwnerSquares, MappedSquaresStayAndTheirLastCellFreesThem) {
  Store store;
  store.hold_theatre(std::make_shared<const std::string>("Alpha"));
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < 4; ++i) {
    mesh::MeshPiece piece;
    piece.mesh.emplace();
    piece.mesh->cells = {{i * 32, 0}, {i * 32 + 1, 5}};
    keys.push_back(*store.commit_piece(piece).piece);
  }
  store.forget_owner_squares(1);
  EXPECT_EQ(store.squares_forgotten(), 0u);
  EXPECT_EQ(owner_squares(store).size(), 4u);
  // The newest and the second piece go: the second's square is the older, so it is forgotten.
  (void)store.evict_entry(keys[3]);
  (void)store.evict_entry(keys[1]);
  store.check_invariants();
  store.forget_owner_squares(3);
  EXPECT_EQ(store.squares_forgotten(), 1u);
  EXPECT_FALSE(store.owners().at("Alpha").contains(Square{1, 0}));
  EXPECT_TRUE(store.owners().at("Alpha").contains(Square{3, 0}));
  // A new theatre: every square of the old one may go, oldest first.
  store.hold_theatre(std::make_shared<const std::string>("Beta"));
  store.check_invariants();
  store.forget_owner_squares(1);
  EXPECT_EQ(store.squares_forgotten(), 3u);
  EXPECT_TRUE(store.owners().at("Alpha").contains(Square{3, 0}));
}

}  // namespace
}  // namespace qm::work
