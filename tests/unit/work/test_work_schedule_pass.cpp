// The schedule pass: round robin over the held theatre's jobs, the whole-job window, the square by
// square windows and the frame with its taken-in stored cells.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/fault.hpp"
#include "work/schedule_pass.hpp"
#include "work/schedule_testing.hpp"

namespace qm {
namespace {

base::SharedText theatre(const char* name) { return std::make_shared<const std::string>(name); }

struct PassFixture : ::testing::Test {
  work::Schedule s;
  // The schedule's tables for one step of a test's own changes (held no longer).
  work::ScheduleParts parts() { return schedule_parts(s); }
  base::SharedText held = theatre("Caucasus");
  PassFixture() { s.hold_theatre(held); }
  work::Job& job(std::uint64_t id, std::initializer_list<work::Cell> cells) {
    work::ScheduleParts p = parts();
    work::Job& j = p.jobs[id];
    j.theatre = theatre("Caucasus");  // equal text, another reference
    for (const work::Cell& c : cells) j.wanted.insert(c);
    return j;
  }
  void store_cell(work::Cell c, std::uint64_t key) { work::StoreTestAccess::set(store_parts(parts().store).cell_map, c, key); }
  // The plan of the window the pass chooses for the job, made as the sampler makes it.
  std::optional<work::SchedulePlan> plan_for(std::uint64_t job_id) {
    const std::optional<work::PlanWindow> window = schedule_job(s, job_id);
    if (!window) return std::nullopt;
    return make_plan(*window);
  }
  std::uint64_t serve() {
    const auto ids = mark_held_back(s);
    auto served = next_window(s, ids);
    if (!served) return 0;
    s.note_served(served->first);
    file_group(s, plan_group(make_plan(served->second)));
    return served->first;
  }
};

TEST_F(PassFixture, JobsTakeTurnsAfterTheLastServedOneWrappingRound) {
  job(3, {{0, 0}});
  job(7, {{100, 0}});
  job(9, {{200, 0}});
  parts().last_served = 7;
  EXPECT_EQ(serve(), 9u);
  EXPECT_EQ(serve(), 3u);
  EXPECT_EQ(serve(), 7u);
  EXPECT_EQ(serve(), 0u);  // every wanted cell is held by a filed group now
  EXPECT_EQ(s.last_served(), 7u);
  EXPECT_EQ(s.counters().started, 3u);
  EXPECT_EQ(s.groups().size(), 3u);
}

// The jobs that have had the fewest of the host's heights go first; among equals the turn goes
// round after the last served job.
TEST_F(PassFixture, TheJobWithTheFewestHeightsTakenIsServedFirst) {
  struct Case {
    const char* name;
    std::uint64_t heights[3];  // of jobs 3, 7 and 9
    std::uint64_t last_served;
    std::uint64_t served;
  };
  for (const Case& c : std::vector<Case>{{"equal: after the last served one", {0, 0, 0}, 7, 9},
                                         {"equal, wrapping round", {5, 5, 5}, 9, 3},
                                         {"the fewest first", {900, 100, 400}, 3, 7},
                                         {"the fewest first, even the last served", {900, 100, 400}, 7, 7},
                                         {"among the fewest, after the last served", {100, 900, 100}, 3, 9},
                                         {"among the fewest, wrapping round", {100, 900, 100}, 9, 3}}) {
    const std::uint64_t ids[3] = {3, 7, 9};
    for (std::size_t i = 0; i < 3; ++i) job(ids[i], {{static_cast<std::int32_t>(100 * i), 0}}).heights_taken = c.heights[i];
    parts().last_served = c.last_served;
    const auto served = next_window(s, {3, 7, 9});
    ASSERT_TRUE(served) << c.name;
    EXPECT_EQ(served->first, c.served) << c.name;
  }
}

TEST_F(PassFixture, AHeldBackJobYieldsNothingAndTheNextOneIsServed) {
  job(3, {{0, 0}});
  job(7, {{100, 0}});
  job(9, {{200, 0}}).held_back = 1;
  parts().last_served = 7;
  const auto served = next_window(s, {3, 7, 9});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->first, 3u);
  EXPECT_FALSE(schedule_job(s, 9));
}

TEST_F(PassFixture, JobsOfAnotherTheatreOrWithNothingWantedAreNotListed) {
  job(1, {{0, 0}});
  parts().jobs[2].theatre = theatre("Nevada");
  parts().jobs[2].wanted.insert({50, 50});
  parts().jobs[3].theatre = theatre("Caucasus");
  EXPECT_EQ(mark_held_back(s), (std::vector<std::uint64_t>{1}));
  s.hold_theatre(nullptr);
  EXPECT_TRUE(mark_held_back(s).empty());
}

TEST_F(PassFixture, HeldBackCountsOnceWhileItLasts) {
  job(1, {{5, 5}, {50, 50}});
  ASSERT_EQ(serve(), 1u);  // a group now holds the job's cells
  set_job_byte_limit(s, 0);
  mark_held_back(s);
  mark_held_back(s);
  EXPECT_EQ(parts().jobs[1].held_back, 1);
  EXPECT_EQ(s.counters().held_back, 1u);
  set_job_byte_limit(s, std::nullopt);
  mark_held_back(s);
  EXPECT_EQ(parts().jobs[1].held_back, 0);
  set_job_byte_limit(s, 0);
  mark_held_back(s);
  EXPECT_EQ(s.counters().held_back, 2u);
}

TEST_F(PassFixture, ASmallJobNearAFiledGroupYieldsNothing) {
  work::SampledGroup g;
  g.theatre = held;
  g.set_frame({{4, 0}});
  g.set_cells(g.frame_cells);
  parts().groups[0] = g;
  job(1, {{1, 0}, {30, 0}});
  EXPECT_FALSE(schedule_job(s, 1));
  parts().groups[0].set_frame({{5, 0}});
  parts().groups[0].set_cells(parts().groups[0].frame_cells);
  const auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{1, 0}, {30, 0}}));
}

