// The sampler puts a batch of answers into the store, and looks up a level's points, in short holds
// of the schedule lock, letting it go between them. Held in that in-between state, with samples
// evicted or a group committed and swept by the builder, the pieces it makes are the same as
// without: every evicted sample is asked again, nothing is lost, nothing is built from a wrong
// height.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "work/builder_run.hpp"
#include "work/schedule_pass.hpp"
#include "platform/mutex.hpp"
#include "work/sampler_run.hpp"
#include "terrain_fixture.hpp"
#include "work_host.hpp"
#include "work_jobs.hpp"
#include "work/schedule_testing.hpp"
#include "work/testing.hpp"

namespace qm::work {
namespace {

using mesh::fixture::rect_cells;
using test_host::Road;
using Between = WorkTestAccess::Between;

// The stored meshes by their cells, without the keys (which follow the order of the commits).
std::map<std::vector<Cell>, mesh::CellMesh> meshes_by_cells(const Store& store) {
  std::map<std::vector<Cell>, mesh::CellMesh> out;
  for (const auto& [key, m] : store.meshes()) {
    mesh::CellMesh copy = m;
    copy.id = 0;
    std::vector<Cell> cells(copy.cells.begin(), copy.cells.end());
    out.emplace(std::move(cells), std::move(copy));
  }
  return out;
}

// Evicts every sample the store holds, as a sweep of samples nothing protects would, and frees what
// it let go of after the lock.
void evict_every_sample(TerrainState& state) {
  ScheduleReleased released;
  {
    platform::UniqueLock lock(state.schedule_lock());
    Store& store = schedule_parts(schedule_of(state)).store;
    (void)store.evict_samples(SquareMask{});
    check_invariants(schedule_of(state));
    released = schedule_of(state).take_released();
  }
}

const std::vector<std::set<Cell>> kAreas = {rect_cells(0, 0, 3, 2), rect_cells(20, 0, 2, 3)};

// Both areas built with the sampler's default holds: what the tests compare with.
struct Reference {
  std::map<std::vector<Cell>, mesh::CellMesh> meshes;
  std::uint64_t points_asked = 0;
};
Reference reference(const mesh::fixture::Terrain& terrain) {
  Road road(terrain);
  for (const auto& area : kAreas) road.build_area(area);
  return {meshes_by_cells(road.store()), road.state->counters.points_asked.load()};
}

TEST(SamplerHolds, SamplesEvictedBetweenTwoHoldsAreAskedAgainAndThePiecesStayTheSame) {
  struct Case {
    const char* name;
    Between step;  // the step whose holds the eviction comes between
  };
  const Case cases[] = {{"between two holds of a batch's puts", Between::puts},
                        {"between two holds of a level's look-ups", Between::look_ups}};
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  const Reference ref = reference(terrain);
  ASSERT_FALSE(ref.meshes.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(terrain);
    WorkTestAccess::set_points_per_hold(road.sampler, 5);
    std::map<Between, int> calls;
    int evictions = 0;
    WorkTestAccess::set_between_holds(road.sampler, [&](Between step) {
      ++calls[step];
      // Every third time, a few times in all: each step still ends (a look-up that lost its
      // samples each time would ask for them forever).
      if (step != c.step || calls[step] % 3 != 1 || evictions == 6) return;
      ++evictions;
      evict_every_sample(*road.state);
    });
    for (const auto& area : kAreas) road.build_area(area);
    EXPECT_EQ(evictions, 6);
    EXPECT_GT(calls[Between::puts], 0);
    EXPECT_GT(calls[Between::look_ups], 0);
    // What was evicted was asked again, and every piece came out as without the evictions.
    EXPECT_GT(road.state->counters.points_asked.load(), ref.points_asked);
    EXPECT_EQ(meshes_by_cells(road.store()), ref.meshes);
  }
}

TEST(SamplerHolds, ABuilderCommitAndSweepBetweenTwoHoldsLeaveThePiecesTheSame) {
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  const Reference ref = reference(terrain);
  Road road(terrain);
  // The store over its limit, so that every sweep after a commit evicts what nothing protects (the
  // pages' jobs pin their pieces).
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    set_eviction_limit(schedule_of(*road.state), 0);
  }
  WorkTestAccess::set_points_per_hold(road.sampler, 5);
  int commits = 0;
  int commits_between = 0;
  WorkTestAccess::set_between_holds(road.sampler, [&](Between) {
    if (builder_step(*road.state, road.build) == BuilderStep::built) ++commits_between;
  });
  // Both jobs at once: one area is sampled while the other's group waits for the builder, which
  // commits it between two of the sampler's holds; only a group filed last, with nothing left to
  // sample, is built after the sampler's turn.
  std::vector<std::uint64_t> jobs;
  for (const auto& area : kAreas) {
    platform::UniqueLock lock(road.state->schedule_lock());
    jobs.push_back(schedule_of(*road.state).file_job(test::job_wanting(test_host::text("Plains"), area), 0));
  }
  for (int turn = 0; turn < 2000 && !(road.settled(jobs[0]) && road.settled(jobs[1])); ++turn) {
    road.sampler.turn();
    test_host::answer_queue(road.queues, terrain);
    if (WorkTestAccess::in_flight(road.sampler).empty() && builder_step(*road.state, road.build) == BuilderStep::built)
      ++commits;
  }
  EXPECT_TRUE(road.settled(jobs[0]) && road.settled(jobs[1]));
  EXPECT_GT(commits_between, 0);
  EXPECT_EQ(commits + commits_between, static_cast<int>(ref.meshes.size()));
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    check_invariants(schedule_of(*road.state));
    EXPECT_GT(road.store().samples_evicted(), 0u);
  }
  EXPECT_EQ(meshes_by_cells(road.store()), ref.meshes);
}

