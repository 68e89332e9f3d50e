// The store's sweep past its eviction limit: protection by the jobs' wanted cells and by pins,
// samples first, then entries oldest first, and the jobs that want an evicted entry's cells again.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <random>
#include <algorithm>
#include <vector>

#include "work/store_eviction.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"

namespace qm {
namespace {

base::SharedText theatre(const char* name) { return std::make_shared<const std::string>(name); }

struct SweepFixture : ::testing::Test {
  work::Schedule s;
  // The schedule's tables for one step of a test's own changes (held no longer).
  work::ScheduleParts parts() { return schedule_parts(s); }
  SweepFixture() { s.hold_theatre(theatre("Caucasus")); }
  // The job under the id, listed as the schedule would have filed it. The fixture's jobs hold their
  // leases, so the job index (made anew as the parts go) reads nothing of their fields: a test may
  // set them up through the reference before its first sweep; a change between two sweeps goes
  // through change_job, so that the next sweep sees the jobs changed.
  work::Job& job(std::uint64_t id) {
    work::ScheduleParts p = parts();
    p.next_job_id = std::max(p.next_job_id, id + 1);
    return p.jobs[id];
  }
  template <class F>
  void change_job(std::uint64_t id, F&& change) {
    work::ScheduleParts p = parts();
    change(p.jobs.at(id));
  }
  // The job wants the cell, in its squares.
  static void want(work::Job& job, work::Cell cell) {
    job.wanted.insert(cell);
    job.squares.insert(cell);
    job.square_count = job.squares.square_count();
  }
  // An entry of 24 * size + 112 bytes over one cell, mapped in the cell map.
  void entry(std::uint64_t key, work::Cell cell, std::size_t size, std::optional<std::uint64_t> stamp) {
    mesh::CellMesh m;
    m.vertices.resize(size);
    m.cells = {cell};
    put(key, std::move(m), stamp);
    work::StoreTestAccess::set(store_parts(parts().store).cell_map, cell, key);
  }
  // Stores the mesh under the key as the store would have given it: the key below the next one,
  // the stamp within the stamp counter.
  void put(std::uint64_t key, mesh::CellMesh m, std::optional<std::uint64_t> stamp) {
    work::StoreParts store = store_parts(parts().store);
    m.id = key;
    store.meshes.put(key, std::move(m));
    store.next_key = std::max(store.next_key, key + 1);
    if (stamp) {
      store.set_stamp(key, *stamp);
      store.stamp_counter = std::max(store.stamp_counter, *stamp);
    }
  }
  // A sweep, after which the store still keeps its invariants.
  std::vector<std::uint64_t> sweep() {
    std::vector<std::uint64_t> evicted = split_store_into_cells(s);
    check_invariants(s);
    return evicted;
  }
  static std::uint64_t bytes(std::size_t size) { return 24 * size + 112; }
};

TEST(WorkEviction, WideningSpansTheCellsAroundAcrossSquares) {
  work::SquareMask mask;
  mask.insert({31, 31});
  work::SquareMask expected;
  for (int x = 29; x <= 33; ++x)
    for (int y = 29; y <= 33; ++y) expected.insert({x, y});
  EXPECT_EQ(widen(mask, 2), expected);
  mask.insert({-1, 0});
  EXPECT_TRUE(widen(mask, 2).contains({-3, -2}));
  EXPECT_FALSE(widen(mask, 2).contains({-4, 0}));
  EXPECT_EQ(work::WorkTestAccess::cell_count(widen(mask, 2)), 50u);

  // Scattered cells across squares and zero, against the neighbourhoods one cell at a time.
  work::SquareMask scattered;
  std::uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int x = static_cast<int>(seed >> 8) % 200 - 100;
    seed = seed * 1103515245u + 12345u;
    const int y = static_cast<int>(seed >> 8) % 200 - 100;
    scattered.insert({x, y});
  }
  for (int reach = 0; reach <= 3; ++reach) {
    work::SquareMask brute;
    scattered.for_each_cell([&](work::Cell c) {
      for (int dx = -reach; dx <= reach; ++dx)
        for (int dy = -reach; dy <= reach; ++dy) brute.insert({c.first + dx, c.second + dy});
    });
    EXPECT_EQ(widen(scattered, reach), brute) << reach;
  }