TEST_F(PassFixture, AWideJobIsServedSquareBySquareEvenRowsFirst) {
  job(1, {{5, 5}, {5, 37}, {5, 69}, {37, 5}, {165, 5}});
  work::SampledGroup g;
  g.theatre = held;
  g.set_frame({{5, 8}});  // within 3 cells of (5, 5)
  g.set_cells(g.frame_cells);
  parts().groups[0] = g;
  auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{5, 69}}));  // square (0, 2) before (0, 1)
  parts().groups.clear();
  plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{5, 5}}));
}

TEST_F(PassFixture, ASquareWindowServesEveryJobOfTheTheatreThere) {
  job(1, {{5, 5}, {500, 5}});
  job(2, {{6, 6}});
  work::Job& other = parts().jobs[3];
  other.theatre = theatre("Nevada");
  other.wanted.insert({7, 7});
  const auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{5, 5}, {6, 6}}));
}

// The frame, worked out cell by cell: the job's cells no entry covers, the covered cells next to
// them and the covered cells next to those. Scattered entries around a small job, across square
// borders, near the origin and near the ends of the range a frame may lie in.
TEST_F(PassFixture, TheFrameHoldsTheCoveredCellsWithinTwoStepsOfTheNewOnes) {
  const auto near = [](work::Cell c) {
    std::vector<work::Cell> out;
    for (std::int32_t dx = -1; dx <= 1; ++dx)
      for (std::int32_t dy = -1; dy <= 1; ++dy) out.push_back({c.first + dx, c.second + dy});
    return out;
  };
  std::uint64_t seed = 7;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  const std::int64_t origins[] = {-3, 28, -(std::int64_t{1} << 24) + 1, (std::int64_t{1} << 24) - 9};
  for (const std::int64_t origin : origins) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "origin " << origin << " round " << round);
      store_parts(parts().store).cell_map.clear();
      parts().jobs.clear();
      const auto at = [origin](std::uint32_t dx, std::uint32_t dy) {
        return work::Cell{static_cast<std::int32_t>(origin + dx), static_cast<std::int32_t>(origin + dy)};
      };
      std::set<work::Cell> wanted;
      for (int i = 0; i < 4; ++i) wanted.insert(at(2 + next() % 4, 2 + next() % 4));
      std::set<work::Cell> covered;
      for (int i = 0; i < 30; ++i) covered.insert(at(next() % 8, next() % 8));
      for (const work::Cell& c : covered) store_cell(c, 1);
      work::Job& j = parts().jobs[1];
      j.theatre = held;
      for (const work::Cell& c : wanted) j.wanted.insert(c);

      std::set<work::Cell> fresh, first, taken;
      for (const work::Cell& c : wanted)
        if (!covered.count(c)) fresh.insert(c);
      for (const work::Cell& c : fresh)
        for (const work::Cell& n : near(c))
          if (covered.count(n)) first.insert(n);
      for (const work::Cell& c : first)
        for (const work::Cell& n : near(c))
          if (covered.count(n)) taken.insert(n);
      std::set<work::Cell> frame = fresh;
      frame.insert(taken.begin(), taken.end());

      const auto plan = plan_for(1);
      if (fresh.empty()) {
        EXPECT_FALSE(plan);
        continue;
      }
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->frame_cells, frame);
      EXPECT_EQ(plan->taken_in, taken);
    }
  }
}

TEST_F(PassFixture, StoredCellsJoinTheFrameWithinTwoSteps) {
  job(1, {{0, 0}});
  store_cell({2, 0}, 11);  // two away, nothing between: stays out
  auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{0, 0}}));
  store_cell({1, 1}, 12);  // next to the new cell, and next to (2, 0)
  store_cell({3, 0}, 13);  // three steps away
  plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->frame_cells, (std::set<work::Cell>{{0, 0}, {1, 1}, {2, 0}}));
  EXPECT_EQ(plan->taken_in, (std::set<work::Cell>{{1, 1}, {2, 0}}));
  ASSERT_EQ(plan->snapshot.size(), 3u);
  EXPECT_EQ(plan->snapshot[0], (mesh::CellHolder{0, 0, std::nullopt}));
  EXPECT_EQ(plan->snapshot[1], (mesh::CellHolder{1, 1, 12}));
  EXPECT_EQ(plan->snapshot[2], (mesh::CellHolder{2, 0, 11}));
  const mesh::SamplingRun run = work::plan_run(plan->frame_cells);
  EXPECT_EQ(run.cover.cells.size(), 3u);
  EXPECT_EQ(run.lattice.spacing, 2.0);
  const std::uint64_t id = file_group(s, plan_group(*plan));
  const work::SampledGroup& g = s.groups().at(id);
  EXPECT_EQ(g.cells(), (std::set<work::Cell>{{0, 0}}));
  EXPECT_EQ(g.frame_cells, plan->frame_cells);
  EXPECT_EQ(std::tie(g.min_x, g.min_y, g.max_x, g.max_y), std::make_tuple(0, 0, 2, 1));
  EXPECT_EQ(g.state, work::group_sampling);
  EXPECT_FALSE(g.request.has_value());
}