// A turn starts each group in a hold of its own. A stream that drops its job between two starts
// (its page went on to the next view) gets no group for it, and the other jobs' pieces come out as
// if that job had never been filed.
TEST(SamplerHolds, AJobDroppedBetweenTwoGroupStartsGetsNoGroupAndTheOthersComeOutTheSame) {
  const mesh::fixture::Terrain terrain = mesh::fixture::pyramid();
  const std::vector<std::set<Cell>> areas = {rect_cells(0, 0, 3, 2), rect_cells(20, 0, 2, 3), rect_cells(40, 0, 2, 2)};
  Road road(terrain);
  std::vector<std::uint64_t> jobs;
  for (const auto& area : areas) jobs.push_back(road.file_job(area));
  std::optional<std::size_t> dropped;  // the index of the dropped job's area
  int starts = 0;
  WorkTestAccess::set_between_holds(road.sampler, [&](Between step) {
    if (step != Between::starts) return;
    ++starts;
    ScheduleReleased released;  // destroyed after the lock
    platform::UniqueLock lock(road.state->schedule_lock());
    Schedule& schedule = schedule_of(*road.state);
    check_invariants(schedule);
    if (dropped) return;
    for (std::size_t i = 0; i < jobs.size() && !dropped; ++i) {
      const Job& job = schedule.jobs().at(jobs[i]);
      bool has_group = false;
      for (const auto& [id, group] : schedule.groups()) has_group = has_group || group_wanted_by(group, job);
      if (has_group) continue;
      schedule.drop_job(jobs[i]);
      dropped = i;
    }
    check_invariants(schedule);
    released = schedule.take_released();
  });
  road.sampler.turn();
  ASSERT_GT(starts, 0);
  ASSERT_TRUE(dropped.has_value());
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    const Schedule& schedule = schedule_of(*road.state);
    check_invariants(schedule);
    EXPECT_FALSE(schedule.groups().empty());
    const SquareMask gone = SquareMask::of(areas[*dropped]);
    for (const auto& [id, group] : schedule.groups()) EXPECT_FALSE(group.cell_mask().meets(gone));
  }
  for (int round = 0; round < 50 && road.has_work(); ++round) road.build_round();

  Road alone(terrain);
  for (std::size_t i = 0; i < areas.size(); ++i)
    if (i != *dropped) alone.build_area(areas[i]);
  EXPECT_EQ(meshes_by_cells(road.store()), meshes_by_cells(alone.store()));
}