  // Nothing past the 32-bit range of cells, at any of its four corners.
  work::SquareMask corners;
  for (const work::Cell& c : {work::Cell{INT32_MIN, INT32_MIN}, work::Cell{INT32_MAX, INT32_MIN}, work::Cell{INT32_MIN, INT32_MAX},
                       work::Cell{INT32_MAX, INT32_MAX}})
    corners.insert(c);
  EXPECT_EQ(work::WorkTestAccess::cell_count(widen(corners, 2)), 4u * 9u);
}

TEST_F(SweepFixture, ExactlyTheLimitEvictsNothing) {
  // One entry of exactly 64 MiB: 2796198 * 24 + 112 = 67108864.
  entry(1, {0, 0}, 2796198, 1);
  ASSERT_EQ(store_bytes(s.store()), 67108864u);
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(s.store().meshes().size(), 1u);
  entry(2, {5, 5}, 1, 2);
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(s.store().pieces_evicted(), 1u);
  EXPECT_EQ(s.store().cell_map().size(), 1u);
  EXPECT_TRUE(s.store().pins().empty());  // the sweep's own records are gone again
}

// The sweep takes the entries by their stamps, whatever their keys, and an entry renewed since
// goes last.
TEST_F(SweepFixture, OldestStampGoesFirstWhateverTheKey) {
  set_eviction_limit(s, 3 * bytes(1));
  entry(5, {0, 0}, 1, 7);
  entry(4, {10, 0}, 1, 6);
  entry(9, {20, 0}, 1, 10);
  entry(2, {30, 0}, 1, 8);
  entry(3, {40, 0}, 1, 9);
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(s.store().meshes().size(), 3u);
  EXPECT_FALSE(s.store().stamp_of(4));
  EXPECT_EQ(work::StoreTestAccess::last_estimate(s.store()), 3 * bytes(1));

  parts().store.renew_stamp(2);  // the oldest left becomes the newest (stamp 11)
  entry(7, {50, 0}, 1, 12);
  entry(8, {60, 0}, 1, 13);
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_TRUE(s.store().meshes().count(2));
}

TEST_F(SweepFixture, WantedCellsProtectEntriesAndSamplesWithinTwoCells) {
  set_eviction_limit(s, 0);
  work::Job& j = job(1);
  j.theatre = theatre("Caucasus");
  want(j, {10, 10});
  entry(1, {12, 12}, 1, 1);  // two cells away: stays
  entry(2, {13, 10}, 1, 2);  // three away: goes
  parts().store.put_sample({12 * 64 + 5, 12 * 64 + 5}, work::StoredSample{});  // in cell (12, 12): stays
  parts().store.put_sample({13 * 64, 10 * 64}, work::StoredSample{});          // on the border of cells 12 and 13: stays
  parts().store.put_sample({13 * 64 + 1, 10 * 64}, work::StoredSample{});      // only in cell 13: goes
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(s.store().samples().size(), 2u);
  EXPECT_EQ(s.store().samples_evicted(), 1u);
  EXPECT_EQ(s.store().pinned_bytes(), bytes(1) + 2 * 36);

  // A job of another theatre protects nothing.
  change_job(1, [](work::Job& j) { j.theatre = theatre("Nevada"); });
  sweep();
  EXPECT_TRUE(s.store().meshes().empty());
  EXPECT_TRUE(s.store().samples().empty());
}

// An entry stays when any of its cells is protected, however far apart its cells lie, and only
// then; when the protection moves, the entry over its new cell stays and the other goes.
TEST_F(SweepFixture, AnEntryIsProtectedByAnyOfItsCellsWhereverTheyLie) {
  set_eviction_limit(s, 0);
  parts().store.pin(7, work::PinRecord{{{200, -100}}, {}, 0});
  const auto spread = [&](std::uint64_t key, std::set<work::Cell> cells) {
    mesh::CellMesh m;
    m.vertices.resize(1);
    m.cells = std::move(cells);
    for (const work::Cell& cell : m.cells) work::StoreTestAccess::set(store_parts(parts().store).cell_map, cell, key);
    put(key, std::move(m), key);
  };
  spread(1, {{0, 0}, {200, -100}});              // its far cell is pinned
  spread(2, {{1, 1}, {199, -99}, {201, -130}});  // around the pinned cell, squares apart: none is it
  spread(3, {{-40, 70}, {230, -100}});           // spans the pinned cell's square, misses the cell
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(s.store().meshes().size(), 1u);

  // The pin moves to a cell of a newer entry.
  spread(4, {{5, 5}, {300, 300}});
  parts().store.pin(7, work::PinRecord{{{300, 300}}, {}, 0});
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(s.store().meshes().count(4));
}

TEST_F(SweepFixture, ASampleOnACellBorderBelongsToBothCells) {
  set_eviction_limit(s, 0);
  parts().store.pin(77, work::PinRecord{{{1, 0}}, {}, 1});
  parts().store.put_sample({128, 10}, work::StoredSample{});  // cells 1 and 2 in x: kept through cell 1
  parts().store.put_sample({192, 10}, work::StoredSample{});  // cells 2 and 3: goes
  parts().store.put_sample({64, 64}, work::StoredSample{});   // cells 0..1 by 0..1: kept
  sweep();
  EXPECT_EQ(s.store().samples().size(), 2u);
  EXPECT_TRUE(s.store().samples().contains({128, 10}));
  EXPECT_EQ(s.store().pins().size(), 1u);
}

TEST_F(SweepFixture, PinnedBytesDoNotCountAgainstTheLimit) {
  set_eviction_limit(s, bytes(10));
  entry(1, {0, 0}, 100, 1);  // pinned: far above the limit alone
  entry(2, {5, 0}, 5, 2);    // the unpinned part, within the limit
  parts().store.pin(1, work::PinRecord{{}, {1}, 0});
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(s.store().meshes().size(), 2u);
  EXPECT_EQ(s.store().pinned_bytes(), bytes(100));
  EXPECT_EQ(work::StoreTestAccess::last_estimate(s.store()), bytes(5));
}

// A job that pinned an evicted entry wants again those of its cells that its page asked for and
// does not hold; an entry reaches over cells beyond the request, which the job never wanted.
TEST_F(SweepFixture, AJobWantsAnEvictedEntrysRequestedCellsAgain) {
  set_eviction_limit(s, 0);
  set_job_byte_limit(s, bytes(2) + bytes(3));
  mesh::CellMesh wide;
  wide.vertices.resize(4);
  wide.cells = {{50, 50}, {50, 51}};
  entry(1, {0, 0}, 2, 1);
  entry(2, {10, 0}, 3, 2);
  entry(3, {20, 0}, 1, 4);  // past the job's byte limit: not honoured
  put(4, wide, 3);
  for (const work::Cell& cell : wide.cells) work::StoreTestAccess::set(store_parts(parts().store).cell_map, cell, 4);
  for (std::uint64_t k : {1, 2, 3, 4}) job(1).pins.push_back(k);
  job(1).theatre = theatre("Nevada");  // its wanted cells protect nothing here
  job(1).requested.insert({20, 0});
  job(1).requested.insert({50, 51});
  // Its page held (50, 51) when the job was filed, through an older piece that the wide entry re-cut:
  // the cell is wanted again all the same, and counts in the job's squares from now on.
  job(1).squares.insert({20, 0});
  job(1).square_count = 1;
  job(2).pins = {1, 4};  // its first pin is honoured, 4 is past its limit
  job(2).theatre = job(1).theatre;
  job(2).requested.insert({0, 0});  // it asks for neither of the wide entry's cells
  job(2).squares.insert({0, 0});
  const auto evicted = split_store_into_cells(s);
  EXPECT_EQ(evicted, (std::vector<std::uint64_t>{4, 3}));  // 4 is the older
  EXPECT_EQ(job(1).pins, (std::deque<std::uint64_t>{1, 2}));
  EXPECT_TRUE(job(1).wanted.contains({20, 0}));
  EXPECT_TRUE(job(1).wanted.contains({50, 51}));
  EXPECT_FALSE(job(1).wanted.contains({50, 50}));
  EXPECT_TRUE(job(1).squares.contains({50, 51}));
  EXPECT_EQ(job(1).square_count, 2u);
  EXPECT_EQ(job(1).squares_done(), 0u);
  EXPECT_EQ(job(2).pins, (std::deque<std::uint64_t>{1}));
  EXPECT_TRUE(job(2).wanted.empty());
  EXPECT_EQ(s.counters().returned, 3u);
}

TEST_F(SweepFixture, AJobsFirstPinIsHonouredWhateverItsSize) {
  set_eviction_limit(s, 0);
  set_job_byte_limit(s, 1);
  entry(1, {0, 0}, 50, 1);
  entry(2, {10, 0}, 1, 2);
  job(1).pins = {1, 2};
  job(1).theatre = theatre("Nevada");
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(s.store().meshes().count(1));
}

// The store over its limit with the unpinned part within it (the pinned part makes the
// difference): a sweep there evicts nothing and never walks the samples; later sweeps whose
// outcome cannot differ return before they look at anything, and every change that could matter
// makes the next sweep look again.
TEST_F(SweepFixture, ASweepThatCannotEvictAnythingMoreDoesNotLookAgain) {
  work::Job& j = job(1);
  j.theatre = s.store().theatre();
  j.squares.insert({0, 0});
  j.square_count = 1;
  j.pins = {1};
  entry(1, {0, 0}, 100, 1);  // pinned by the job
  entry(2, {40, 0}, 10, 2);
  for (int i = 0; i < 10; ++i) parts().store.put_sample({40 * 64 + 2 * i, 5}, work::StoredSample{});  // unprotected
  set_eviction_limit(s, bytes(10) + 10 * 36 + 3 * 36);  // room for three more samples
  ASSERT_GT(store_bytes(s.store()), s.eviction_limit());

  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), 1u);
  EXPECT_EQ(s.store().pinned_bytes(), bytes(100));
  EXPECT_EQ(work::StoreTestAccess::last_estimate(s.store()), bytes(10) + 10 * 36);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), 1u);

  // Samples the unpinned estimate has room for change nothing.
  for (int i = 0; i < 3; ++i) parts().store.put_sample({40 * 64 + 2 * i, 7}, work::StoredSample{});
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), 1u);
  EXPECT_EQ(work::StoreTestAccess::sample_walks(s.store()), 0u);

  // Each of these may change the outcome, and the sweep after it looks again. (None of them
  // brings the store within the limit: the entry the job pins stays.)
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a sample past the room", [&] { parts().store.put_sample({40 * 64 + 1, 9}, work::StoredSample{}); }},
      {"a pin put on", [&] { change_job(1, [](work::Job& j) { j.pins = {1, 2}; }); }},
      {"a pin taken off", [&] { change_job(1, [](work::Job& j) { j.pins = {1}; }); }},
      {"a wanted cell", [&] { change_job(1, [](work::Job& j) { want(j, {60, 0}); }); }},
      {"a pin record", [&] { parts().store.pin(9, work::PinRecord{{{40, 0}}, {}, 1}); }},
      {"the pin record over another cell", [&] { parts().store.pin(9, work::PinRecord{{{41, 0}}, {}, 1}); }},
      {"a new entry", [&] { entry(3, {80, 0}, 1, 3); }},
      {"an entry stored again under its key", [&] { entry(3, {80, 0}, 2, 3); }},
      {"another limit", [&] { set_job_byte_limit(s, bytes(1)); }},
  };
  std::uint64_t sweeps = work::StoreTestAccess::sweeps(s.store());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    (void)sweep();
    EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), sweeps + 1);
    sweeps = work::StoreTestAccess::sweeps(s.store());
    (void)sweep();
    EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), sweeps);
  }
  // Only the sample past the room made a sweep walk the samples, to remove the unprotected ones.
  EXPECT_EQ(work::StoreTestAccess::sample_walks(s.store()), 1u);
  EXPECT_EQ(s.store().samples_evicted(), 14u);
}