// A window of a narrowed square takes in one ring of older cells, not two: its new cells are few,
// and the older cells around them would be most of its frame. A whole window beside the same
// cells takes in both rings.
TEST_F(PassFixture, ANarrowedWindowsFrameTakesInOneRing) {
  // The square's cells (4..7, 4..7) go to a group given back for its memory, as windows of 2 x 2.
  std::set<work::Cell> square_cells;
  for (std::int32_t x = 4; x < 8; ++x)
    for (std::int32_t y = 4; y < 8; ++y) square_cells.insert({x, y});
  work::SampledGroup g;
  g.theatre = held;
  g.set_frame(square_cells);
  g.set_cells(square_cells);
  parts().groups[5] = g;
  parts().next_group_id = 6;
  // An estimate whose share per frame cell lets a window of 2 x 2 with one ring (16 cells) go.
  ASSERT_TRUE(s.narrow_group(5, s.narrowed_share()));
  ASSERT_EQ(s.window_side({0, 0}), 2);
  // Older cells all round the block (4..5, 4..5): the first ring (3..6) and the second (2..7).
  for (std::int32_t x = 2; x < 8; ++x)
    for (std::int32_t y = 2; y < 8; ++y)
      if (x < 4 || x > 5 || y < 4 || y > 5) store_cell({x, y}, 1);
  job(1, {{4, 4}, {5, 4}, {4, 5}, {5, 5}, {100, 100}});  // two squares apart: served square by square
  const auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->narrowed);
  std::set<work::Cell> frame, ring;
  for (std::int32_t x = 3; x < 7; ++x)
    for (std::int32_t y = 3; y < 7; ++y) {
      frame.insert({x, y});
      if (x < 4 || x > 5 || y < 4 || y > 5) ring.insert({x, y});
    }
  EXPECT_EQ(plan->frame_cells, frame);
  EXPECT_EQ(plan->taken_in, ring);
  EXPECT_EQ(work::plan_run(plan->frame_cells, plan->narrowed).finer, 0);

  // The same cells in a square that was never narrowed: the frame takes in both rings (6 x 6).
  parts().jobs.clear();
  for (std::int32_t x = 34; x < 40; ++x)
    for (std::int32_t y = 2; y < 8; ++y)
      if (x < 36 || x > 37 || y < 4 || y > 5) store_cell({x, y}, 2);
  job(2, {{36, 4}, {37, 4}, {36, 5}, {37, 5}, {200, 200}});
  const auto whole = plan_for(2);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->narrowed);
  EXPECT_EQ(whole->frame_cells.size(), 36u);
  EXPECT_EQ(whole->taken_in.size(), 32u);
}

TEST_F(PassFixture, AWholeJobFrameGrownPastTheSpanFallsBackToSquares) {
  work::Job& j = job(1, {});
  for (std::int32_t x = 0; x <= 35; ++x) j.wanted.insert({x, 0});
  store_cell({-1, 0}, 1);
  store_cell({-2, 0}, 2);
  const auto plan = plan_for(1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan->frame_cells.begin(), (work::Cell{-2, 0}));
  EXPECT_EQ(*plan->frame_cells.rbegin(), (work::Cell{31, 0}));
}

TEST_F(PassFixture, AJobWhoseCellsAreAllStoredOrHeldYieldsNothing) {
  job(1, {{0, 0}, {1, 0}});
  store_cell({0, 0}, 4);
  work::SampledGroup g;
  g.theatre = held;
  g.set_frame({{1, 0}});
  g.set_cells(g.frame_cells);
  parts().groups[0] = g;
  EXPECT_FALSE(schedule_job(s, 1));
}

TEST_F(PassFixture, TheSamePlanFromTheSameSchedule) {
  job(1, {{3, 4}, {9, 40}, {70, 2}});
  store_cell({4, 4}, 1);
  work::Schedule copy = s;
  const auto a = schedule_job(s, 1), b = schedule_job(copy, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(make_plan(*a).snapshot, make_plan(*b).snapshot);
}

TEST_F(PassFixture, AMissingJobIsAFault) {
  EXPECT_THROW(schedule_job(s, 42), base::Fault);
  EXPECT_THROW(plan_group(work::SchedulePlan{}), base::Fault);
}

}  // namespace
}  // namespace qm