// A group's window is chosen in one hold and filed in the next, its plan made between them
// without the lock. Whatever changed meanwhile, the group filed is the one the pass plans from the
// schedule as the filing hold finds it: a piece committed over the window's cells (the builder's
// commit) makes it plan again, around the stored cell now; a job filed elsewhere changes what the
// pass reads but not its window, and the start made stands (no start is made again). A hold runs
// the pass once at most: the hold that ran it to find the start standing leaves the next window
// to a hold of its own.
TEST(SamplerHolds, AGroupFiledAfterItsPlanWasMadeWithoutTheLockIsTheOneTheScheduleThenPlans) {
  struct Case {
    const char* name;
    bool commit_over_window;  // else a job filed far away
    int starts;               // the holds that follow a first one in the turn
  };
  // Two starts are made before a hold: the one outrun and the one planned again; or the one that
  // stands and the far job's, the far job's window chosen in a hold between them.
  const Case cases[] = {{"a piece committed over a cell of the window", true, 2}, {"a job filed far away", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(mesh::fixture::pyramid());
    const std::set<Cell> area = rect_cells(0, 0, 3, 2);
    const std::uint64_t job = road.file_job(area);
    std::optional<SchedulePlan> expected;  // planned from the schedule just after the change
    std::optional<std::uint64_t> committed;
    int starts = 0;
    WorkTestAccess::set_between_holds(road.sampler, [&](Between step) {
      if (step != Between::starts) return;
      ++starts;
      if (expected) return;
      ScheduleReleased released;  // destroyed after the lock
      platform::UniqueLock lock(road.state->schedule_lock());
      Schedule& schedule = schedule_of(*road.state);
      if (c.commit_over_window) {
        committed = test::commit_over(schedule, {{0, 0}}, mesh::MeshPiece{});
      } else {
        (void)schedule.file_job(test::job_wanting(schedule.store().theatre(), rect_cells(300, 300, 2, 2)), 0);
      }
      check_invariants(schedule);
      const std::optional<PlanWindow> window = schedule_job(schedule, job);
      ASSERT_TRUE(window);
      expected = make_plan(*window);
      released = schedule.take_released();
    });
    road.sampler.turn();
    ASSERT_TRUE(expected);
    EXPECT_EQ(starts, c.starts);
    const std::vector<InFlightGroup>& records = WorkTestAccess::in_flight(road.sampler);
    ASSERT_FALSE(records.empty());
    const InFlightGroup& first = records.front();
    EXPECT_EQ(first.plan.frame_cells, expected->frame_cells);
    EXPECT_EQ(first.plan.taken_in, expected->taken_in);
    EXPECT_EQ(first.plan.snapshot, expected->snapshot);
    platform::UniqueLock lock(road.state->schedule_lock());
    const Schedule& schedule = schedule_of(*road.state);
    check_invariants(schedule);
    const SampledGroup& group = schedule.groups().at(first.group_id);
    EXPECT_EQ(group.frame_cells, expected->frame_cells);
    for (const Cell& cell : group.cells()) EXPECT_FALSE(schedule.store().cell_map().contains(cell));
    if (committed) {
      EXPECT_EQ(expected->taken_in, (std::set<Cell>{{0, 0}}));
      EXPECT_EQ(expected->snapshot.front(), (mesh::CellHolder{0, 0, *committed}));
    } else {
      EXPECT_EQ(group.cells(), area);
    }
  }
}

// Released jobs that are all due at one turn (the sampler came back from a long step) expire a few
// a hold, with the lock let go between: each forgets its wanted squares from the job index one by
// one. Every one of them is gone once the turn is over.
TEST(SamplerHolds, JobsDueAtOnceExpireAFewAHoldAndAllWithinTheTurn) {
  Road road(mesh::fixture::pyramid());
  constexpr std::size_t kJobs = 10;
  {
    platform::UniqueLock lock(road.state->schedule_lock());
    Schedule& schedule = schedule_of(*road.state);
    schedule.hold_theatre(test_host::text("Plains"));
    const platform::Instant past = platform::monotonic_now() - kRetryDelay - std::chrono::seconds(1);
    for (std::size_t i = 0; i < kJobs; ++i) {
      const std::int32_t x = 40 * static_cast<std::int32_t>(i);
      const std::uint64_t id = schedule.file_job(test::job_wanting(test_host::text("Plains"), rect_cells(x, 0, 2, 2)), 0);
      schedule.release_job(id, past);
    }
  }
  std::vector<std::size_t> left;  // the jobs still listed between two holds that expire them
  WorkTestAccess::set_between_holds(road.sampler, [&](Between step) {
    if (step != Between::expiries) return;
    platform::UniqueLock lock(road.state->schedule_lock());
    check_invariants(schedule_of(*road.state));
    left.push_back(schedule_of(*road.state).jobs().size());
  });
  road.sampler.turn();
  EXPECT_EQ(left, (std::vector<std::size_t>{kJobs - kJobsExpiredPerHold, kJobs - 2 * kJobsExpiredPerHold}));
  platform::UniqueLock lock(road.state->schedule_lock());
  EXPECT_TRUE(schedule_of(*road.state).jobs().empty());
  check_invariants(schedule_of(*road.state));
}

// However many answers one hold may put, it ends after the growth of a large table: the tiles of a
// level's lattice grow at about the same put, and one hold must not take several growths.
TEST(SamplerHolds, AHoldOfPutsEndsAfterALargeTableGrew) {
  Road road(mesh::fixture::pyramid());
  WorkTestAccess::set_points_per_hold(road.sampler, std::size_t{1} << 20);
  int holds_ended = 0;
  WorkTestAccess::set_between_holds(road.sampler, [&](Between step) { holds_ended += step == Between::puts; });
  // Every point of one tile (256 x 256 units), in one batch.
  std::vector<TerrainPoint> points;
  for (std::int32_t x = 0; x < 256; ++x)
    for (std::int32_t y = 0; y < 256; ++y) points.push_back({x, y});
  WorkTestAccess::take_in(road.sampler, points, [](std::size_t i) { return 1.0 + static_cast<double>(i % 7); });
  // The tile's table grows past kMovedPerHold samples moved a few times on its way to 65,536.
  EXPECT_GE(holds_ended, 2);
  platform::UniqueLock lock(road.state->schedule_lock());
  const SampleTable& samples = schedule_of(*road.state).store().samples();
  ASSERT_EQ(samples.size(), points.size());
  for (std::size_t i = 0; i < points.size(); i += 997) {
    const StoredSample* s = samples.find(points[i]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->height, 1.0 + static_cast<double>(i % 7));
  }
}

// A thread that waits for the lock while the sampler works in short holds is let in between two
// of them, not only once the whole step is done: the sampler yields while a waiter is counted.
TEST(SamplerHolds, AThreadWaitingForTheLockIsLetInBetweenTwoHolds) {
  platform::Mutex mutex;
  std::atomic<bool> waiter_in{false};
  std::thread waiter;
  {
    platform::UniqueLock held(mutex);
    waiter = std::thread([&] {
      platform::UniqueLock lock(mutex);
      waiter_in.store(true);
    });
    while (!mutex.waited_for()) std::this_thread::yield();
  }
  // No deadline that a loaded machine could miss: a day to let it in. Once this returns the waiter
  // has had the lock: taking it now waits until the waiter let it go.
  platform::let_waiters_in(mutex, std::chrono::hours(24));
  {
    platform::UniqueLock again(mutex);
    EXPECT_TRUE(waiter_in.load());
  }
  waiter.join();
}

}  // namespace
}  // namespace qm::work