// A sweep after one that left every sample protected looks only where samples came and where
// protected cells went (with the squares after them, whose border samples they held): over random
// rounds of new samples (inside cells, on their borders and corners, across square borders) and of
// wanted cells and pin records that come and go, and limits under which the unprotected samples go
// or stay, it keeps and removes exactly what a sweep of a copy that looks at every square does.
TEST_F(SweepFixture, ASweepLooksOnlyWhereSamplesMayHaveLostProtectionAndFindsWhatAFullLookFinds) {
  std::mt19937 rng(2718);
  const auto cell = [&] { return work::Cell{static_cast<std::int32_t>(rng() % 100) - 2, static_cast<std::int32_t>(rng() % 100) - 2}; };
  for (std::uint64_t id = 1; id <= 3; ++id) {
    work::Job& j = job(id);
    j.theatre = s.store().theatre();
    for (int i = 0; i < 40; ++i) want(j, cell());
  }
  const auto samples_of = [](const work::Schedule& schedule) {
    std::vector<work::Cell> points;
    schedule.store().samples().for_each([&](work::Cell point, const work::StoredSample&) { points.push_back(point); });
    std::sort(points.begin(), points.end());
    return points;
  };
  std::uint64_t rounds_evicting = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 150; ++i) {
      const work::Cell c = cell();
      // Inside the cell, on its low x or y border, or at its low corner.
      const std::int32_t x = c.first * 64 + ((rng() % 3) == 0 ? 0 : static_cast<std::int32_t>(rng() % 64));
      const std::int32_t y = c.second * 64 + ((rng() % 3) == 0 ? 0 : static_cast<std::int32_t>(rng() % 64));
      (void)parts().store.put_sample({x, y}, work::StoredSample{});
    }
    switch (rng() % 4) {
      case 0:
        change_job(1 + rng() % 3, [&](work::Job& j) {
          for (int i = 0; i < 10; ++i) want(j, cell());
        });
        break;
      case 1:
        change_job(1 + rng() % 3, [&](work::Job& j) {
          for (int i = 0; i < 10; ++i) j.wanted.erase(cell());
        });
        break;
      case 2:
        parts().store.pin(9, work::PinRecord{{cell(), cell(), cell()}, {}, static_cast<std::uint8_t>(rng() % 2)});
        break;
      default:
        break;
    }
    // Mostly a limit the unprotected samples pass; now and then one they fit under, so that
    // some stay unprotected and the next sweep cannot stand on this one.
    set_eviction_limit(s, (rng() % 5) == 0 ? store_bytes(s.store()) - 1 : 0);
    work::Schedule full = s;
    { work::StoreParts forget = store_parts(schedule_parts(full).store); }
    const std::uint64_t evicted_before = s.store().samples_evicted();
    (void)sweep();
    (void)split_store_into_cells(full);
    ASSERT_EQ(samples_of(s), samples_of(full));
    EXPECT_EQ(s.store().samples_evicted(), full.store().samples_evicted());
    EXPECT_EQ(s.store().pinned_bytes(), full.store().pinned_bytes());
    rounds_evicting += s.store().samples_evicted() != evicted_before;
  }
  EXPECT_GT(rounds_evicting, 60u);
}

// The per-cell counts give the same number of protected samples as asking each sample, for
// samples inside cells, on their borders and at their corners, on both sides of zero, and stay
// right as samples are replaced and removed.
TEST(WorkEviction, SampleCountsByCellAgreeWithEachSample) {
  work::SampleTable table;
  std::vector<work::Cell> points;
  for (int x = -130; x <= 130; x += 2)
    for (int y = -70; y <= 200; y += 3) points.push_back({x, y});
  for (const work::Cell& p : points) table.put(p, work::StoredSample{});
  for (const work::Cell& p : points) table.put(p, work::StoredSample{1, 2.0});  // replaced, not added
  ASSERT_EQ(table.size(), points.size());
  table.check_counts();

  const std::set<work::Cell> protected_sets[] = {
      {}, {{0, 0}}, {{-1, -1}}, {{1, 0}, {-2, 2}}, {{0, 1}, {1, 1}, {-1, 0}}, {{-3, -2}, {2, 3}, {0, -1}},
      {{31, 0}, {-32, -1}, {0, 31}},  // squares apart
  };
  const auto mask_of = [](const std::set<work::Cell>& cells) {
    work::SquareMask mask;
    for (const work::Cell& c : cells) mask.insert(c);
    return mask;
  };
  for (const std::set<work::Cell>& cells : protected_sets) {
    const work::SquareMask mask = mask_of(cells);
    std::uint64_t expected = 0;
    for (const work::Cell& p : points) expected += work::SampleTable::held_by(p, mask) ? 1 : 0;
    EXPECT_EQ(table.count_held(mask), expected);
  }
  work::SquareMask everything;
  for (int x = -4; x <= 4; ++x)
    for (int y = -3; y <= 4; ++y) everything.insert({x, y});
  EXPECT_EQ(table.count_held(everything), points.size());

  // Removing what one set does not hold leaves exactly what it holds, counted alike.
  const work::SquareMask kept = mask_of({{0, 0}, {-1, 1}});
  const std::uint64_t held = table.count_held(kept);
  EXPECT_EQ(table.erase_unheld(kept), points.size() - held);
  table.check_counts();
  EXPECT_EQ(table.size(), held);
  EXPECT_EQ(table.count_held(everything), held);
  EXPECT_EQ(table.count_held(kept), held);
}

// The table's byte sum and change count follow every way an entry comes and goes.
TEST(WorkEviction, TheMeshTableKeepsItsByteSumAsEntriesComeAndGo) {
  work::MeshTable table;
  const auto mesh = [](std::size_t vertices, std::size_t cells) {
    mesh::CellMesh m;
    m.vertices.resize(vertices);
    for (std::size_t i = 0; i < cells; ++i) m.cells.insert({static_cast<std::int32_t>(i), 0});
    return m;
  };
  const auto sum = [&table] {
    std::uint64_t bytes = 0;
    for (const auto& [key, m] : table) bytes += work::entry_bytes(m);
    return bytes;
  };
  struct Step {
    const char* name;
    std::function<void()> apply;
    bool changes;
  };
  const Step steps[] = {
      {"put", [&] { table.put(1, mesh(10, 1)); }, true},
      {"put another", [&] { table.put(2, mesh(3, 4)); }, true},
      {"put over a key", [&] { table.put(1, mesh(50, 2)); }, true},
      {"take", [&] { EXPECT_EQ(table.take(2)->cells.size(), 4u); }, true},
      {"take a missing key", [&] { EXPECT_FALSE(table.take(2)); }, false},
      {"clear", [&] { table.clear(); }, true},
      {"put after clearing", [&] { table.put(7, mesh(0, 0)); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = table.changes();
    step.apply();
    EXPECT_EQ(table.bytes(), sum());
    EXPECT_EQ(table.changes() != before, step.changes);
  }
}

// A sweep walks its store's stamp order, which the store keeps in step as entries come, go and are
// renewed, and stamps anew when it has grown long. A store whose stamp order is made anew from its
// entries' stamps before every sweep (as a copied store's is) evicts the same entries in the same
// order and keeps the same samples and pinned bytes, through samples that a job's wanted cells
// protect, pieces near those cells and far from them, pieces over two squares, pieces that re-cut
// older ones, entries renewed (so often that the walking store stamps its entries anew), pin
// records over cells and keys, and the job letting its cells and its pins go and taking them again.
TEST(WorkEviction, TheStampOrderKeptInStepEvictsAsOneMadeAnewWould) {
  work::Schedule walked, remade;
  for (work::Schedule* s : {&walked, &remade}) {
    s->hold_theatre(theatre("Caucasus"));
    set_eviction_limit(*s, 60000);
  }
  // The second store's stamp order, made anew from its entries' stamps (store_parts does that).
  const auto order_anew = [&](work::Schedule& s) {
    if (&s == &remade) (void)work::store_parts(schedule_parts(s).store);
  };
  const auto stored_keys = [](const work::Schedule& s) {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, mesh] : s.store().meshes()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const auto want = [&](work::Schedule& s, bool wanted) {
    work::ScheduleParts p = schedule_parts(s);
    work::Job& job = p.jobs[1];
    p.next_job_id = 2;
    job.theatre = s.store().theatre();
    job.wanted.clear();
    job.squares.clear();
    for (std::int32_t x = 0; x < 2 && wanted; ++x)
      for (std::int32_t y = 0; y < 2; ++y) {
        job.wanted.insert({x, y});
        job.squares.insert({x, y});
      }
    job.square_count = job.squares.square_count();
    // And it pins the two newest entries.
    job.pins.clear();
    const std::vector<std::uint64_t> keys = stored_keys(s);
    for (std::size_t i = keys.size() >= 2 ? keys.size() - 2 : 0; i < keys.size() && wanted; ++i) job.pins.push_back(keys[i]);
  };
  want(walked, true);
  want(remade, true);
  std::mt19937 rng(11);
  std::int32_t next_point = 0, next_cell = 0;
  std::uint64_t entries_evicted = 0;
  int restamps = 0;  // renewals in the walking store that stamped its entries anew
  for (int step = 0; step < 2500; ++step) {
    const unsigned what = rng() % 20;
    const std::uint32_t pick = static_cast<std::uint32_t>(rng());
    const std::uint32_t pick2 = static_cast<std::uint32_t>(rng());
    std::vector<std::uint64_t> evicted[2];
    for (int side = 0; side < 2; ++side) {
      work::Schedule& s = side == 0 ? walked : remade;
      work::Store& store = schedule_parts(s).store;
      const std::vector<std::uint64_t> keys = stored_keys(s);
      if (what < 8) {
        // Samples the job's cells protect, as a hold of answers puts them.
        for (std::int32_t i = 0; i < 20; ++i) {
          const std::int32_t at = next_point + i;
          store.put_sample({at % 128, at / 128 % 128}, work::StoredSample{});
        }
      } else if (what < 11) {
        // A piece over cells no piece covered yet: far from the job's cells, or within the two
        // cells around them that protect entries, or over two squares.
        mesh::MeshPiece piece;
        piece.mesh.emplace();
        piece.mesh->vertices.resize(1 + pick % 40);
        piece.mesh->triangles.resize(1 + pick % 30);
        const std::int32_t n = next_cell;
        const work::Cell beside{2 + n % 2, 2 + n / 2 % 2};  // within two cells of the job's
        if (pick2 % 4 == 0 && !store.cell_map().contains(beside)) {
          piece.mesh->cells.insert(beside);
        } else if (pick2 % 4 == 1) {
          piece.mesh->cells.insert({31, 300 + n});
          piece.mesh->cells.insert({32, 300 + n});
        } else {
          piece.mesh->cells.insert({10 + n % 15, 10 + n / 15});
          piece.mesh->cells.insert({10 + n % 15, 600 + n / 15});
        }
        (void)store.commit_piece(piece);
      } else if (what < 13 && !keys.empty()) {
        // A piece that takes one cell of an older one, which is re-cut to the rest (or goes).
        const std::uint64_t older = keys[pick % keys.size()];
        const mesh::CellMesh& before = store.meshes().at(older);
        mesh::MeshPiece piece;
        piece.mesh.emplace();
        piece.mesh->vertices.resize(1 + pick2 % 20);
        piece.mesh->cells.insert(*before.cells.begin());
        mesh::RecutPiece recut;
        recut.id = older;
        recut.cells_before = before.cells;
        if (before.cells.size() > 1) {
          recut.mesh.emplace(before);
          recut.mesh->cells.erase(*before.cells.begin());
        }
        piece.recut.push_back(std::move(recut));
        (void)store.commit_piece(piece);
      } else if (what < 16 && !keys.empty()) {
        // Entries become the newest, the oldest among them, many times over: 41 stamps, and the
        // counter past them further when the store stamps its entries anew.
        const std::uint64_t counter = work::StoreTestAccess::stamp_counter(store);
        for (int i = 0; i < 40; ++i) store.renew_stamp(keys[(pick + i * pick2) % keys.size()]);
        std::optional<std::pair<std::uint64_t, std::uint64_t>> oldest;  // stamp, key
        for (const auto& [key, entry] : store.meshes())
          if (!oldest || std::pair{entry.stamp, key} < *oldest) oldest = std::pair{entry.stamp, key};
        if (oldest) store.renew_stamp(oldest->second);
        if (side == 0 && work::StoreTestAccess::stamp_counter(store) - counter > 41) ++restamps;
      } else if (what < 18) {
        // A pin record over a few cells (samples too, by its flag) and a stored key, or none.
        const std::uint64_t id = 1000 + pick % 3;
        if (pick2 % 3 == 0 || keys.empty()) {
          store.unpin(id);
        } else {
          work::PinRecord record;
          record.cells = {{10 + static_cast<std::int32_t>(pick2 % 15), 10 + static_cast<std::int32_t>(pick2 / 15 % 40)},
                          {31, 300 + static_cast<std::int32_t>(pick2 % 60)}};
          record.keys = {keys[pick2 % keys.size()]};
          record.flag = static_cast<std::uint8_t>(pick2 % 2);
          store.pin(id, std::move(record));
        }
      } else {
        // The job lets its cells go for a sweep, which takes every sample, then wants them again.
        want(s, false);
        order_anew(s);
        evicted[side] = split_store_into_cells(s);
        want(s, true);
      }
      order_anew(s);
      const std::vector<std::uint64_t> more = split_store_into_cells(s);
      evicted[side].insert(evicted[side].end(), more.begin(), more.end());
      (void)s.take_released();
    }
    if (what < 8) next_point += 20;
    if (what >= 8 && what < 11) ++next_cell;
    ASSERT_EQ(evicted[0], evicted[1]) << "step " << step;
    ASSERT_EQ(walked.store().samples().size(), remade.store().samples().size()) << "step " << step;
    ASSERT_EQ(walked.store().pinned_bytes(), remade.store().pinned_bytes()) << "step " << step;
    ASSERT_EQ(stored_keys(walked), stored_keys(remade)) << "step " << step;
    entries_evicted += evicted[0].size();
    if (step % 100 == 0) {
      walked.store().check_invariants();
      remade.store().check_invariants();
    }
  }
  EXPECT_GT(entries_evicted, 100u);
  EXPECT_GT(walked.store().samples_evicted(), 0u);
  // The walking store stamped its entries anew along the way.
  EXPECT_GT(restamps, 0);
  walked.store().check_invariants();
}

// A copied store (tests copy whole schedules) keeps its entries' order from its own stamps: the
// original going on, and then going away, changes nothing in the copy's sweeps.
TEST(WorkEviction, ACopiedStoreWalksItsOwnEntriesOldestFirst) {
  auto original = std::make_unique<work::Schedule>();
  original->hold_theatre(theatre("Caucasus"));
  const auto commit = [](work::Schedule& s, std::int32_t x) {
    mesh::MeshPiece piece;
    piece.mesh.emplace();
    piece.mesh->vertices.resize(10);
    piece.mesh->cells.insert({x, 0});
    return *schedule_parts(s).store.commit_piece(piece).piece;
  };
  std::vector<std::uint64_t> keys;
  for (std::int32_t x = 0; x < 6; ++x) keys.push_back(commit(*original, 10 * x));
  schedule_parts(*original).store.renew_stamp(keys[0]);  // the first is now the newest
  work::Schedule copy = *original;
  schedule_parts(*original).store.renew_stamp(keys[1]);  // only in the original
  (void)commit(*original, 100);
  original.reset();

  copy.store().check_invariants();
  schedule_parts(copy).store.renew_stamp(keys[2]);
  const std::uint64_t one = work::entry_bytes(copy.store().meshes().at(keys[3]));
  set_eviction_limit(copy, work::store_bytes(copy.store()) - 3 * one);
  EXPECT_EQ(split_store_into_cells(copy), (std::vector<std::uint64_t>{keys[1], keys[3], keys[4]}));
  copy.store().check_invariants();
}

// The cell map's covered cells follow every way a cell is mapped and let go.
TEST(WorkEviction, TheCellMapsCoveredCellsAgreeWithItsEntries) {
  work::CellMap map;
  const auto agree = [&map] {
    work::SquareMask expected;
    std::size_t count = 0;
    map.for_each([&](work::Cell cell, std::uint64_t key) {
      expected.insert(cell);
      EXPECT_EQ(map.key_of(cell), key);
      ++count;
    });
    EXPECT_EQ(map.covered().squares(), expected.squares());
    EXPECT_EQ(map.size(), count);
    map.check_consistent();
  };
  work::StoreTestAccess::set(map, {0, 0}, 1);
  work::StoreTestAccess::set(map, {31, 31}, 1);
  work::StoreTestAccess::set(map, {32, -1}, 2);
  agree();
  work::StoreTestAccess::set(map, {0, 0}, 3);  // mapped again
  agree();
  map.set_all({{0, 0}, {1, 1}, {40, 40}, {-1, -33}}, 4);
  agree();
  EXPECT_EQ(work::StoreTestAccess::at(map, {0, 0}), 4u);
  work::StoreTestAccess::erase(map, work::Cell{1, 1});
  work::StoreTestAccess::erase(map, work::Cell{40, 40});
  work::StoreTestAccess::erase(map, work::Cell{-1, -33});
  work::StoreTestAccess::erase(map, work::Cell{31, 31});
  work::StoreTestAccess::erase(map, work::Cell{5, 5});  // never mapped
  agree();
  map.erase_where({{32, -1}, {0, 0}}, 2);  // (0, 0) is mapped to another key
  agree();
  EXPECT_EQ(map.key_of({0, 0}), 4u);
  EXPECT_FALSE(map.key_of({32, -1}));
  EXPECT_EQ(map.covered().square_count(), 1u);
  map.clear();
  agree();
  EXPECT_TRUE(map.covered().empty());
}

// A theatre change empties the store, and its figures go with it: nothing is pinned in an empty
// store, and the next sweep does not trust what the last one saw.
TEST_F(SweepFixture, ClearingTheStoreResetsItsSweepFigures) {
  set_eviction_limit(s, bytes(1));
  entry(1, {0, 0}, 5, 1);
  entry(2, {5, 0}, 5, 2);
  parts().store.pin(1, work::PinRecord{{}, {1}, 0});
  (void)sweep();
  ASSERT_EQ(s.store().pinned_bytes(), bytes(5));
  const std::uint64_t evicted = s.store().pieces_evicted();

  parts().store.clear();
  EXPECT_EQ(s.store().pinned_bytes(), 0u);
  EXPECT_EQ(work::StoreTestAccess::last_estimate(s.store()), 0u);
  EXPECT_EQ(store_bytes(s.store()), 0u);
  EXPECT_EQ(s.store().pieces_evicted(), evicted);  // the counters stay

  entry(1, {0, 0}, 5, 1);
  entry(2, {5, 0}, 5, 2);
  const std::uint64_t sweeps = work::StoreTestAccess::sweeps(s.store());
  (void)sweep();
  EXPECT_EQ(work::StoreTestAccess::sweeps(s.store()), sweeps + 1);
}

// The flat tables keep every sample findable with its own value across squares on both sides of
// zero, as tables grow and as a removal rebuilds the squares beside the protected cells and drops
// the squares far from them whole; what the removal lets go of is handed over, not freed.
TEST(WorkEviction, SamplesStayFindableThroughGrowthAndRemoval) {
  work::SampleTable table;
  std::vector<work::Cell> points;
  for (int x = -4100; x <= 4100; x += 37)
    for (int y = -2100; y <= 6200; y += 41) points.push_back({x, y});
  for (int x = -64; x <= 128; x += 64)
    for (int y = -64; y <= 128; y += 64) points.push_back({x, y});  // cell corners
  const auto value = [](work::Cell p) { return work::StoredSample{static_cast<std::uint64_t>(p.first) * 7u, p.second * 0.5}; };
  for (const work::Cell& p : points) table.put(p, value(p));
  ASSERT_EQ(table.size(), points.size());
  table.check_counts();
  for (const work::Cell& p : points) {
    const work::StoredSample* s = table.find(p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->zero_mark, value(p).zero_mark);
    EXPECT_EQ(s->height, value(p).height);
  }
  EXPECT_FALSE(table.contains({1, 1}));
  EXPECT_FALSE(table.contains({-4100, -2099}));

  work::SquareMask kept;
  kept.insert({0, 0});     // square (0, 0) keeps a few samples; squares around it are rebuilt
  kept.insert({-1, 31});   // the last column of square (-1, 0): the corner samples at x = 0 stay
  kept.insert({40, 70});   // square (1, 2)
  const std::uint64_t held = table.count_held(kept);
  work::SampleTable::Released released;
  EXPECT_EQ(table.erase_unheld(kept, released), points.size() - held);
  EXPECT_FALSE(released.squares.empty());  // squares far from every kept cell went whole
  EXPECT_FALSE(released.slots.empty());    // squares beside one were rebuilt
  table.check_counts();
  ASSERT_EQ(table.size(), held);
  for (const work::Cell& p : points) {
    const bool stays = work::SampleTable::held_by(p, kept);
    const work::StoredSample* s = table.find(p);
    ASSERT_EQ(s != nullptr, stays) << p.first << "," << p.second;
    if (s) {
      EXPECT_EQ(s->height, value(p).height);
    }
  }
  // Samples come back into the rebuilt and emptied squares alike.
  for (const work::Cell& p : points) table.put(p, value(p));
  table.check_counts();
  EXPECT_EQ(table.size(), points.size());
}

// A sweep destroys nothing under the lock: the entries and samples it evicted are handed over, in
// one bundle that the lock holder takes; the next take is empty.
TEST_F(SweepFixture, WhatASweepEvictsIsHandedOverNotFreed) {
  set_eviction_limit(s, bytes(1));
  entry(1, {0, 0}, 1, 1);
  entry(2, {100, 0}, 1, 2);
  entry(3, {200, 0}, 1, 3);
  for (int i = 0; i < 50; ++i) parts().store.put_sample({100 * 64 + i, 5}, work::StoredSample{});
  (void)s.take_released();
  EXPECT_EQ(sweep(), (std::vector<std::uint64_t>{1, 2}));
  work::StoreReleased released = s.take_released().store;
  ASSERT_EQ(released.meshes.size(), 2u);
  EXPECT_EQ(released.meshes[0].id, 1u);
  EXPECT_EQ(released.meshes[1].id, 2u);
  EXPECT_EQ(released.samples.squares.size(), 1u);
  EXPECT_EQ(s.store().samples_evicted(), 50u);
  EXPECT_TRUE(s.take_released().empty());
}

}  // namespace
}  // namespace qm
